#include "internal/sys/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace quelto::sys {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kRandomBytes = 8;
constexpr int kCreateAttempts = 16;

base::Expected<std::string> randomHex() {
  std::array<uint8_t, kRandomBytes> bytes{};
  QUELTO_TRY(fillRandom(bytes));
  std::string out;
  for (uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// NAME + ".quelto-setup." + hex + ".tmp": what replaceFileAt leaves behind
// when it is killed between the create and the rename.
bool isStaleTemp(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kReplaceInfix) || !entry.ends_with(kTempSuffix)) return false;
  entry.remove_prefix(kReplaceInfix.size());
  entry.remove_suffix(kTempSuffix.size());
  return entry.size() == 2 * kRandomBytes && isHex(entry);
}

void removeStaleTemps(const DirFd& dir, const std::string& name, const std::string& keep) {
  Fd fd(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return;
  (void)fd.release();  // closedir closes it
  std::vector<std::string> stale;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name != keep && isStaleTemp(e->d_name, name)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  // unlinkat removes the name only: whatever it is (a link someone placed
  // included), nothing it points to is touched. This is tidying: a temporary
  // name is never read, so one that stays is tried again next time.
  for (const std::string& entry : stale)
    (void)::unlinkat(dir.fd(), entry.c_str(), 0);
}

}  // namespace

std::string DirFd::child(std::string_view name) const {
  if (path_.empty() || path_ == ".") return std::string(name);
  if (path_.ends_with('/')) return path_ + std::string(name);
  return path_ + "/" + std::string(name);
}

