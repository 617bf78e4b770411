// Every effect on the operating system beyond the tool's own file writes goes
// through Host; SystemHost is the implementation over the real system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/sys/context.h"
#include "internal/sys/listeners.h"
#include "internal/sys/net.h"

namespace quelto::setup {

// The combined standard output and standard error of a command, and the
// error when it could not start or exited non-zero ("exit status 1",
// "signal: killed"). The output is kept even when there is an error.
struct CommandResult {
  std::string output;
  std::optional<base::Err> err;

  bool ok() const { return !err.has_value(); }
};

// A systemd unit's main process as the service manager reports it, and the
// processes whose parent it is at that moment.
struct MainProcess {
  pid_t pid = 0;            // 0: the unit has no main process
  std::string activeState;  // "active", "reloading", "failed", ...
  std::vector<pid_t> children;

  bool operator==(const MainProcess&) const = default;
};

// One question of a detection: whether a systemd unit or a Docker container
// of this name exists.
struct Probe {
  enum class Kind { kUnit, kContainer };
  Kind kind;
  std::string name;
};

class Host {
 public:
  virtual ~Host() = default;

  // The file at path exists, is no directory, has an execute bit and is an
  // ELF executable (opened without blocking); user is whom it is for.
  virtual base::Status CanExecute(const std::string& user, const std::string& path) = 0;
  virtual base::Status Chown(const std::string& path, const std::string& user,
                             const std::string& group) = 0;
  virtual bool ContainerExists(const std::string& name) = 0;
  virtual base::Status Dial(const std::string& network, const std::string& address,
                            std::chrono::milliseconds timeout) = 0;
  // The status code of any answer; status 0 and the error on a transport error.
  virtual base::Expected<int> HTTPGet(const sys::Context& ctx, const std::string& url) = 0;
  virtual base::Expected<std::string> LookPath(const std::string& program) = 0;
  virtual CommandResult Run(const sys::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
  virtual bool UnitExists(const std::string& unit) = 0;
  // The unit's main process, its state and the children of that process now;
  // an error when the service manager gives no answer it can read. Bounded in
  // time (a few seconds, and the context).
  virtual base::Expected<MainProcess> UnitMainProcess(const sys::Context& ctx,
                                                      const std::string& unit) = 0;
  virtual bool UserExists(const std::string& user) = 0;
  virtual bool UserInGroup(const std::string& user, const std::string& group) = 0;
  // The file operations of the stages on the host's own files (never those
  // of the service user's directories, which go through the descriptor-based
  // helpers of internal/sys). WriteFile replaces path atomically with a file
  // of exactly mode holding data, creating missing parent directories.
  virtual base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // The content of a regular file of at most limit bytes; a missing file, a
  // longer one or anything but a regular file is an error naming path.
  virtual base::Expected<std::string> ReadFile(const std::string& path, size_t limit) = 0;
  // Removes a file; one that is not there is no error.
  virtual base::Status RemoveFile(const std::string& path) = 0;
  // The directory and its parents exist, the directory itself with exactly
  // mode.
  virtual base::Status MakeDirectory(const std::string& path, mode_t mode) = 0;
  // Removes an empty directory; one that is not there is no error.
  virtual base::Status RemoveDirectory(const std::string& path) = 0;

  // The network as the ACME server would see this host: the system
  // resolver's addresses of a name (none is an empty list), one plain-HTTP
  // GET of path from a numeric address ("127.0.0.1:80", "[2001:db8::1]:80")
  // with that Host header, bounded in time (a few seconds, and the context)
  // and body (a few KiB), and which process listens on a TCP port.
  virtual base::Expected<std::vector<std::string>> ResolveHost(const std::string& name) = 0;
  virtual sys::PlainHTTPAnswer FetchHTTP(const sys::Context& ctx, const std::string& address,
                                         const std::string& hostHeader,
                                         const std::string& path) = 0;
  virtual base::Expected<sys::PortHolder> TCPPortHolder(uint16_t port) = 0;

  // Calls every task and returns once all have returned; the caller says
  // they are independent of each other. This default calls them one after
  // another, in order; SystemHost calls them at once, on threads.
  virtual void RunIndependent(const std::vector<std::function<void()>>& tasks);
};

// The error of a command that failed, "failed" when it carries none.
base::Err commandErr(const CommandResult& r);

// A command under its own time limit, measured from a fresh context: such a
// probe is not part of the run's cancellable context, and a hung program
// cannot hold the run.
CommandResult runWithTimeout(Host& host, std::chrono::seconds limit, const std::string& program,
                             const std::vector<std::string>& args);

// The answers of UnitExists and ContainerExists to each probe, in the order
// asked, the probes asked through RunIndependent: no probe may depend on
// another.
std::vector<bool> probeAll(Host& host, const std::vector<Probe>& probes);

// The first of the names that the host's LookPath resolves to a non-empty
// path, or the empty text when none does.
std::string commandExists(Host& host, std::initializer_list<std::string_view> names);

// Host over the real system (system_host.cpp).
class SystemHost : public Host {
 public:
  SystemHost() = default;
  explicit SystemHost(std::ostream* stdoutWriter) : Stdout(stdoutWriter) {}

  base::Status CanExecute(const std::string& user, const std::string& path) override;
  base::Status Chown(const std::string& path, const std::string& user,
                     const std::string& group) override;
  bool ContainerExists(const std::string& name) override;
  base::Status Dial(const std::string& network, const std::string& address,
                    std::chrono::milliseconds timeout) override;
  base::Expected<int> HTTPGet(const sys::Context& ctx, const std::string& url) override;
  base::Expected<std::string> LookPath(const std::string& program) override;
  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
  bool UnitExists(const std::string& unit) override;
  // "systemctl show -p MainPID -p ActiveState UNIT", then the children of that
  // process from /proc.
  base::Expected<MainProcess> UnitMainProcess(const sys::Context& ctx,
                                              const std::string& unit) override;
  bool UserExists(const std::string& user) override;
  bool UserInGroup(const std::string& user, const std::string& group) override;
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  base::Expected<std::string> ReadFile(const std::string& path, size_t limit) override;
  base::Status RemoveFile(const std::string& path) override;
  base::Status MakeDirectory(const std::string& path, mode_t mode) override;
  base::Status RemoveDirectory(const std::string& path) override;
  base::Expected<std::vector<std::string>> ResolveHost(const std::string& name) override;
  sys::PlainHTTPAnswer FetchHTTP(const sys::Context& ctx, const std::string& address,
                                 const std::string& hostHeader, const std::string& path) override;
  base::Expected<sys::PortHolder> TCPPortHolder(uint16_t port) override;
  // The first task on the calling thread and each other on a thread of its
  // own (on the calling thread, after the first, when none can be had).
  void RunIndependent(const std::vector<std::function<void()>>& tasks) override;

  // Carried for callers that want one; no operation writes to it.
  std::ostream* Stdout = nullptr;
};

}  // namespace quelto::setup
