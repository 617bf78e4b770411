// The env map (key to value, byte strings) and the deployment kind.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text.h"

namespace quelto::config {

// The keys and values of an env file, ordered by byte value, which is the
// order the env file writer sorts leftover keys in. A std::map of strings
// that looks keys up by view: env files hold a few dozen keys. Entries are
// read-only through iterators: edit with insert_or_assign, try_emplace, erase
// and erase_if. A view from find or at stays valid until its entry is
// replaced or erased; a copy owns its bytes.
class EnvMap {
  using Map = std::map<std::string, std::string, std::less<>>;

 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = Map::value_type;
  using size_type = size_t;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;

  EnvMap() = default;
  // As std::map does, the first of repeated keys wins.
  EnvMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  EnvMap(const EnvMap& other) = default;
  EnvMap& operator=(const EnvMap& other) = default;
  // A moved-from map is empty.
  EnvMap(EnvMap&& other) noexcept : map_(std::exchange(other.map_, {})) {}
  EnvMap& operator=(EnvMap&& other) noexcept {
    map_ = std::exchange(other.map_, {});
    return *this;
  }
  ~EnvMap() = default;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  const_iterator find(std::string_view key) const { return map_.find(key); }
  bool contains(std::string_view key) const { return map_.contains(key); }
  size_t count(std::string_view key) const { return map_.count(key); }
  // The value of key; throws std::out_of_range when the map lacks it.
  std::string_view at(std::string_view key) const;

  // Sets key to value; true when the key was new.
  bool insert_or_assign(std::string_view key, std::string_view value);
  // Adds key with value unless the key is there; true when it was added.
  bool try_emplace(std::string_view key, std::string_view value);
  // The number of entries removed (0 or 1).
  size_t erase(std::string_view key);
  void clear() { map_.clear(); }
  // Removes the entries pred holds true for; the number removed.
  template <class Pred>
  friend size_t erase_if(EnvMap& env, Pred pred) {
    return std::erase_if(env.map_, pred);
  }

  friend bool operator==(const EnvMap& a, const EnvMap& b) = default;

 private:
  Map map_;
};

// Deployment kind of the application: "dedicated", "onsite", or empty.
using Deployment = std::string;
inline constexpr std::string_view kDeploymentDedicated = "dedicated";
inline constexpr std::string_view kDeploymentOnsite = "onsite";

// The value of key, or the empty text when the map lacks it.
inline std::string lookup(const EnvMap& env, std::string_view key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// The value of key with white space trimmed at both ends; empty when the map
// lacks it.
inline std::string trimmedLookup(const EnvMap& env, std::string_view key) {
  return base::trimmed(lookup(env, key));
}

}  // namespace quelto::config
