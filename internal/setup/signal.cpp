#include "internal/setup/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/sys/fd.h"

namespace quelto::setup {

namespace {

constexpr int kStopCheckMs = 200;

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
  // Members go in reverse order: the signalfd is closed first.
  sys::Fd stopFd;
  sys::Fd sigFd;
  // Set by stop(); the watcher also looks at it between short waits, so it
  // ends even when the wake-up write fails.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace

base::Expected<std::pair<sys::Context, std::function<void()>>> NewApplyContext() {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  auto watch = std::make_shared<Watch>();
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &watch->previousMask);
  // Blocked signals without a watcher would make Ctrl-C do nothing at all:
  // the run fails instead, with the default handling back in place.
  auto failed = [&](std::string_view what, int errnum) {
    pthread_sigmask(SIG_SETMASK, &watch->previousMask, nullptr);
    return base::fail(
        base::Err::fromErrno(fmt::format("watch for SIGINT and SIGTERM: {}", what), errnum));
  };
  watch->sigFd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!watch->sigFd) return failed("signalfd", errno);
  watch->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!watch->stopFd) return failed("eventfd", errno);
  try {
    watch->thread = std::thread([w = watch.get(), cancel = cancel] {
      struct pollfd fds[2] = {{w->sigFd.get(), POLLIN, 0}, {w->stopFd.get(), POLLIN, 0}};
      while (!w->stopping.load()) {
        if (::poll(fds, 2, kStopCheckMs) < 0) {
          if (errno == EINTR) continue;
          // The watch cannot go on: the run ends as if interrupted rather
          // than go on deaf to Ctrl-C.
          cancel();
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          signalfd_siginfo info{};
          if (::read(w->sigFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            cancel();
        }
      }
    });
  } catch (const std::system_error& e) {
    return failed("start the watcher thread", e.code().value());
  }
  std::function<void()> stop = [watch, cancel = cancel] {
    if (watch->thread.joinable()) {
      watch->stopping.store(true);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(watch->stopFd.get(), &one, sizeof one);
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
  return std::pair<sys::Context, std::function<void()>>{ctx, stop};
}

}  // namespace quelto::setup
