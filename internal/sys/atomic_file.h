// Reading and replacing files by descriptor, in directories where another
// user than root may create, rename or remove names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::sys {

// The infix of the temporary files the tool creates beside a file it
// replaces: NAME + kReplaceInfix + random hex + ".tmp".
inline constexpr std::string_view kReplaceInfix = ".quelto-setup.";

// An open directory. Every name below it is resolved against the descriptor,
// so a directory renamed or swapped for a link after the open changes nothing.
class DirFd {
 public:
  DirFd(DirFd&& other) noexcept = default;
  DirFd& operator=(DirFd&&) = delete;
  DirFd(const DirFd&) = delete;
  ~DirFd() = default;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // path + "/" + name, for messages.
  std::string child(std::string_view name) const;
  // Someone other than root owns the directory or may write to it.
  bool foreign() const { return foreign_; }

 private:
  friend base::Expected<DirFd> openDir(const std::string& path);
  DirFd(Fd fd, std::string path, bool foreign)
      : fd_(std::move(fd)), path_(std::move(path)), foreign_(foreign) {}
  Fd fd_;
  std::string path_;
  bool foreign_;
};

// Opens the directory (following links: root placed the path).
base::Expected<DirFd> openDir(const std::string& path);

// A file opened for reading.
class ReadFd {
 public:
  ReadFd(ReadFd&& other) noexcept = default;
  ReadFd& operator=(ReadFd&&) = delete;
  ReadFd(const ReadFd&) = delete;
  ~ReadFd() = default;

  int fd() const { return fd_.get(); }
  const struct stat& info() const { return info_; }

 private:
  friend base::Expected<std::optional<ReadFd>> openRegularAt(const DirFd& dir,
                                                             const std::string& name);
  ReadFd(Fd fd, const struct stat& info) : fd_(std::move(fd)), info_(info) {}
  Fd fd_;
  struct stat info_;
};

// Opens name in dir for reading without ever blocking (a FIFO or a device
// planted there is refused, not waited on) and checks that it is a regular
// file. Nothing when the name does not exist. In a foreign directory a
// symbolic link is never followed and a file with more than one hard link is
// refused; in a root-only directory only a link root owns is followed.
base::Expected<std::optional<ReadFd>> openRegularAt(const DirFd& dir, const std::string& name);

// openDir, openRegularAt and readBounded in one: nothing when the file is
// missing.
base::Expected<std::optional<std::string>> readRegularFile(const std::string& path, size_t limit);

struct ReplaceOptions {
  mode_t mode = 0644;
  // Runs on the new file's descriptor before any content is written, for
  // the owner change; its error ends the replacement.
  std::function<base::Status(int fd)> prepare = {};
};

// Replaces name in dir with a file holding exactly content: a new temporary
// file is created beside it (O_EXCL|O_NOFOLLOW, a name nobody can guess,
// mode 0600 until prepare and fchmod have run), written, fsynced and renamed
// over name; then the directory is fsynced. Nothing is done by path after the
// open. On any failure the temporary file is removed and name keeps its old
// content. An empty directory standing at name is removed first, since a
// rename cannot replace it. After success the temporary files of an earlier,
// interrupted replacement of name are removed.
base::Status replaceFileAt(const DirFd& dir, const std::string& name, std::string_view content,
                           const ReplaceOptions& options);

// replaceFileAt in the directory of path.
base::Status replaceFile(const std::string& path, std::string_view content,
                         const ReplaceOptions& options);

// "/proc/self/fd/N" in a message becomes path, the name the operator knows.
base::Err nameFdPath(const base::Err& err, int fd, const std::string& path);

}  // namespace quelto::sys
