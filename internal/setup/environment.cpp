#include "internal/setup/environment.h"

extern char** environ;

namespace quelto::setup {

Environment Environment::fromProcess() {
  return fromEntries(environ);
}

Environment Environment::fromEntries(const char* const* entries) {
  Map vars;
  if (entries == nullptr) return Environment(std::move(vars));
  for (const char* const* e = entries; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // try_emplace keeps the first entry, the one getenv would find.
    vars.try_emplace(std::string(entry.substr(0, eq)), entry.substr(eq + 1));
  }
  return Environment(std::move(vars));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace quelto::setup
