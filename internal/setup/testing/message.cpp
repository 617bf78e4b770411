/*
 * Uses non-fatal expectations, so a mismatch is reported and the test goes on; a lone "*" accepts
 * every message.
 */
#include "internal/setup/testing/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelto::setup::testing {

void expectMessage(const std::string& message, const std::string& want) {
  if (want.ends_with('*')) {
    EXPECT_THAT(message, ::testing::StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(message, want);
  }
}

}  // namespace quelto::setup::testing
