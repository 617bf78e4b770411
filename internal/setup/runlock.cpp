#include "internal/setup/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/envfile.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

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

base::Expected<std::shared_ptr<RunLock>> acquireRunLock(const Paths& paths) {
  // The lock is on the directory that holds the configuration directory:
  // it exists before the first run creates anything, no file has to be made
  // for it, and nobody can swap a link or a FIFO in for it.
  std::string parent = base::cleanPath(paths.ConfigDir);
  parent = sys::dirName(parent);
  if (auto st = sys::mkdirAll(parent, 0755); !st)
    return base::fail(Fail(kRequiredDirectories, st.error()));
  sys::Fd opened(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened)
    return base::fail(Fail(kRequiredDirectories, base::Err::fromErrno("open " + parent, errno)));
  const int fd = opened.get();
  auto lock = std::make_shared<RunLock>(std::move(opened));
  // A holder that ends between the refusal and the look at /proc/locks
  // leaves no PID to name: the lock is free then, so it is tried again.
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return base::fail(Fail(kRequiredDirectories, base::Err::fromErrno("lock " + parent, errno)));
    struct stat st {};
    std::string pid = ::fstat(fd, &st) == 0 ? holderPID(st) : std::string();
    if (pid.empty() && attempt < 3) continue;
    return base::fail(base::Err(fmt::format(
        "Another quelto-setup run (PID {}) is configuring this installation; wait for it to "
        "finish, then run quelto-setup again",
        pid.empty() ? std::string("unknown") : pid)));
  }
  return lock;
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
