#include "internal/setup/host.h"

namespace quelto::setup {

std::vector<bool> Host::ProbeAll(const std::vector<Probe>& probes) {
  std::vector<bool> answers;
  answers.reserve(probes.size());
  for (const Probe& p : probes)
    answers.push_back(p.kind == Probe::Kind::kUnit ? UnitExists(p.name) : ContainerExists(p.name));
  return answers;
}

std::string commandExists(Host& host, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto path = host.LookPath(std::string(name));
    if (path && !path->empty()) return std::string(name);
  }
  return "";
}

}  // namespace quelto::setup
