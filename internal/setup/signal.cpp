#include "internal/setup/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace quelto::setup {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signals are blocked in the calling thread and read from a signalfd by a
// watcher thread, so nothing runs in signal-handler context. Children started
// meanwhile get a clean mask from the process runner.
struct Watch {
  sigset_t previousMask{};
  int sigFd = -1;
  int stopFd = -1;
  std::thread thread;

  ~Watch() {
    if (sigFd >= 0) ::close(sigFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

}  // namespace

std::pair<sys::Context, std::function<void()>> NewApplyContext() {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  auto watch = std::make_shared<Watch>();
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &watch->previousMask);
  watch->sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  watch->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (watch->sigFd >= 0 && watch->stopFd >= 0) {
    watch->thread = std::thread([w = watch.get(), cancel = cancel] {
      struct pollfd fds[2] = {{w->sigFd, POLLIN, 0}, {w->stopFd, POLLIN, 0}};
      while (true) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          signalfd_siginfo info{};
          if (::read(w->sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel();
        }
      }
    });
  }
  std::function<void()> stop = [watch, cancel = cancel] {
    if (watch->thread.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(watch->stopFd, &one, sizeof one);
      watch->thread.join();
    }
    // A signal that arrived after the first is still pending: consume it, so
    // that unblocking does not end the process after the run has finished.
    const sigset_t watched = watchedSignals();
    const struct timespec zero {};
    while (sigtimedwait(&watched, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &watch->previousMask, nullptr);
    cancel();
  };
  return {ctx, stop};
}

}  // namespace quelto::setup
