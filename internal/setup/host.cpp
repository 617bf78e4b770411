#include "internal/setup/host.h"

namespace quelto::setup {

std::vector<bool> Host::ProbeAll(const std::vector<Probe>& probes) {
  std::vector<bool> answers;
  answers.reserve(probes.size());
  for (const Probe& p : probes)
    answers.push_back(Ask(p));
  return answers;
}

bool Host::Ask(const Probe& probe) {
  return probe.kind == Probe::Kind::kUnit ? UnitExists(probe.name) : ContainerExists(probe.name);
}

base::Err commandErr(const CommandResult& r) {
  return r.err.value_or(base::Err("failed"));
}

CommandResult runWithTimeout(Host& host, std::chrono::seconds limit, const std::string& program,
                             const std::vector<std::string>& args) {
  auto [ctx, cancel] = sys::withTimeout(sys::Context::background(), limit);
  CommandResult r = host.Run(ctx, program, args);
  cancel();
  return r;
}

std::string commandExists(Host& host, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto path = host.LookPath(std::string(name));
    if (path && !path->empty()) return std::string(name);
  }
  return "";
}

}  // namespace quelto::setup
