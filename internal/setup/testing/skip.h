// Skipping a test that cannot find what it needs, except under CI.
//
// A test that needs a real part of the machine (Docker Engine, Apache,
// Certbot, pebble, strace, root) skips with its reason when the part is not
// there. Under CI that would let a run pass without testing anything, so
// there the same skip is a fatal failure naming the test and the reason.
//
//   if (!haveStrace()) QUELTO_SKIP() << "strace is not installed";
//
// It is used as GTEST_SKIP() is: in a test body, SetUp() or a helper
// returning void, and it returns from there.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace quelto::setup::testing {

// Whether the environment variable CI says this is a CI run: set, and neither
// empty nor "0" nor "false" (in any case).
bool underCI();

// What QUELTO_SKIP() reports: a skip, or under CI a fatal failure.
::testing::TestPartResult::Type skipResult();
// The text before the reason: empty for a skip; under CI, the test's name and
// that it must not skip.
std::string skipHeader();

}  // namespace quelto::setup::testing

// GTEST_SKIP() with the result type chosen at run time (gtest's own form of
// its SKIP and FAIL macros).
#define QUELTO_SKIP()                                                                          \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::quelto::setup::testing::skipHeader().c_str(), \
                           ::quelto::setup::testing::skipResult())
