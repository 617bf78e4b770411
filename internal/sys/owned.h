// Opening a path to change its owner or mode without following a symbolic
// link that someone other than root placed there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/base/err.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::sys {

struct OwnedDirCreate {
  mode_t mode;        // of the directory itself (subject to the umask)
  mode_t parentMode;  // of a missing directory above it
};

// A descriptor (O_PATH) on the file itself, never on what a foreign link
// points to. Mode and owner changes go through procPath(), which names the
// opened inode however the directory entry changes afterwards.
class OwnedPath {
 public:
  OwnedPath(OwnedPath&& other) noexcept = default;
  OwnedPath& operator=(OwnedPath&&) = delete;
  OwnedPath(const OwnedPath&) = delete;
  ~OwnedPath() = default;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const FileInfo& info() const { return info_; }
  // "/proc/self/fd/N": chmod and chown on it act on the opened inode.
  std::string procPath() const;
  base::Status chmod(mode_t mode) const;

 private:
  friend base::Expected<std::optional<OwnedPath>> openOwned(const OwnedPath* dir,
                                                            const std::string& name,
                                                            const std::string& path);
  friend base::Expected<OwnedPath> openOwnedDir(const std::string& path,
                                                const std::optional<OwnedDirCreate>& create,
                                                bool* created);
  OwnedPath(Fd fd, std::string path, FileInfo info)
      : fd_(std::move(fd)), path_(std::move(path)), info_(info) {}
  Fd fd_;
  std::string path_;
  FileInfo info_;
};

// Opens name inside dir (or the absolute or relative path name when dir is
// null). Nothing when the entry does not exist. A symbolic link is followed
// only when root owns the link itself; any other link is refused with an
// error naming path. path is the name used in messages.
base::Expected<std::optional<OwnedPath>> openOwned(const OwnedPath* dir, const std::string& name,
                                                   const std::string& path);

// Opens the directory path one component at a time, each against the
// descriptor of the one above it, from "/" (or the working directory for a
// relative path): a symbolic link is followed only when root owns the link
// itself (its target resolved the same way, at most 40 links), any other link
// is refused naming the component, and a swap of a component after its open
// changes nothing. With create, missing directories are made (mkdirat in the
// opened parent) and *created (when given) tells whether the last one was.
base::Expected<OwnedPath> openOwnedDir(const std::string& path,
                                       const std::optional<OwnedDirCreate>& create,
                                       bool* created = nullptr);

// mkdir of name inside dir; an existing entry is no error.
base::Status mkdirIn(const OwnedPath& dir, const std::string& name, const std::string& path,
                     mode_t mode);

}  // namespace quelto::sys
