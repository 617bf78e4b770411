/*
 * Opens files and directories as descriptors, so that a later change of mode reaches the inode
 * that was checked. openOwned handles one entry: it examines the entry, opens it, then examines
 * what it got. openOwnedDir walks a path with a queue of components and puts the target of an
 * accepted link at the front of that queue. Both return an OwnedPath with the descriptor, the
 * caller's path for messages and the details read from that descriptor.
 */
#include "internal/sys/owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quelto::sys {

namespace {

base::Err foreignLink(const std::string& path, uid_t owner) {
  return base::Err(fmt::format(
      "{} is a symbolic link owned by uid {}; refusing to change the owner or mode of its target",
      path, owner));
}

}  // namespace

// fchmod does not accept an O_PATH descriptor, so changes go through this name. It is valid only
// in this process and while fd_ is open.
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
    // Together with O_PATH this does not fail on a link but opens the link itself, so the type has
    // to be checked again after the open.
    flags |= O_NOFOLLOW;
  }
  Fd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) {
    // An entry removed since the fstatat counts as absent. For a link, ENOENT means that its
    // target is missing, which is an error.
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

base::Expected<OwnedPath> openOwnedDir(const std::string& path,
                                       const std::optional<OwnedDirCreate>& create, bool* created) {
  if (created != nullptr) *created = false;
  constexpr int kMaxLinks = 40;
  const std::string clean = base::cleanPath(path);
  std::deque<std::string> todo;
  // With front set, the parts go before the components still to come, in order: with "x" left, the
  // target "disk/d" gives disk, d, x. ".." is kept, and openat resolves it from the current
  // directory.
  auto push = [&todo](std::string_view text, bool front) {
    std::vector<std::string> parts;
    for (std::string_view part : base::split(text, "/"))
      if (!part.empty() && part != ".") parts.emplace_back(part);
    if (!front) {
      todo.insert(todo.end(), parts.begin(), parts.end());
    } else {
      todo.insert(todo.begin(), parts.begin(), parts.end());
    }
  };
  push(clean, false);
  const bool absolute = clean.starts_with('/');
  auto start = [](bool root, std::string& shown) -> base::Expected<Fd> {
    shown = root ? "/" : "";
    Fd fd(::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return base::fail(base::Err::fromErrno(root ? "open /" : "open .", errno));
    return fd;
  };
  auto join = [](const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
  };
  std::string shown;
  Fd cur = QUELTO_TRY(start(absolute, shown));
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    const std::string here = join(shown, name);
    const bool last = todo.empty();
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create && name != "..") {
      // EEXIST means that another process made the entry after the failed open. It is opened and
      // checked like one that was there before, and *created stays false.
      if (::mkdirat(cur.get(), name.c_str(), last ? create->mode : create->parentMode) == 0) {
        if (last && created != nullptr) *created = true;
      } else if (errno != EEXIST) {
        return base::fail(base::Err::fromErrno("mkdir " + here, errno));
      }
      next.reset(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return base::fail(base::Err::fromErrno("open " + here, errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0)
      return base::fail(base::Err::fromErrno("stat " + here, errno));
    if (S_ISLNK(st.st_mode)) {
      // Only root can have placed a link that root owns; a link anyone else
      // made is never followed.
      if (st.st_uid != 0)
        return base::fail(base::Err::withErrno(
            fmt::format("{} is a symbolic link owned by uid {}; refusing to follow it", here,
                        st.st_uid),
            ELOOP));
      // Counted over the whole walk, so links that point at each other end in ELOOP: the 40th is
      // still followed, the 41st is not.
      if (++links > kMaxLinks) return base::fail(base::Err::fromErrno("open " + path, ELOOP));
      std::string target(4096, '\0');
      // The empty name reads the link already open in next, so the target comes from the very link
      // whose owner was checked.
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return base::fail(base::Err::fromErrno("readlink " + here, errno));
      // readlinkat cuts a long target without an error, so a full buffer is treated as too long.
      if (static_cast<size_t>(n) >= target.size())
        return base::fail(base::Err::fromErrno("readlink " + here, ENAMETOOLONG));
      target.resize(static_cast<size_t>(n));
      push(target, true);
      // A relative target continues from cur, the directory that holds the link; an absolute one
      // starts over at the root.
      if (target.starts_with('/')) cur = QUELTO_TRY(start(true, shown));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::fail(base::Err::fromErrno("open " + here, ENOTDIR));
    cur = std::move(next);
    shown = here;
  }
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return base::fail(base::Err::fromErrno("stat " + path, errno));
  return OwnedPath(std::move(cur), path, fileInfoFromStat(st));
}

base::Status mkdirIn(const OwnedPath& dir, const std::string& name, const std::string& path,
                     mode_t mode) {
  // EEXIST also covers a file or a link of that name, so success tells neither that the entry is a
  // directory nor that it has this mode.
  if (::mkdirat(dir.fd(), name.c_str(), mode) != 0 && errno != EEXIST)
    return base::fail(base::Err::fromErrno("mkdir " + path, errno));
  return {};
}

}  // namespace quelto::sys
