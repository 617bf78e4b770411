/*
 * Helpers over the Host interface: probeAll turns its probes into tasks for RunIndependent and
 * gathers the answers by index, and the other functions wrap Run and LookPath for callers that
 * need a bounded command, its error or the first program found.
 */
#include "internal/setup/host.h"

namespace quelto::setup {

void Host::RunIndependent(const std::vector<std::function<void()>>& tasks) {
  for (const auto& task : tasks)
    task();
}

std::vector<bool> probeAll(Host& host, const std::vector<Probe>& probes) {
  // Each answer has a slot of its own: no two tasks write the same memory
  // (a std::vector<bool> packs its elements into shared words).
  std::vector<char> found(probes.size(), 0);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    // The tasks refer to `probes` and `found` rather than copy them. That holds because
    // RunIndependent returns only once all tasks have returned, while both are still alive.
    tasks.emplace_back([&host, &probe = probes[i], &slot = found[i]] {
      slot = probe.kind == Probe::Kind::kUnit ? host.UnitExists(probe.name)
                                              : host.ContainerExists(probe.name);
    });
  }
  host.RunIndependent(tasks);
  return std::vector<bool>(found.begin(), found.end());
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
