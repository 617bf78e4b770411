#include "internal/setup/testing/skip.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"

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

}  // namespace
}  // namespace quelto::setup::testing
