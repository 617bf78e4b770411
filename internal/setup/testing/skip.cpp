#include "internal/setup/testing/skip.h"

#include <cstdlib>

#include "internal/base/text.h"

namespace quelto::setup::testing {

bool underCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = base::toLower(base::trimSpace(ci));
  return !value.empty() && value != "0" && value != "false";
}

::testing::TestPartResult::Type skipResult() {
  return underCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

std::string skipHeader() {
  if (!underCI()) return "";
  std::string name = "this test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name = std::string(info->test_suite_name()) + "." + info->name();
  return name + " would skip, and under CI (CI=true) no test may skip; the reason:";
}

}  // namespace quelto::setup::testing
