// Cancellation context: a cancel flag, an optional deadline and a parent link,
// with a descriptor that poll() can wait on together with a child's output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/err.h"

namespace quelto::sys {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The empty background context: never done, no deadline.
  static Context background();

  // Done once cancelled, once its deadline passed, or once its parent is done.
  bool done() const;
  // Absent while not done; otherwise base::Err::canceled() or
  // base::Err::deadlineExceeded() (the reason of whichever ended it first).
  std::optional<base::Err> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // A descriptor that becomes readable when the context is cancelled (it does
  // not fire by itself when a deadline passes: waiters also bound their wait
  // by deadline()). -1 for the background context.
  int fd() const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> withDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (and its descendants).
// Cancelling twice changes nothing; the function may be called from another
// thread (the signal watcher does).
std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d or until ctx is done; returns false when ctx ended the sleep.
bool sleepFor(const Context& ctx, Clock::duration d);

// The pause after the attempt-th look (from 0) of a wait that polls for an
// event: 10 ms, doubling, at most 250 ms, so an event that comes at once is
// seen at once and a slow one costs a few looks a second.
std::chrono::milliseconds pollPause(int attempt);

}  // namespace quelto::sys
