#include "internal/sys/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/sys/fd.h"

namespace quelto::sys {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline, min with parent's
  mutable std::mutex mu;
  std::optional<base::Err> err;
  std::vector<std::weak_ptr<State>> children;
  Fd efd;  // readable once cancelled

  void cancel(const base::Err& reason) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = reason;
      kids.swap(children);
      if (efd) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(efd.get(), &one, sizeof one);
      }
    }
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel(reason);
  }

  std::optional<base::Err> currentErr() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      cancel(base::Err::deadlineExceeded());
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    if (parent) {
      if (auto perr = parent->currentErr()) {
        cancel(*perr);
        std::lock_guard<std::mutex> lock(mu);
        return err;
      }
    }
    return std::nullopt;
  }
};

Context Context::background() {
  return Context(nullptr);
}

bool Context::done() const {
  return err().has_value();
}

std::optional<base::Err> Context::err() const {
  if (!state_) return std::nullopt;
  return state_->currentErr();
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

int Context::fd() const {
  return state_ ? state_->efd.get() : -1;
}

namespace {

std::pair<Context, CancelFunc> makeChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline,
                                         Context (*wrap)(std::shared_ptr<Context::State>)) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent;
  state->efd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (parent && parent->deadline) {
    state->deadline = deadline ? std::min(*deadline, *parent->deadline) : *parent->deadline;
  } else {
    state->deadline = deadline;
  }
  if (parent) {
    std::optional<base::Err> parentErr;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      parentErr = parent->err;
      if (!parentErr) {
        // A long-lived parent (the apply context) sees many short-lived
        // children; drop the links of those already gone.
        std::erase_if(parent->children,
                      [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
        parent->children.push_back(state);
      }
    }
    if (parentErr) state->cancel(*parentErr);
  }
  std::weak_ptr<Context::State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(base::Err::canceled());
  };
  return {wrap(std::move(state)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return makeChild(parent.state_, std::nullopt,
                   [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent.state_, deadline,
                   [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool sleepFor(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  while (true) {
    if (ctx.done()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto end = until;
    if (auto dl = ctx.deadline()) end = std::min(end, *dl);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    struct pollfd pfd {
      ctx.fd(), POLLIN, 0
    };
    ::poll(ctx.fd() >= 0 ? &pfd : nullptr, ctx.fd() >= 0 ? 1 : 0, static_cast<int>(wait));
  }
}

std::chrono::milliseconds pollPause(int attempt) {
  constexpr std::chrono::milliseconds kFirst{10};
  constexpr std::chrono::milliseconds kLongest{250};
  std::chrono::milliseconds pause = kFirst;
  for (int i = 0; i < attempt && pause < kLongest; ++i)
    pause *= 2;
  return std::min(pause, kLongest);
}

}  // namespace quelto::sys
