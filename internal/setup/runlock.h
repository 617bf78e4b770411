// One run at a time per installation: an flock on a file only root can
// create and open, named after the configuration directory, taken before
// anything of the installation is read and held to the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"
#include "internal/setup/paths.h"
#include "internal/sys/fd.h"

namespace quelto::setup {

// The root-only directory of the lock files.
inline constexpr std::string_view kRunLockDir = "/run/quelto-setup";

// Held while it lives; the kernel drops it when the process ends, however.
// Released, it removes its file first (a killed run leaves it for the next).
class RunLock {
 public:
  RunLock(sys::Fd dir, sys::Fd file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  sys::Fd dir_;
  sys::Fd file_;
  std::string name_;
};

// The lock file's name for an installation: "config-" and the SHA-256 (hex)
// of the absolute, cleaned configuration directory, then ".lock". Separate
// installations (and test sandboxes) never share one.
base::Expected<std::string> runLockName(const Paths& paths);

// Takes the lock without waiting. lockDir (kRunLockDir unless a test gives
// another) is created mode 0700 when missing and must be a directory root
// owns; the lock file in it is created and opened through its descriptor,
// never through a link, mode 0600, and must be a regular file root owns.
// Nothing of the installation is created or read. When another run holds the
// lock: "Another quelto-setup run (PID N) is configuring this installation;
// wait for it to finish, then run quelto-setup again", the PID read from
// /proc/locks.
base::Expected<std::shared_ptr<RunLock>> acquireRunLock(
    const Paths& paths, const std::string& lockDir = std::string(kRunLockDir));

// Stops a run that finds quelto.env missing and the copy an earlier run
// kept beside it (quelto.env.quelto-setup.tmp) present: that copy may hold
// the only secret key, so nothing may delete or overwrite it. The message
// names it and says how to put it in place.
base::Status checkKeptEnvCopy(const Paths& paths);

}  // namespace quelto::setup
