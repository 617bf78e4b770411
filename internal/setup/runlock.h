// One run at a time per installation: an flock on the directory that holds
// the configuration directory, taken before detection and held to the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"
#include "internal/setup/paths.h"
#include "internal/sys/fd.h"

namespace quelto::setup {

// Held while it lives; the kernel drops it when the process ends, however.
class RunLock {
 public:
  explicit RunLock(sys::Fd fd) : fd_(std::move(fd)) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  sys::Fd fd_;
};

// Takes the lock without waiting, on the parent of the configuration
// directory (created when missing; the configuration directory itself is
// not). When another run holds it: "Another quelto-setup run (PID N) is
// configuring this installation; wait for it to finish, then run quelto-setup
// again", the PID read from /proc/locks.
base::Expected<std::shared_ptr<RunLock>> acquireRunLock(const Paths& paths);

// Stops a run that finds quelto.env missing and the copy an earlier run
// kept beside it (quelto.env.quelto-setup.tmp) present: that copy may hold
// the only secret key, so nothing may delete or overwrite it. The message
// names it and says how to put it in place.
base::Status checkKeptEnvCopy(const Paths& paths);

}  // namespace quelto::setup
