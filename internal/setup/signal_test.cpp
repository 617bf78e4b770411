#include "internal/setup/signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

bool waitDone(const sys::Context& ctx) {
  for (int i = 0; i < 500 && !ctx.done(); ++i)
    sys::sleepFor(sys::Context::background(), std::chrono::milliseconds(10));
  return ctx.done();
}

class ApplyContextSignal : public ::testing::TestWithParam<int> {};

TEST_P(ApplyContextSignal, CancelsTheContext) {
  auto started = NewApplyContext();
  ASSERT_TRUE(started) << started.error().message();
  auto [ctx, stop] = *started;
  EXPECT_FALSE(ctx.done());
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(waitDone(ctx));
  EXPECT_TRUE(ctx.err()->isCanceled());
  // A second signal changes nothing and does not end the process.
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  stop();
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplyContextSignal, ::testing::Values(SIGINT, SIGTERM));

// After stop the default handling is back: the signal ends the process.
TEST(ApplyContext, StopRestoresDefaultHandling) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto started = NewApplyContext();
    if (!started) ::_exit(3);
    started->second();
    ::kill(::getpid(), SIGTERM);
    ::pause();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace quelto::setup
