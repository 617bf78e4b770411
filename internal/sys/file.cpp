/*
 * Turns POSIX file calls into results or errors that carry the errno of the call that failed.
 * Descriptors opened here are held by an Fd, so an early return closes them and leaves errno as it
 * was. readFile is an open followed by readBounded with no practical limit; writeFileSync is an
 * open, writeAll, fsync and a checked close. A durable replacement takes three calls in order:
 * writeFileSync on a temporary name, renamePath onto the target, then fsyncDir on the target's
 * dirName.
 */
#include "internal/sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "internal/sys/fd.h"

namespace quelto::sys {

base::Err pathErr(std::string_view op, const std::string& path, int errnum) {
  std::string context(op);
  context += ' ';
  context += path;
  return base::Err::fromErrno(context, errnum);
}

base::Expected<Pipe> openPipe() {
  int fds[2];
  // pipe2 sets close-on-exec as the pipe is made, so a child forked by another thread in between
  // cannot inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Err::fromErrno("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool writeAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A write of nothing sets no errno and would leave data unchanged, so without this exit the
    // loop could spin forever.
    if (n == 0) {
      err = EIO;
      return false;
    }
    // After a short write the loop goes on with the rest: 4 of 10 bytes taken leaves 6, starting
    // at byte 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

FileInfo fileInfoFromStat(const struct stat& st) {
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.isSymlink = S_ISLNK(st.st_mode);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

base::Expected<FileInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(pathErr("stat", path, errno));
  return fileInfoFromStat(st);
}

base::Expected<FileInfo> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(pathErr("lstat", path, errno));
  return fileInfoFromStat(st);
}

bool nonDirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  auto info = statPath(path);
  return info && !info->isDir;
}

base::Expected<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(pathErr("open", path, errno));
  return readBounded(fd.get(), path, std::numeric_limits<size_t>::max());
}

base::Expected<std::string> readBounded(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(pathErr("read", path, errno));
    }
    if (n == 0) return out;
    // Tested before the append, so out never grows past limit. With limit 10 and 8 bytes held,
    // reading 2 more passes and 3 more fails.
    if (out.size() + static_cast<size_t>(n) > limit)
      return base::fail(base::Err::withErrno(
          fmt::format("{} is larger than {} bytes; refusing to read it", path, limit), EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Status writeFileSync(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::fail(pathErr("open", path, errno));
  if (int err = 0; !writeAll(fd.get(), data, err)) return base::fail(pathErr("write", path, err));
  if (::fsync(fd.get()) != 0) return base::fail(pathErr("sync", path, errno));
  // release() comes first so that the destructor does not close the number a second time. The
  // result is checked because a file system may report a failed write only at close.
  if (::close(fd.release()) != 0) return base::fail(pathErr("close", path, errno));
  return {};
}

base::Status fsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(pathErr("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::fail(pathErr("sync", dir, errno));
  return {};
}

// Splits at the last slash without tidying: "a/b" gives "a", "/a" gives "/", "a" gives ".", and
// "a/" gives "a".
std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::fail(base::Err::fromErrno("rename " + from + " " + to, errno));
  return {};
}

base::Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // Linux answers EISDIR when unlink meets a directory. An empty one is then removed; otherwise
    // errno now comes from rmdir, so the error says, for example, that the directory is not empty.
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
    return base::fail(pathErr("remove", path, errno));
  }
  return {};
}

base::Status chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::fail(pathErr("chmod", path, errno));
  return {};
}

base::Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::fail(pathErr("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(pathErr("mkdir", path, ENOTDIR));
  }
  // Recursion creates the ancestors first. For "a//b" dirName leaves "a/", which is trimmed to
  // "a"; "." and "/" end the climb.
  std::string parent = dirName(path);
  while (parent.size() > 1 && parent.back() == '/')
    parent.pop_back();
  if (parent != path && parent != "." && parent != "/") QUELTO_TRY(mkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // The directory may exist by now, made by another process or, for "a/b/", by the recursion on
    // "a/b". That counts as success; otherwise mkdir's errno is reported, saved because stat can
    // overwrite it.
    int saved = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(pathErr("mkdir", path, saved));
  }
  return {};
}

}  // namespace quelto::sys
