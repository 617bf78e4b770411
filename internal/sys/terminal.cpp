#include "internal/sys/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace quelto::sys {

namespace {

// The signals that end a process waiting at a password prompt by default.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler puts back. Written only while no handler of ours is
// installed and the signals are blocked, so the handler never sees a half
// written value.
int gTerminalFd = -1;
struct termios gSavedTermios {};

// tcsetattr, signal and raise are async-signal-safe. The re-raised signal
// stays pending until the handler returns and is then delivered with the
// default action, so the process ends by the signal that interrupted it.
void restoreTerminalAndReraise(int sig) {
  const int savedErrno = errno;
  ::tcsetattr(gTerminalFd, TCSANOW, &gSavedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = savedErrno;
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals)
    sigaddset(&set, sig);
  return set;
}

// Echo off with the handlers in place; the destructor puts terminal settings
// and handlers back in that order, with the signals blocked in between so a
// signal arriving then meets either our handler or the previous one, never a
// terminal without echo and no one to restore it.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  base::Status start() {
    if (::tcgetattr(fd_, &saved_) != 0) return base::fail(base::Err::fromErrno("tcgetattr", errno));
    const sigset_t set = signalSet();
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &set, &previousMask);
    gTerminalFd = fd_;
    gSavedTermios = saved_;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndReraise;
    action.sa_mask = set;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      installed_[i] = false;
      if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
      // An ignored signal stays ignored: it would not have ended the process.
      if (previous_[i].sa_handler == SIG_IGN && (previous_[i].sa_flags & SA_SIGINFO) == 0) continue;
      installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    int setErr = 0;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) setErr = errno;
    active_ = setErr == 0;
    if (!active_) restoreHandlers();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (!active_) return base::fail(base::Err::fromErrno("tcsetattr", setErr));
    return {};
  }

  ~EchoOff() {
    if (!active_) return;
    const sigset_t set = signalSet();
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &set, &previousMask);
    while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    restoreHandlers();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }

 private:
  void restoreHandlers() {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

  int fd_;
  bool active_ = false;
  struct termios saved_ {};
  struct sigaction previous_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)]{};
};

}  // namespace

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

base::Expected<std::string> readLineNoEcho(int fd) {
  return readLineNoEcho(fd, {});
}

base::Expected<std::string> readLineNoEcho(int fd, const std::function<void()>& prompt) {
  EchoOff echoOff(fd);
  base::Status started = echoOff.start();
  if (prompt) prompt();
  QUELTO_TRY(std::move(started));
  std::string line;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Err::fromErrno("read", errno));
    }
    if (n == 0) {
      if (line.empty()) return base::fail(base::Err("EOF"));
      return line;
    }
    // A canonical-mode read never returns more than one line.
    const char* end = buf + n;
    const char* lf = std::find(static_cast<const char*>(buf), end, '\n');
    line.append(buf, static_cast<size_t>(lf - buf));
    if (lf != end) return line;
  }
}

}  // namespace quelto::sys
