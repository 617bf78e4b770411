// The env map (key to value, byte strings) and the deployment kind.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>

namespace quelto::config {

// The keys and values of an env file, ordered by byte value, which is the
// order the env file writer sorts leftover keys in.
//
// A map keeps every byte it holds, and its tree nodes, in one arena of its
// own: reading a large file costs a few large allocations rather than three
// per pair, and dropping the map frees the arena at once. Iteration yields
// views of those bytes, valid while the map lives; a value replaced or an
// entry erased keeps its bytes until the map goes (maps here are short-lived
// and edited a few dozen times at most). A copy copies the bytes into an
// arena of its own, so copies are independent. Entries are read-only through
// iterators: edit with insert_or_assign, try_emplace, erase and erase_if.
class EnvMap {
  using Tree = std::pmr::map<std::string_view, std::string_view>;
  struct Impl;

 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = Tree::value_type;
  using size_type = size_t;
  using const_iterator = Tree::const_iterator;
  using iterator = const_iterator;

  EnvMap();
  // As std::map does, the first of repeated keys wins.
  EnvMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  EnvMap(const EnvMap& other);
  EnvMap& operator=(const EnvMap& other);
  EnvMap(EnvMap&& other) noexcept;
  EnvMap& operator=(EnvMap&& other) noexcept;
  ~EnvMap();

  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const;
  // The value of key; throws std::out_of_range when the map lacks it.
  std::string_view at(std::string_view key) const;

  // Sets key to value; true when the key was new.
  bool insert_or_assign(std::string_view key, std::string_view value);
  // Adds key with value unless the key is there; true when it was added.
  bool try_emplace(std::string_view key, std::string_view value);
  // The number of entries removed (0 or 1).
  size_t erase(std::string_view key);
  void clear();
  // Removes the entries pred holds true for; the number removed.
  friend size_t erase_if(EnvMap& env, const std::function<bool(const value_type&)>& pred);

  friend bool operator==(const EnvMap& a, const EnvMap& b);

  // Builds a map from assignments in file order, the first of each key
  // winning, for the env file reader: the bytes go straight into the map's
  // arena, and the tree is built once from the sorted assignments, each node
  // placed at the end without a key comparison.
  class Builder {
   public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    // Sizes the arena and the tables for a file of about this many bytes.
    void expect(size_t fileBytes);
    void add(std::string_view key, std::string_view value);
    EnvMap finish() &&;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

 private:
  explicit EnvMap(std::unique_ptr<Impl> impl);
  // Adds key with value, or with replace sets the value of a key already
  // there; true when the key was new.
  bool insert(std::string_view key, std::string_view value, bool replace);
  const Tree& tree() const;
  Impl& impl();

  std::unique_ptr<Impl> impl_;  // none until the first entry, and after a move
};

// Deployment kind of the application: "dedicated", "onsite", or empty.
using Deployment = std::string;
inline constexpr std::string_view kDeploymentDedicated = "dedicated";
inline constexpr std::string_view kDeploymentOnsite = "onsite";

// The value of key, or the empty text when the map lacks it.
inline std::string lookup(const EnvMap& env, std::string_view key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : std::string(it->second);
}

}  // namespace quelto::config
