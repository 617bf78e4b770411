/*
 * Both factories cut their input into NAME=VALUE entries and hand each to addEntry, which fills a
 * local map that then becomes the snapshot.
 */
#include "internal/setup/environment.h"

extern char** environ;

namespace quelto::setup {

Environment Environment::fromProcess() {
  return fromEntries(environ);
}

Environment Environment::fromEntries(const char* const* entries) {
  Map vars;
  if (entries == nullptr) return Environment(std::move(vars));
  for (const char* const* e = entries; *e != nullptr; ++e)
    addEntry(vars, *e);
  return Environment(std::move(vars));
}

Environment Environment::fromBlock(std::string_view block) {
  Map vars;
  // For "A=1\0B=2" the first pass adds A and drops four bytes; the second finds no NUL, takes the
  // rest and stops, so a last entry without its NUL still counts.
  while (!block.empty()) {
    const size_t end = block.find('\0');
    addEntry(vars, block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return Environment(std::move(vars));
}

void Environment::addEntry(Map& vars, std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  // try_emplace keeps the first entry, the one getenv would find.
  vars.try_emplace(std::string(entry.substr(0, eq)), entry.substr(eq + 1));
}

// The view points into the map's own string, so a later set or unset of that name may leave it
// dangling.
std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace quelto::setup
