// A file tree as it stands (files with their bytes, directories, symbolic
// links with their targets, each with mode and owner), to compare a tree
// before and after a run, and to put a saved tree back exactly.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/err.h"

namespace quelto::setup::testing {

struct TreeEntry {
  enum class Kind { kFile, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  mode_t mode = 0;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;  // a file's bytes or a link's target

  bool operator==(const TreeEntry&) const = default;
};

// Relative path ("" for the root itself) -> entry. Links are not followed.
// A missing root gives an empty tree.
using FileTree = std::map<std::string, TreeEntry>;

FileTree snapshotTree(const std::string& root);

// One line per difference, in path order: "added PATH", "removed PATH",
// "changed PATH (content|mode 0644 -> 0600|owner|kind|link a -> b)".
// Paths for which skip returns true are left out on both sides.
std::vector<std::string> treeChanges(const FileTree& before, const FileTree& after,
                                     bool (*skip)(const std::string& path) = nullptr);

// Makes the tree at root exactly the snapshot again: removes what was added,
// rewrites what changed (files through a temporary file and a rename, so a
// reader never sees a half-written file), and recreates what was removed.
base::Status restoreTree(const std::string& root, const FileTree& snapshot);

}  // namespace quelto::setup::testing
