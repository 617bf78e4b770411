/*
 * Checks that causes, error numbers, kinds and labels stay reachable after an Err is wrapped,
 * through errorf or the constructor that takes a cause.
 */
#include "internal/base/err.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/errorf.h"

namespace quelto::base {
namespace {

TEST(Err, ErrorfKeepsTheErrArgumentAsCause) {
  Err inner = Err::fromErrno("open /x", ENOENT);
  Err outer = errorf("write {}: {}", "/etc/quelto/quelto.env", inner);
  EXPECT_EQ(outer.message(), "write /etc/quelto/quelto.env: open /x: No such file or directory");
  ASSERT_TRUE(outer.cause());
  // Equality compares messages, so this shows the cause's text; isNotExist below shows that its
  // errnum came along.
  EXPECT_EQ(*outer.cause(), inner);
  EXPECT_TRUE(outer.isNotExist());
  EXPECT_FALSE(errorf("plain {}", 1).cause());
}

TEST(Err, ChainQueries) {
  Err canceled = errorf("signal: killed: {}", Err::canceled());
  EXPECT_TRUE(canceled.isCanceled());
  EXPECT_FALSE(canceled.isDeadlineExceeded());
  Err late = Err("signal: killed", Err::deadlineExceeded());
  EXPECT_TRUE(late.isDeadlineExceeded());
  EXPECT_FALSE(late.isCanceled());
  EXPECT_FALSE(Err::withErrno("denied", EACCES).isNotExist());
}

TEST(Err, LabelledNodeTrimsItsCause) {
  Err e = Err::labelled("Docker unavailable", Err("  daemon down\n"));
  EXPECT_EQ(e.message(), "Docker unavailable: daemon down");
  EXPECT_EQ(e.component(), "Docker unavailable");
  EXPECT_EQ(Err::labelled("Setup canceled", std::nullopt).message(), "Setup canceled");
  // The outer node has no label of its own, so component() must go one step down to find it.
  Err wrapped = errorf("context: {}", e);
  EXPECT_EQ(wrapped.component(), "Docker unavailable");
}

}  // namespace
}  // namespace quelto::base
