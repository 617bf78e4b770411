#include "internal/setup/testing/skip.h"

#include <limits.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"
#include "internal/sys/context.h"
#include "internal/sys/process.h"

namespace quelto::setup::testing {
namespace {

void skipForAMissingPart() {
  QUELTO_SKIP() << "dockerd is not installed";
}

// What a test that skips reports, by the value of CI.
TEST(QueltoSkip, SkipsOutsideCIAndFailsUnderIt) {
  struct Case {
    std::optional<std::string> ci;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},    {"0", false}, {"false", false}, {" FALSE ", false},
      {"true", true},        {"TRUE", true}, {"1", true},  {"yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci.value_or("(unset)"));
    ScopedEnv ci("CI", c.ci);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      skipForAMissingPart();
    }
    ASSERT_EQ(results.size(), 1);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    if (c.fails) {
      EXPECT_TRUE(r.fatally_failed());
      // (SCOPED_TRACE adds its lines after the message.)
      EXPECT_THAT(
          std::string(r.message()),
          ::testing::StartsWith(
              "QueltoSkip.SkipsOutsideCIAndFailsUnderIt would skip, and under CI (CI=true) no "
              "test may skip; the reason:\ndockerd is not installed"));
    } else {
      EXPECT_TRUE(r.skipped());
      EXPECT_THAT(std::string(r.message()), ::testing::StartsWith("dockerd is not installed"));
    }
  }
}

// Not registered (CMakeLists.txt): the test below runs it in a child, as
// ctest runs a test that looks for a real program on PATH.
TEST(QueltoSkipChild, NeedsPebble) {
  if (!sys::lookPath("pebble")) QUELTO_SKIP() << "pebble is not installed (package pebble)";
}

// A whole test run whose part is missing: under CI the run fails and names
// the test and what was missing; outside CI the test is a skip and the run
// passes. The child's PATH is an empty directory, so pebble is missing
// whether or not the machine has it.
TEST(QueltoSkip, ARunWithoutItsPartFailsUnderCINamingTheTest) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  TempDir empty("quelto-skip-path");
  struct Case {
    std::optional<std::string> ci;
    bool fails;
  };
  for (const Case& c : {Case{"true", true}, Case{std::nullopt, false}, Case{"false", false}}) {
    SCOPED_TRACE(c.ci.value_or("(unset)"));
    std::vector<std::string> args = {"-i", "PATH=" + empty.path()};
    if (c.ci) args.push_back("CI=" + *c.ci);
    args.insert(args.end(), {self, "--gtest_filter=QueltoSkipChild.NeedsPebble"});
    sys::RunResult r = sys::run(sys::Context::background(), "/usr/bin/env", args);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r.output;
      EXPECT_EQ(r.err->message(), "exit status 1");
      EXPECT_THAT(r.output, ::testing::HasSubstr(
                                "QueltoSkipChild.NeedsPebble would skip, and under CI (CI=true) "
                                "no test may skip; the reason:\npebble is not installed"));
      EXPECT_THAT(r.output, ::testing::HasSubstr("[  FAILED  ] QueltoSkipChild.NeedsPebble"));
    } else {
      EXPECT_TRUE(r.ok()) << r.output;
      EXPECT_THAT(r.output, ::testing::HasSubstr("[  SKIPPED ] QueltoSkipChild.NeedsPebble"));
      EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("FAILED")));
    }
  }
}

}  // namespace
}  // namespace quelto::setup::testing
