/*
 * Starts a program with a chosen environment and collects what it writes and how it ended.
 * runProgram forks with three pipes and serves them from one poll loop until both outputs close,
 * while PtySession keeps a child on a pseudo-terminal and gathers its output in one transcript
 * across calls. environWith builds an environment that either can take, and errorLines trims the
 * standard error of a finished run.
 */
#include "internal/setup/testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"

extern char** environ;

namespace quelto::setup::testing {

namespace {

// The pointers borrow the caller's strings, so program and args must outlive the vector and stay
// unchanged. execve finds the end of the list by the null pointer.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> envpOf(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Follows the shell's convention: an exit with 3 gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// environWith compares whole names, not prefixes, so QUELTO_SETUP_SMTP does not cover
// QUELTO_SETUP_SMTP_HOST and each variable needs its own entry.
const std::vector<std::string> kSetupVariables = {
    "QUELTO_SETUP_HOSTNAME",
    "QUELTO_SETUP_ADMIN_USERNAME",
    "QUELTO_SETUP_ADMIN_PASSWORD",
    "QUELTO_SETUP_ADMIN_NAME",
    "QUELTO_SETUP_RASTER_PREVIEW",
    "QUELTO_SETUP_TLS_EMAIL",
    "QUELTO_SETUP_TLS_CERT",
    "QUELTO_SETUP_TLS_KEY",
    "QUELTO_SETUP_OVERWRITE_SMTP",
    "QUELTO_SETUP_OVERWRITE_GOOGLE",
    "QUELTO_SETUP_CONTAINER",
    "QUELTO_SETUP_DEPLOYMENT",
    "QUELTO_SETUP_TLS",
    "QUELTO_SETUP_SMTP",
    "QUELTO_SETUP_GOOGLE",
    "QUELTO_HOST_DATA_DIR",
    "QUELTO_CONFIG_DIR",
    "QUELTO_DATA_DIR",
    "QUELTO_SHARE_DIR",
    "QUELTO_LIB_DIR",
    "QUELTO_APACHE_TEMPLATES",
    "QUELTO_USER",
    "QUELTO_GROUP",
    "QUELTO_QGIS_SIDECAR",
    "QUELTO_BIN",
    "QUELTO_SETUP_SMTP_HOST",
    "QUELTO_SETUP_SMTP_PASSWORD",
    "QUELTO_SETUP_GOOGLE_CLIENT_ID",
    "QUELTO_SETUP_GOOGLE_CLIENT_SECRET",
    "QUELTO_SETUP_RESULT_FILE",
    "QUELTO_SETUP_LOG_DIR",
};

std::string errorLines(const Outcome& outcome) {
  std::string err = outcome.err;
  const size_t at = err.rfind("Details: ");
  // The text comes back whole unless the last "Details: " starts a line and the text ends with a
  // newline.
  if (at == std::string::npos || (at != 0 && err[at - 1] != '\n') || !err.ends_with('\n'))
    return err;
  // 9 is the length of "Details: ", and 10 adds the final newline. In "x\nDetails: /l/a\n" at is 2
  // and the size 16, which leaves the 4 characters of "/l/a".
  const std::string path = err.substr(at + 9, err.size() - at - 10);
  EXPECT_TRUE(!outcome.logDir.empty() && path.starts_with(outcome.logDir + "/") &&
              ::access(path.c_str(), F_OK) == 0)
      << "\"Details: " << path << "\" names no log in " << outcome.logDir;
  return err.substr(0, at);
}

std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Skipped here and appended below, so a variable never appears twice with an old and a new
    // value. A name in both set and unset ends up set.
    if (set.contains(name)) continue;
    bool drop = false;
    for (const std::string& u : unset)
      drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : set)
    env.push_back(name + "=" + value);
  if (set.contains("QUELTO_CONFIG_DIR") && !set.contains("QUELTO_SETUP_LOG_DIR"))
    ADD_FAILURE() << "a sandboxed run must name its log directory (QUELTO_SETUP_LOG_DIR)";
  return env;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& input) {
  sys::Pipe in = makePipe();
  sys::Pipe out = makePipe();
  sys::Pipe err = makePipe();
  // Both arrays are built before the fork, because the child of a threaded process should not
  // allocate memory before execve.
  auto argv = argvOf(program, args);
  auto envp = envpOf(env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.read.get(), 0);
    ::dup2(out.write.get(), 1);
    ::dup2(err.write.get(), 2);
    ::setsid();  // no controlling terminal: the non-terminal paths run
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent gives up the child's ends. If it kept a write end of out or err, reading that pipe
  // would never reach end of file and the loop below would not finish normally.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  Outcome o;
  // 21 is the length of "QUELTO_SETUP_LOG_DIR=".
  for (const std::string& e : env)
    if (e.starts_with("QUELTO_SETUP_LOG_DIR=")) o.logDir = e.substr(21);
  // The polled descriptors and their owners, in the same order.
  sys::Fd* owners[3] = {&out.read, &err.read, &in.write};
  struct pollfd fds[3] = {
      {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
  // poll ignores negative descriptors, so a finished pipe keeps its slot and the indexes stay
  // valid. For slot 2, closing also tells the program that its input has ended.
  auto done = [&](int i) {
    owners[i]->reset();
    fds[i].fd = -1;
  };
  if (input.empty()) done(2);
  // Counts the two outputs only; unsent input does not keep the loop going.
  int open = 2;
  while (open > 0) {
    // The 120 s limit a silence, not the whole run: it starts anew on each pass.
    if (::poll(fds, 3, 120000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up may come without POLLIN; the read then returns
      // 0 and closes the slot.
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done(i);
          --open;
        } else {
          (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A program that exits without reading its input makes the write fail with EPIPE, as SIGPIPE
      // is ignored; that just ends the feeding.
      if (n <= 0 || written == input.size()) done(2);
    }
  }
  // Before the wait: a program still writing gets EPIPE instead of blocking.
  for (sys::Fd* f : owners)
    f->reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = decodeStatus(status);
  return o;
}

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  auto argv = argvOf(program, args);
  auto envp = envpOf(env);
  int master = -1;
  // forkpty gives the child the slave side as its controlling terminal and as its standard input,
  // output and error.
  pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty");
  if (pid_ == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Close-on-exec keeps programs started later in this process from inheriting the master.
  master_.reset(master);
  ::fcntl(master_.get(), F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    int status = 0;
    // A result of 0 means the child is still running. It is then killed and waited for, so that no
    // zombie stays behind; finish sets pid_ to -1 after reaping, which skips all this.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

bool PtySession::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The search covers the whole transcript, including output from earlier calls, so a prompt that
  // was already seen matches at once. To await a later prompt, pass text that has not appeared
  // before.
  while (transcript_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd {
      master_.get(), POLLIN, 0
    };
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) return transcript_.find(text) != std::string::npos;
    transcript_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void PtySession::type(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(master_.get(), text.data(), text.size());
}

bool PtySession::echoOn() const {
  struct termios t {};
  if (::tcgetattr(master_.get(), &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

int PtySession::finish(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    struct pollfd pfd {
      master_.get(), POLLIN, 0
    };
    // Waiting in slices of 200 ms lets the loop check for the program's exit even when it writes
    // nothing. Reading meanwhile keeps the program from blocking on a full terminal buffer.
    if (::poll(&pfd, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has gone
      transcript_.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return decodeStatus(status);
    }
  }
  int status = 0;
  // The terminal can hang up shortly before the program can be reaped, hence a blocking wait here.
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
    pid_ = -1;
    return decodeStatus(status);
  }
  return -1;
}

}  // namespace quelto::setup::testing
