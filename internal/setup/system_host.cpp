// SystemHost: the Host operations over the real system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <future>
#include <system_error>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/setup/host.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"
#include "internal/sys/net.h"
#include "internal/sys/process.h"
#include "internal/sys/procfs.h"
#include "internal/sys/user.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

// Bounds a single systemctl call. UnitExists has no caller context, so this is its only limit;
// UnitMainProcess applies it on top of the caller's own deadline.
constexpr auto kUnitQueryTimeout = 5s;
// ContainerExists has no caller context either, so this is what ends an inspect that docker never
// answers.
constexpr auto kContainerQueryTimeout = 8s;
constexpr auto kFetchTimeout = 5s;
constexpr size_t kFetchMaxBody = 4096;
}  // namespace

// Also serves as the test for whether systemctl or docker is installed: UnitExists and
// ContainerExists ask here before they run anything.
base::Expected<std::string> SystemHost::LookPath(const std::string& program) {
  return sys::lookPath(program);
}

CommandResult SystemHost::Run(const sys::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  // Resolving here first means shims first on PATH stand in for the real
  // programs, and a missing program reads like a shell's "not found".
  auto path = sys::lookPath(program);
  // A failed lookup comes back in the same shape as a failed run, with empty output and err set,
  // so callers have one result to check.
  if (!path) return {"", path.error()};
  sys::RunOptions options;
  // The program sees the name the caller used as argv[0], not the resolved path it is started
  // from.
  options.argv0 = program;
  sys::RunResult r = sys::run(ctx, *path, args, options);
  return {std::move(r.output), std::move(r.err)};
}

// Creates the missing parents, then swaps the new file in whole, so a reader with the old file
// open keeps the old content. Parents get 0755 whatever mode the file gets, and they stay behind
// when the replacement fails.
base::Status SystemHost::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  QUELTO_TRY(sys::mkdirAll(sys::dirName(path), 0755));
  return sys::replaceFile(path, data, {.mode = mode});
}

base::Expected<std::string> SystemHost::ReadFile(const std::string& path, size_t limit) {
  auto text = QUELTO_TRY(sys::readRegularFile(path, limit));
  // readRegularFile reports a missing file as a success without a value. Here it becomes an ENOENT
  // error that names the path, so dereferencing text below is valid.
  if (!text) return base::fail(base::Err::fromErrno("open " + path, ENOENT));
  return std::move(*text);
}

base::Status SystemHost::RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so the call can be repeated. A directory is
  // still an error, since unlink does not remove one.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Err::fromErrno("remove " + path, errno));
  return {};
}

base::Status SystemHost::MakeDirectory(const std::string& path, mode_t mode) {
  QUELTO_TRY(sys::mkdirAll(path, mode));
  // mkdir applies the umask, and a directory that was there keeps its mode.
  return sys::chmodPath(path, mode);
}

// Removes an empty directory only: rmdir refuses one that still has entries, and that error
// reaches the caller. A missing directory is a success.
base::Status SystemHost::RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Err::fromErrno("remove " + path, errno));
  return {};
}

base::Expected<std::vector<std::string>> SystemHost::ResolveHost(const std::string& name) {
  return sys::resolveHost(name);
}

sys::PlainHTTPAnswer SystemHost::FetchHTTP(const sys::Context& ctx, const std::string& address,
                                           const std::string& hostHeader, const std::string& path) {
  // The address to connect to and the Host header are separate, so one address can be asked under
  // different names. Both the time and the size of the answer are bounded.
  return sys::plainHTTPGet(ctx, {.address = address,
                                 .host = hostHeader,
                                 .path = path,
                                 .timeout = kFetchTimeout,
                                 .maxBody = kFetchMaxBody});
}

base::Expected<sys::PortHolder> SystemHost::TCPPortHolder(uint16_t port) {
  return sys::tcpPortHolder(port);
}

base::Status SystemHost::Chown(const std::string& path, const std::string& user,
                               const std::string& group) {
  // No user means ownership is to be left alone. This returns before path or group is looked at,
  // so neither has to exist.
  if (user.empty()) return {};
  auto u = sys::lookupUser(user);
  if (!u) return base::fail(base::errorf("user {}: {}", user, u.error()));
  // With user "web" and group "www", "www" is tried first and then "web". If both fail, the
  // message names "www" while its cause speaks of "web", because g then holds the second lookup's
  // error.
  auto g = sys::lookupGroup(group);
  if (!g) {
    // A host whose service group is named differently still has the user's
    // own group.
    g = sys::lookupGroup(user);
    if (!g) return base::fail(base::errorf("group {}: {}", group, g.error()));
  }
  // chown follows a symbolic link, so the target changes owner and the link does not. A call
  // interrupted by a signal is repeated.
  while (::chown(path.c_str(), u->uid, g->gid) != 0) {
    if (errno != EINTR) return base::fail(base::Err::fromErrno("chown " + path, errno));
  }
  return {};
}

bool SystemHost::UserExists(const std::string& user) {
  return sys::lookupUser(user).has_value();
}

// A lookup that fails at any step answers false, so an unknown user, an unknown group and a real
// non-member look the same to the caller.
bool SystemHost::UserInGroup(const std::string& user, const std::string& group) {
  auto u = sys::lookupUser(user);
  if (!u) return false;
  auto ids = sys::userGroupIDs(*u);
  if (!ids) return false;
  auto g = sys::lookupGroup(group);
  if (!g) return false;
  // Compares numeric ids, not names; the list holds the primary group as well as the supplementary
  // ones.
  return std::find(ids->begin(), ids->end(), g->gid) != ids->end();
}

