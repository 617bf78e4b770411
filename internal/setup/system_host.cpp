// SystemHost: the Host operations over the real system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <future>
#include <system_error>

#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/setup/host.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"
#include "internal/sys/net.h"
#include "internal/sys/process.h"
#include "internal/sys/user.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

constexpr auto kUnitQueryTimeout = 5s;
constexpr auto kContainerQueryTimeout = 8s;
constexpr auto kExecTestTimeout = 8s;
constexpr auto kExecRunTimeout = 15s;
constexpr auto kFetchTimeout = 5s;
constexpr size_t kFetchMaxBody = 4096;

}  // namespace

base::Expected<std::string> SystemHost::LookPath(const std::string& program) {
  return sys::lookPath(program);
}

CommandResult SystemHost::Run(const sys::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  // Resolving here first means shims first on PATH stand in for the real
  // programs, and a missing program reads like a shell's "not found".
  auto path = sys::lookPath(program);
  if (!path) return {"", path.error()};
  sys::RunOptions options;
  options.argv0 = program;
  sys::RunResult r = sys::run(ctx, *path, args, options);
  return {std::move(r.output), std::move(r.err)};
}

base::Status SystemHost::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  QUELTO_TRY(sys::mkdirAll(sys::dirName(path), 0755));
  return sys::replaceFile(path, data, {.mode = mode});
}

base::Expected<std::string> SystemHost::ReadFile(const std::string& path, size_t limit) {
  auto text = QUELTO_TRY(sys::readRegularFile(path, limit));
  if (!text) return base::fail(base::Err::fromErrno("open " + path, ENOENT));
  return std::move(*text);
}

base::Status SystemHost::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Err::fromErrno("remove " + path, errno));
  return {};
}

base::Status SystemHost::MakeDirectory(const std::string& path, mode_t mode) {
  QUELTO_TRY(sys::mkdirAll(path, mode));
  // mkdir applies the umask, and a directory that was there keeps its mode.
  return sys::chmodPath(path, mode);
}

base::Status SystemHost::RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Err::fromErrno("remove " + path, errno));
  return {};
}

base::Expected<std::vector<std::string>> SystemHost::ResolveHost(const std::string& name) {
  return sys::resolveHost(name);
}

sys::PlainHTTPAnswer SystemHost::FetchHTTP(const sys::Context& ctx, const std::string& address,
                                           const std::string& hostHeader,
                                           const std::string& path) {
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
  if (user.empty()) return {};
  auto u = sys::lookupUser(user);
  if (!u) return base::fail(base::errorf("user {}: {}", user, u.error()));
  auto g = sys::lookupGroup(group);
  if (!g) {
    // A host whose service group is named differently still has the user's
    // own group.
    g = sys::lookupGroup(user);
    if (!g) return base::fail(base::errorf("group {}: {}", group, g.error()));
  }
  while (::chown(path.c_str(), u->uid, g->gid) != 0) {
    if (errno != EINTR) return base::fail(base::Err::fromErrno("chown " + path, errno));
  }
  return {};
}

bool SystemHost::UserExists(const std::string& user) {
  return sys::lookupUser(user).has_value();
}

bool SystemHost::UserInGroup(const std::string& user, const std::string& group) {
  auto u = sys::lookupUser(user);
  if (!u) return false;
  auto ids = sys::userGroupIDs(*u);
  if (!ids) return false;
  auto g = sys::lookupGroup(group);
  if (!g) return false;
  return std::find(ids->begin(), ids->end(), g->gid) != ids->end();
}

bool SystemHost::UnitExists(const std::string& unit) {
  if (!LookPath("systemctl")) {
    auto info = sys::statPath("/etc/systemd/system/" + unit + ".service");
    return info && info->isRegular;
  }
  return runWithTimeout(*this, kUnitQueryTimeout, "systemctl", {"cat", unit}).ok();
}

bool SystemHost::ContainerExists(const std::string& name) {
  if (name.empty() || !LookPath("docker")) return false;
  CommandResult r = runWithTimeout(*this, kContainerQueryTimeout, "docker",
                                   {"inspect", "-f", "{{.State.Running}}", name});
  return r.ok() && !base::trimSpace(r.output).empty();
}

std::vector<bool> SystemHost::ProbeAll(const std::vector<Probe>& probes) {
  auto ask = [this](const Probe& p) { return Ask(p); };
  // Every probe but the first on a thread of its own, the first on this one;
  // the answers are taken in the order asked.
  std::vector<std::future<bool>> others;
  others.reserve(probes.size());
  for (size_t i = 1; i < probes.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, ask, std::cref(probes[i])));
    } catch (const std::system_error&) {
      // No thread to be had: this one asks it when its turn comes.
      others.push_back(std::async(std::launch::deferred, ask, std::cref(probes[i])));
    }
  }
  std::vector<bool> answers;
  answers.reserve(probes.size());
  if (!probes.empty()) answers.push_back(ask(probes.front()));
  for (std::future<bool>& answer : others)
    answers.push_back(answer.get());
  return answers;
}

base::Status SystemHost::Dial(const std::string& network, const std::string& address,
                              std::chrono::milliseconds timeout) {
  return sys::dialTCP(network, address, timeout);
}

base::Expected<int> SystemHost::HTTPGet(const sys::Context& ctx, const std::string& url) {
  return sys::httpGet(ctx, url);
}

base::Status SystemHost::CanExecute(const std::string& user, const std::string& path) {
  auto info = sys::statPath(path);
  if (!info) return base::fail(base::errorf("{} does not exist", path));
  if (info->isDir) return base::fail(base::errorf("{} is a directory", path));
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
  if (n < 4 || magic != kELF)
    return base::fail(base::errorf("{} is not a Linux ELF executable", path));

  if (user.empty()) return {};

  CommandResult test =
      runWithTimeout(*this, kExecTestTimeout, "runuser", {"-u", user, "--", "test", "-x", path});
  if (!test.ok())
    return base::fail(base::errorf("user {} cannot execute {}: {} ({})", user, path, *test.err,
                                   truncate(test.output, 200)));

  // The application refuses this deployment value at once, so a run that
  // reaches that refusal proves it can be executed by the service user.
  CommandResult probe =
      runWithTimeout(*this, kExecRunTimeout, "runuser",
                     {"-u", user, "--", "env", "QUELTO_DEPLOYMENT=exec-check-invalid",
                      "QUELTO_LISTEN_ADDR=127.0.0.1:0", "QUELTO_DATA_DIR=/tmp", path});
  if (isExecFailure(probe.output, probe.err)) {
    std::string text = probe.output + " " + base::errString(probe.err);
    std::string line = base::firstLine(text);
    if (probe.err) return base::fail(base::Err(line, *probe.err));
    return base::fail(base::Err(line));
  }
  return {};
}

bool isExecFailure(std::string_view output, const std::optional<base::Err>& err) {
  static constexpr std::string_view kMarkers[] = {
      "permission denied", "cannot execute",          "exec format",     "no such file",
      "not found",         "code=exited, status=203", "status=203/exec",
  };
  const std::string text = base::toLower(std::string(output) + " " + base::errString(err));
  const bool namesDeployment = text.contains("quelto_deployment");
  const bool permissionDenied = text.contains("permission denied");
  if (!namesDeployment && !(permissionDenied && text.contains("config"))) {
    for (std::string_view marker : kMarkers)
      if (text.contains(marker)) return true;
  }
  if (!err) return false;
  if (err->isNotExist()) return true;
  return !namesDeployment && !output.contains("must be shared, dedicated, or onsite") &&
         (permissionDenied || text.contains("cannot execute"));
}

}  // namespace quelto::setup
