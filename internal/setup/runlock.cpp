#include "internal/setup/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"
#include "internal/sys/sha256.h"

namespace quelto::setup {

namespace {

// The PID that holds an flock on the inode, from /proc/locks ("1: FLOCK
// ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF"), or nothing.
std::string holderPID(const struct stat& st) {
  auto text = sys::readRegularFile("/proc/locks", 1 << 20);
  if (!text || !*text) return {};
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                     static_cast<unsigned long>(st.st_ino));
  for (std::string_view line : base::split(**text, "\n")) {
    if (line.find(" FLOCK ") == std::string_view::npos) continue;
    std::vector<std::string_view> f;
    for (std::string_view part : base::split(line, " "))
      if (!part.empty()) f.push_back(part);
    // "N:" FLOCK ADVISORY WRITE PID ID ...; a waiter's line starts "N: ->".
    if (f.size() >= 6 && f[1] == "FLOCK" && f[5] == id) return std::string(f[4]);
  }
  return {};
}

}  // namespace

base::Expected<std::string> runLockName(const Paths& paths) {
  std::string dir = paths.ConfigDir;
  if (!dir.starts_with('/')) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr)
      return base::fail(base::Err::fromErrno("getcwd", errno));
    dir = std::string(cwd.c_str()) + "/" + dir;
  }
  const sys::SHA256Digest digest = QUELTO_TRY(sys::sha256(base::cleanPath(dir)));
  std::string name = "config-";
  for (uint8_t b : digest)
    name += fmt::format("{:02x}", b);
  return name + ".lock";
}

base::Expected<std::shared_ptr<RunLock>> acquireRunLock(const Paths& paths,
                                                        const std::string& lockDir) {
  auto lockErr = [](base::Err cause) { return base::fail(Fail(kRequiredDirectories, cause)); };
  const std::string name = QUELTO_TRY(runLockName(paths));
  const std::string dir = base::cleanPath(lockDir);
  const std::string parent = sys::dirName(dir);
  const std::string leaf = dir.substr(dir.find_last_of('/') + 1);
  const std::string file = dir + "/" + name;

  // The parent (/run) is the system's; only the lock directory and its file
  // are made here, and neither is ever reached through a link.
  if (auto st = sys::mkdirAll(parent, 0755); !st) return lockErr(st.error());
  sys::Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return lockErr(base::Err::fromErrno("open " + parent, errno));
  if (::mkdirat(up.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
    return lockErr(base::Err::fromErrno("mkdir " + dir, errno));
  sys::Fd locks(::openat(up.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!locks) return lockErr(base::Err::fromErrno("open " + dir, errno));
  struct stat dst {};
  if (::fstat(locks.get(), &dst) != 0) return lockErr(base::Err::fromErrno("stat " + dir, errno));
  if (dst.st_uid != 0)
    return lockErr(
        base::errorf("{} is owned by uid {}, not root; remove it and run quelto-setup "
                     "again",
                     dir, dst.st_uid));
  if ((dst.st_mode & 07777) != 0700 && ::fchmod(locks.get(), 0700) != 0)
    return lockErr(base::Err::fromErrno("chmod " + dir, errno));

  // The holder removes the file before it lets go, so a run that locked a
  // file no longer at the name (or another file there) opens it afresh.
  for (int reopen = 0;; ++reopen) {
    sys::Fd opened(::openat(locks.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            0600));
    if (!opened) return lockErr(base::Err::fromErrno("open " + file, errno));
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0)
      return lockErr(base::Err::fromErrno("stat " + file, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0)
      return lockErr(base::errorf("{} is not a regular file owned by root", file));
    // A holder that ends between the refusal and the look at /proc/locks
    // leaves no PID to name: the lock is free then, so it is tried again.
    for (int attempt = 0;; ++attempt) {
      if (::flock(opened.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return lockErr(base::Err::fromErrno("lock " + file, errno));
      std::string pid = holderPID(st);
      if (pid.empty() && attempt < 3) continue;
      return base::fail(base::Err(fmt::format(
          "Another quelto-setup run (PID {}) is configuring this installation; wait for it to "
          "finish, then run quelto-setup again",
          pid.empty() ? std::string("unknown") : pid)));
    }
    struct stat now {};
    if (::fstatat(locks.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return std::make_shared<RunLock>(std::move(locks), std::move(opened), name);
    if (reopen >= 16)
      return lockErr(base::errorf("{} keeps changing; run quelto-setup again", file));
  }
}

RunLock::~RunLock() {
  if (!file_) return;
  // Removed while still held, so no later run can lock this inode; a file
  // left behind (the process was killed) is simply used by the next run.
  struct stat mine {};
  struct stat there {};
  if (::fstat(file_.get(), &mine) == 0 &&
      ::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
    (void)::unlinkat(dir_.get(), name_.c_str(), 0);  // failing, the file stays for the next run
}

base::Status checkKeptEnvCopy(const Paths& paths) {
  auto dir = sys::openDir(paths.ConfigDir);
  if (!dir) return {};  // nothing there yet
  const std::string env = paths.EnvFile();
  const std::string name = env.substr(env.find_last_of('/') + 1);
  const std::string kept = name + std::string(kTempSuffix);
  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return {};
  if (::fstatat(dir->fd(), kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string keptPath = dir->child(kept);
  return base::fail(Failf(kQueltoConfigurationInvalid,
                          "{} is missing, but {} holds the settings an earlier run kept (it may "
                          "hold the only copy of QUELTO_SECRET_KEY); check it and move it into "
                          "place (mv {} {}), then run quelto-setup again",
                          env, keptPath, keptPath, env));
}

}  // namespace quelto::setup
