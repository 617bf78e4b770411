/*
 * Lookups and edits of the env map, done on a std::map whose std::less<> comparator accepts views,
 * so a search builds no temporary string.
 */
#include "internal/config/envmap.h"

#include <stdexcept>

namespace quelto::config {

EnvMap::EnvMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, value] : entries)
    try_emplace(key, value);
}

std::string_view EnvMap::at(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) throw std::out_of_range("EnvMap::at: no such key");
  return it->second;
}

bool EnvMap::insert_or_assign(std::string_view key, std::string_view value) {
  // lower_bound finds either the key or the place where it belongs, so the same iterator serves as
  // the insertion hint and no second search is needed.
  auto it = map_.lower_bound(key);
  if (it != map_.end() && it->first == key) {
    it->second.assign(value);  // correct when value views it->second itself
    return false;
  }
  map_.emplace_hint(it, key, value);
  return true;
}

bool EnvMap::try_emplace(std::string_view key, std::string_view value) {
  auto it = map_.lower_bound(key);
  if (it != map_.end() && it->first == key) return false;
  map_.emplace_hint(it, key, value);
  return true;
}

size_t EnvMap::erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return 0;
  map_.erase(it);
  return 1;
}

}  // namespace quelto::config
