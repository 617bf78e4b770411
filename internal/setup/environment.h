// One snapshot of the process environment, taken where a run starts and
// handed to everything that reads a variable, so a run sees one consistent
// set of values and tests hand in a map instead of changing the process.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelto::setup {

class Environment {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // No variable set.
  Environment() = default;
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  explicit Environment(Map vars) : vars_(std::move(vars)) {}

  // The variables of this process now; later changes to the process do not
  // reach the copy.
  static Environment fromProcess();
  // The variables of a NAME=VALUE array ending in a null pointer, read as
  // getenv reads it: the value is everything after the first '=', the first
  // of two entries with one name wins, and an entry without '=' names
  // nothing.
  static Environment fromEntries(const char* const* entries);
  // The same of a block of such entries, each ended by a NUL byte, as
  // /proc/PID/environ holds them.
  static Environment fromBlock(std::string_view block);

  // The value, which may be empty; nullopt when the variable is not set.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return vars_.contains(name); }
  // The value, or the empty text when the variable is not set: for readers
  // to which an unset variable and an empty one mean the same.
  std::string_view value(std::string_view name) const { return get(name).value_or(""); }

  // The copy changed: name takes value (replacing an earlier one), or is
  // removed. The process environment stays as it is.
  void set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
  }
  void unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  }

 private:
  // One NAME=VALUE entry, as getenv reads it.
  static void addEntry(Map& vars, std::string_view entry);

  Map vars_;
};

}  // namespace quelto::setup
