#include "internal/setup/host.h"

namespace quelto::setup {

std::string commandExists(Host& host, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto path = host.LookPath(std::string(name));
    if (path && !path->empty()) return std::string(name);
  }
  return "";
}

}  // namespace quelto::setup
