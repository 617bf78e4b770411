// Test scaffolding that many tests share: temporary directories, environment
// variables set for one scope, and the state directory of the PATH shims.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/sys/fd.h"

namespace quelto::setup::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quelto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(std::string_view name) const;
  // Writes a file below the directory (parents created 0755) and returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// The file's content, or the empty text when it cannot be read.
std::string readOrEmpty(const std::string& path);
// The value of the first KEY=VALUE line of an env file's text, as written
// (no unquoting), or the empty text.
std::string envValue(const std::string& content, const std::string& key);

// Holds the lock the real Apache tests take while they put sites into the
// machine's /etc/apache2 and take them out again. A run's detection reads
// that directory, so a test that runs the tool without a real Apache of its
// own holds it too, even when another ctest (another build) runs beside it.
class ApacheTestLock {
 public:
  ApacheTestLock();

 private:
  sys::Fd fd_;
};

// A pipe for a test and its child process; throws when none can be made.
sys::Pipe makePipe();

// Sets (or, with nullopt, unsets) a variable of this process until the object
// goes, then restores the earlier value. For what child processes and the
// system layer read (PATH, the shims' state); code under test that takes an
// Environment is handed one instead.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The usual system search path, for tests that put their shims in front of it.
inline constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The state directory of the shims in tests/shims (see tests/shims/lib/shim.sh):
// a temporary directory exported as QUELTO_SHIM_STATE while the object lives,
// with helpers for the files the shims read and write.
class ShimState {
 public:
  ShimState();
  ~ShimState();

  const std::string& path() const { return dir_.path(); }

  // Every shim call so far, one "program arg1 arg2" line each.
  std::vector<std::string> calls() const;
  // A systemd unit the systemctl shim knows (units/NAME.service).
  void addUnit(const std::string& name, std::string_view content = "[Service]\n") const;
  // A container for the docker shim, running or stopped.
  void addContainer(const std::string& name, bool running = true) const;
  // An image the docker shim reports as present.
  void addImage(const std::string& ref) const;
  // Journal text the journalctl shim prints for the unit.
  void setJournal(const std::string& unit, std::string_view text) const;
  // A reply rule for program: when the joined arguments match the glob
  // pattern, print output (followed by a newline unless it is empty) and
  // exit with status. Rules are tried in order, before the built-in replies.
  void addRule(const std::string& program, const std::string& pattern, int status,
               std::string_view output = "") const;
  // A marker file relative to the state directory (e.g. "daemon-down").
  void touch(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The processes of process group pgid that have not ended (zombies count as
// ended: they run nothing), from /proc.
std::vector<pid_t> livingProcessesInGroup(pid_t pgid);
// Waits up to limit for the group to have no living process; its survivors.
std::vector<pid_t> awaitGroupGone(pid_t pgid, std::chrono::milliseconds limit);

}  // namespace quelto::setup::testing
