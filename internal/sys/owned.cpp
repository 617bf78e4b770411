#include "internal/sys/owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quelto::sys {

namespace {

base::Err foreignLink(const std::string& path, uid_t owner) {
  return base::Err(fmt::format(
      "{} is a symbolic link owned by uid {}; refusing to change the owner or mode of its target",
      path, owner));
}

}  // namespace

std::string OwnedPath::procPath() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

base::Status OwnedPath::chmod(mode_t mode) const {
  if (::chmod(procPath().c_str(), mode) != 0)
    return base::fail(base::Err::fromErrno("chmod " + path_, errno));
  return {};
}

base::Expected<std::optional<OwnedPath>> openOwned(const OwnedPath* dir, const std::string& name,
                                                   const std::string& path) {
  const int dirfd = dir ? dir->fd() : AT_FDCWD;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<OwnedPath>();
    return base::fail(base::Err::fromErrno("lstat " + path, errno));
  }
  int flags = O_PATH | O_CLOEXEC;
  if (S_ISLNK(st.st_mode)) {
    // Only root can have placed a link that root owns (the data directory
    // may be a link to another disk); a link the service user made is never
    // followed.
    if (st.st_uid != 0) return base::fail(foreignLink(path, st.st_uid));
  } else {
    flags |= O_NOFOLLOW;
  }
  Fd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT && !S_ISLNK(st.st_mode)) return std::optional<OwnedPath>();
    return base::fail(base::Err::fromErrno("open " + path, errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return base::fail(base::Err::fromErrno("stat " + path, errno));
  // Swapped for a link after the check above.
  if (S_ISLNK(opened.st_mode)) return base::fail(foreignLink(path, opened.st_uid));
  return std::optional<OwnedPath>(OwnedPath(std::move(fd), path, fileInfoFromStat(opened)));
}

base::Status mkdirIn(const OwnedPath& dir, const std::string& name, const std::string& path,
                     mode_t mode) {
  if (::mkdirat(dir.fd(), name.c_str(), mode) != 0 && errno != EEXIST)
    return base::fail(base::Err::fromErrno("mkdir " + path, errno));
  return {};
}

}  // namespace quelto::sys
