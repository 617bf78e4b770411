#include "internal/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/sys/fd.h"

extern char** environ;

namespace quelto::sys {

namespace {

// The child's descriptors 0..2 are rebuilt from these, so neither end of the
// pipe may sit on one of them: such an end is copied above 2 and the
// original closed.
Fd moveAboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (ok_) ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare(int writeFd) {
    if (!ok_) return ENOMEM;
    // The signal watcher blocks SIGINT and SIGTERM in this process; a child
    // must start with an empty mask and default dispositions, or it could not
    // be interrupted or terminated the usual way.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP})
      sigaddset(&defaults, sig);
    int rc = 0;
    if ((rc = ::posix_spawnattr_setpgroup(&attr_, 0)) != 0) return rc;
    if ((rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) != 0) return rc;
    if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) != 0) return rc;
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((rc = ::posix_spawnattr_setflags(&attr_, flags)) != 0) return rc;
    if ((rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) != 0)
      return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, writeFd, 1)) != 0) return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, writeFd, 2)) != 0) return rc;
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// Reads what the pipe holds now. Returns false at end of file.
bool readAvailable(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    static_assert(EWOULDBLOCK == EAGAIN, "Linux has one code for a read that would block");
    if (errno == EAGAIN) return true;
    return false;  // a broken pipe reads like the end of the output
  }
}

// Whether the child has exited, leaving it a zombie: while it is unreaped its
// process group id cannot be reused, so killing the group stays safe.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (true) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

// The wait status, or the reason there is none: a lost status must not read
// like a clean exit.
std::optional<base::Err> reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Err::fromErrno("wait", errno);
  }
  return std::nullopt;
}

// With SIGCHLD ignored (a disposition that survives exec from whoever started
// us) the kernel reaps children itself and every exit status is lost, so a
// failed command would read as a success. Restore the default, as the
// runtimes of other languages do at start-up.
void keepChildrenWaitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

int pollTimeout(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A file that a search may return: regular with an execute bit.
std::optional<base::Err> notExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err::fromErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return base::Err::withErrno(std::strerror(EISDIR), EISDIR);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return base::Err::withErrno(std::strerror(EACCES), EACCES);
  return std::nullopt;
}

}  // namespace

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + base::toLower(::strsignal(WTERMSIG(status)));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

RunResult run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  RunResult result;
  if (auto err = ctx.err()) {
    result.err = *err;
    return result;
  }

  keepChildrenWaitable();
  auto pipe = openPipe();
  if (!pipe) {
    result.err = pipe.error();
    return result;
  }
  Fd readEnd = moveAboveStdio(std::move(pipe->read));
  Fd writeEnd = moveAboveStdio(std::move(pipe->write));
  if (!readEnd.valid() || !writeEnd.valid()) {
    result.err = base::Err::fromErrno("pipe", errno);
    return result;
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(options.argv0.empty() ? program : options.argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (std::string& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  pid_t pid = -1;
  int rc = setup.prepare(writeEnd.get());
  if (rc == 0)
    rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  writeEnd.reset();  // only the child writes; EOF comes when it and its heirs are done
  if (rc != 0) {
    result.err = base::Err::fromErrno("fork/exec " + program, rc);
    return result;
  }

  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  // Wakes the wait when the child exits; without it (old kernels) exits are
  // found by polling. Called through syscall(): glibc 2.36 declares
  // pidfd_open without C linkage.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool exited = false;
  bool ended = false;  // the context ended first, or the wait failed
  int pollErrno = 0;   // the wait itself failed: the child is stopped too
  std::optional<Clock::time_point> drainUntil;
  std::optional<Clock::time_point> killAt;  // once the context ended: when SIGKILL goes
  while (true) {
    if (!exited && hasExited(pid)) {
      exited = true;
      exitFd.reset();
      drainUntil = Clock::now() + options.drainGrace;
    }
    if (exited && !readEnd.valid()) break;  // finished: exited, all output read
    const auto now = Clock::now();
    if (!ended && ctx.done()) {
      // Ask first: a program killed outright leaves its work half done
      // (Certbot its challenge files and a changed site). The output is
      // still read meanwhile, so a child writing as it cleans up never
      // blocks on a full pipe.
      ended = true;
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      killAt = now + options.terminateGrace;
    }
    if (ended && now >= *killAt) break;
    if (exited && now >= *drainUntil) break;

    std::optional<Clock::time_point> until = earliest(ended ? killAt : ctx.deadline(), drainUntil);
    if (!exited && !exitFd.valid()) until = earliest(until, now + std::chrono::milliseconds(20));

    struct pollfd pfds[3];
    nfds_t n = 0;
    int readIdx = -1;
    if (readEnd.valid()) {
      readIdx = static_cast<int>(n);
      pfds[n++] = {readEnd.get(), POLLIN, 0};
    }
    if (!ended && ctx.fd() >= 0) pfds[n++] = {ctx.fd(), POLLIN, 0};
    if (exitFd.valid()) pfds[n++] = {exitFd.get(), POLLIN, 0};
    int ready = ::poll(pfds, n, pollTimeout(now, until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any other poll error would repeat at once, forever.
      pollErrno = errno;
      ended = true;
      break;
    }
    if (readIdx >= 0 && pfds[readIdx].revents != 0) {
      if (!readAvailable(readEnd.get(), result.output)) readEnd.reset();
    }
  }

  if (ended) {
    // Whatever of the group is left goes now. The leader is not reaped yet
    // (at most a zombie), so the group id is still ours.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else if (readEnd.valid()) {
    // A descendant still holds the pipe after the grace period: stop reading.
    readAvailable(readEnd.get(), result.output);
  }
  int status = 0;
  const std::optional<base::Err> waitErr = reap(pid, status);
  if (ended && readEnd.valid()) readAvailable(readEnd.get(), result.output);
  readEnd.reset();

  const bool failed = waitErr || !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = waitErr ? waitErr->message() : waitStatusText(status);
  if (pollErrno != 0) {
    result.err = base::Err::fromErrno("wait for " + program + ": poll", pollErrno);
  } else if (ended) {
    base::Err cause = ctx.err().value_or(base::Err::canceled());
    result.err = failed ? base::Err(text, cause) : cause;
  } else if (waitErr) {
    result.err = *waitErr;
  } else if (failed) {
    result.err = base::Err(text);
  }
  return result;
}

base::Expected<std::string> lookPath(const std::string& name) {
  const std::string quoted = base::quote(name);
  if (name.find('/') != std::string::npos) {
    if (auto why = notExecutable(name))
      return base::fail(base::Err::withErrno("exec: " + quoted + ": " + why->message(),
                                             why->findErrno().value_or(0)));
    return name;
  }
  const char* env = std::getenv("PATH");
  if (!name.empty() && env != nullptr && *env != '\0') {
    for (std::string_view dir : base::split(env, ":")) {
      if (dir.empty()) dir = ".";
      std::string candidate = base::joinPath({dir, name});
      // A relative result must keep its "./", or spawning it would search
      // PATH again.
      if (candidate.find('/') == std::string::npos) candidate = "./" + candidate;
      if (!notExecutable(candidate)) return candidate;
    }
  }
  return base::fail(
      base::Err::withErrno("exec: " + quoted + ": executable file not found in $PATH", ENOENT));
}

}  // namespace quelto::sys