bool SystemHost::UnitExists(const std::string& unit) {
  // Without systemctl the unit file itself is the evidence, and a directory of that name does not
  // count. The suffix is added here, so unit comes without it: "quelto" becomes
  // /etc/systemd/system/quelto.service.
  if (!LookPath("systemctl")) {
    auto info = sys::statPath("/etc/systemd/system/" + unit + ".service");
    return info && info->isRegular;
  }
  // "cat" succeeds when systemd finds the unit's files, whether or not the unit is running.
  return runWithTimeout(*this, kUnitQueryTimeout, "systemctl", {"cat", unit}).ok();
}

base::Expected<MainProcess> SystemHost::UnitMainProcess(const sys::Context& ctx,
                                                        const std::string& unit) {
  // Derived from ctx, so the caller's cancellation or an earlier deadline still ends the query.
  auto [bounded, cancel] = sys::withTimeout(ctx, kUnitQueryTimeout);
  CommandResult r = Run(bounded, "systemctl", {"show", "-p", "MainPID", "-p", "ActiveState", unit});
  cancel();
  if (!r.ok())
    return base::fail(
        base::errorf("systemctl show {}: {} ({})", unit, *r.err, truncate(r.output, 200)));
  MainProcess main;
  bool pidSeen = false;
  // Lines are matched by prefix, so the order in which the two properties arrive does not matter,
  // and other lines are ignored.
  for (std::string_view line : base::split(r.output, "\n")) {
    line = base::trimSpace(line);
    if (line.starts_with("ActiveState=")) {
      main.activeState = std::string(line.substr(12));
    } else if (line.starts_with("MainPID=")) {
      int64_t pid = 0;
      // The range is checked before the value is narrowed to pid_t. "12a" or a negative number
      // leaves pidSeen false, and the answer is then refused below.
      pidSeen = base::parseInt64(line.substr(8), pid) && pid >= 0 && pid <= INT32_MAX;
      main.pid = static_cast<pid_t>(pid);
    }
  }
  if (!pidSeen || main.activeState.empty())
    return base::fail(base::errorf("systemctl show {}: no MainPID and ActiveState in {}", unit,
                                   base::quote(truncate(r.output, 200))));
  // 0 is systemd's way of saying there is no main process, as for a stopped unit. That is a valid
  // answer, and there are no children to read for it.
  if (main.pid == 0) return main;
  main.children = QUELTO_TRY(sys::childProcesses(main.pid));
  return main;
}

bool SystemHost::ContainerExists(const std::string& name) {
  if (name.empty() || !LookPath("docker")) return false;
  CommandResult r = runWithTimeout(*this, kContainerQueryTimeout, "docker",
                                   {"inspect", "-f", "{{.State.Running}}", name});
  // A stopped container prints "false" and still exists, so any text will do. Success with blank
  // output does not count.
  return r.ok() && !base::trimSpace(r.output).empty();
}

// Runs the first task on the calling thread and the others on threads of their own, and returns
// once they are done. With three tasks, two threads are started.
void SystemHost::RunIndependent(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::future<void>> others;
  others.reserve(tasks.size());
  for (size_t i = 1; i < tasks.size(); ++i) {
    try {
      // Passed by reference, without a copy. That holds because the futures are waited for before
      // this returns, while the caller's vector is still alive.
      others.push_back(std::async(std::launch::async, std::cref(tasks[i])));
    } catch (const std::system_error&) {
      // No thread to be had: this one runs it when its turn comes.
      others.push_back(std::async(std::launch::deferred, std::cref(tasks[i])));
    }
  }
  if (!tasks.empty()) tasks.front()();
  // get waits for a started task, runs a deferred one right here, and rethrows what a task threw.
  for (std::future<void>& done : others)
    done.get();
}

base::Status SystemHost::Dial(const std::string& network, const std::string& address,
                              std::chrono::milliseconds timeout) {
  return sys::dialTCP(network, address, timeout);
}

base::Expected<int> SystemHost::HTTPGet(const sys::Context& ctx, const std::string& url) {
  return sys::httpGet(ctx, url);
}

// The file facts only: what the service user can do with the file is the
// pre-start check's to find out (checkExecutable); user is whom it is for.
base::Status SystemHost::CanExecute(const std::string& /*user*/, const std::string& path) {
  auto info = sys::statPath(path);
  if (!info) return base::fail(base::errorf("{} does not exist", path));
  if (info->isDir) return base::fail(base::errorf("{} is a directory", path));
  // One execute bit of the three is enough: 0700 & 0111 leaves 0100, while 0644 & 0111 leaves 0.
  if ((info->mode & 0111) == 0)
    return base::fail(base::errorf("{} is not executable (mode {:o})", path, info->mode & 0777));

  // Non-blocking, so that a named pipe in its place cannot hang the run: it
  // then reads nothing and fails the ELF check.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return base::fail(base::errorf("{}: {}", path, base::Err::fromErrno("open " + path, errno)));
  std::array<unsigned char, 4> magic{};
  ssize_t n = -1;
  do {
    n = ::read(fd.get(), magic.data(), magic.size());
  } while (n < 0 && errno == EINTR);
  fd.reset();
  constexpr std::array<unsigned char, 4> kELF{0x7f, 'E', 'L', 'F'};
  // The count covers empty and short files as well as a failed read, where n is -1. A file holding
  // only the first three magic bytes gives n = 3 and is refused.
  if (n < 4 || magic != kELF)
    return base::fail(base::errorf("{} is not a Linux ELF executable", path));

  return {};
}

}  // namespace quelto::setup