base::Expected<DirFd> openDir(const std::string& path) {
  const std::string p = path.empty() ? std::string(".") : path;
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(pathErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(pathErr("stat", path, errno));
  // A sticky directory writable by all (/tmp) still lets everyone create
  // names; only a root-owned directory nobody else may write is trusted.
  const bool foreign = st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return DirFd(std::move(fd), path, foreign);
}

base::Expected<std::optional<ReadFd>> openRegularAt(const DirFd& dir, const std::string& name) {
  const std::string path = dir.child(name);
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (dir.foreign()) {
    flags |= O_NOFOLLOW;
  } else {
    // Nobody but root can change this directory, so what the check sees is
    // what the open gets: a link is followed only when root made it.
    struct stat link {};
    if (::fstatat(dir.fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode) && link.st_uid != 0)
      return base::fail(base::Err::withErrno(
          fmt::format("{} is a symbolic link owned by uid {}; refusing to follow it", path,
                      link.st_uid),
          ELOOP));
  }
  Fd fd(::openat(dir.fd(), name.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<ReadFd>();
    if (err == ELOOP && dir.foreign())
      return base::fail(base::Err::withErrno(
          fmt::format("{} is a symbolic link in a directory another user can write; refusing to "
                      "follow it",
                      path),
          err));
    return base::fail(pathErr("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(pathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::fail(pathErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::Err::withErrno(fmt::format("{} is not a regular file", path), EINVAL));
  if (dir.foreign() && st.st_nlink > 1)
    return base::fail(base::Err::withErrno(
        fmt::format("{} has {} hard links in a directory another user can write; refusing to "
                    "read it",
                    path, st.st_nlink),
        EMLINK));
  // Reads from now on may block as usual: a regular file never stalls. Should
  // the flag stay, nothing changes: reads of a regular file ignore it.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::optional<ReadFd>(ReadFd(std::move(fd), st));
}

base::Expected<std::optional<std::string>> readRegularFile(const std::string& path, size_t limit) {
  auto dir = openDir(dirName(path));
  if (!dir) {
    if (dir.error().isNotExist()) return std::optional<std::string>();
    return base::fail(dir.error());
  }
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::optional<ReadFd> opened = QUELTO_TRY(openRegularAt(*dir, name));
  if (!opened) return std::optional<std::string>();
  return std::optional<std::string>(QUELTO_TRY(readBounded(opened->fd(), path, limit)));
}

base::Status replaceFileAt(const DirFd& dir, const std::string& name, std::string_view content,
                           const ReplaceOptions& options) {
  const std::string target = dir.child(name);
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < kCreateAttempts && !fd; ++attempt) {
    temp = name + std::string(kReplaceInfix) + QUELTO_TRY(randomHex()) + std::string(kTempSuffix);
    // 0600 whatever the umask: nobody but root sees the content before the
    // owner and the final mode are in place.
    fd.reset(::openat(dir.fd(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return base::fail(pathErr("open", dir.child(temp), errno));
  }
  if (!fd) return base::fail(pathErr("open", dir.child(temp), EEXIST));
  const std::string tempPath = dir.child(temp);

  // The failure is what is reported; a temporary file that outlives it has a
  // name nobody reads and goes with the next replacement of name.
  auto discard = [&](base::Err err) -> base::Status {
    (void)::unlinkat(dir.fd(), temp.c_str(), 0);
    return base::fail(std::move(err));
  };

  if (options.prepare) {
    if (auto st = options.prepare(fd.get()); !st)
      return discard(nameFdPath(st.error(), fd.get(), tempPath));
  }
  if (::fchmod(fd.get(), options.mode) != 0) return discard(pathErr("chmod", tempPath, errno));
  int err = 0;
  if (!writeAll(fd.get(), content, err)) return discard(pathErr("write", tempPath, err));
  // The rename below must never publish content a crash could still lose.
  if (::fsync(fd.get()) != 0) return discard(pathErr("sync", tempPath, errno));
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return discard(pathErr("stat", tempPath, errno));
  if (::close(fd.release()) != 0) return discard(pathErr("close", tempPath, errno));

  if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    const int first = errno;
    // An empty directory in the way holds nothing; anything else stays.
    bool renamed = false;
    if (first == EISDIR && ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) == 0)
      renamed = ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) == 0;
    if (!renamed)
      return discard(base::Err::fromErrno(fmt::format("rename {} {}", tempPath, target), first));
  }

  // Make the rename itself durable. A file system that cannot sync a
  // directory says EINVAL; there is nothing more to do then.
  if (::fsync(dir.fd()) != 0 && errno != EINVAL) {
    const int e = errno;
    return base::fail(pathErr("sync", dir.path(), e));
  }

  // What is now at name must be the file written above: a swap between the
  // close and the rename would have published someone else's file.
  struct stat published {};
  if (::fstatat(dir.fd(), name.c_str(), &published, AT_SYMLINK_NOFOLLOW) != 0 ||
      published.st_dev != written.st_dev || published.st_ino != written.st_ino)
    return base::fail(base::Err(
        fmt::format("{} was replaced by another file while it was written; check the directory "
                    "{} for changes by another user",
                    target, dir.path())));

  removeStaleTemps(dir, name, temp);
  return {};
}

base::Status replaceFile(const std::string& path, std::string_view content,
                         const ReplaceOptions& options) {
  const DirFd dir = QUELTO_TRY(openDir(dirName(path)));
  return replaceFileAt(dir, path.substr(path.find_last_of('/') + 1), content, options);
}

base::Err nameFdPath(const base::Err& err, int fd, const std::string& path) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  const std::string& text = err.message();
  // Only the whole number: descriptor 7 is not the start of descriptor 70.
  std::string msg;
  bool named = false;
  size_t from = 0;
  for (size_t at; (at = text.find(proc, from)) != std::string::npos;) {
    const size_t end = at + proc.size();
    const bool whole = end == text.size() || text[end] < '0' || text[end] > '9';
    msg.append(text, from, at - from).append(whole ? path : proc);
    named = named || whole;
    from = end;
  }
  if (!named) return err;
  msg.append(text, from);
  if (auto e = err.findErrno()) return base::Err::withErrno(std::move(msg), *e);
  return base::Err(std::move(msg));
}

}  // namespace quelto::sys
