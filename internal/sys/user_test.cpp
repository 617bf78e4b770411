/*
 * Checks the lookups against the machine's real account database. Root serves as the entry known
 * to exist, with user and group id 0, and made-up names give the exact error texts. The group list
 * test creates its own user and group first, then passes the result of lookupUser on to
 * userGroupIDs.
 */
#include "internal/sys/user.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/setup/testing/system_user.h"

namespace quelto::sys {
namespace {

TEST(LookupUser, KnownAndUnknown) {
  auto root = lookupUser("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);

  auto none = lookupUser("quelto-no-such-user");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "user: unknown user quelto-no-such-user");
}

TEST(LookupGroup, KnownAndUnknown) {
  auto root = lookupGroup("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->gid, 0u);
  auto none = lookupGroup("quelto-no-such-group");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "group: unknown group quelto-no-such-group");
}

TEST(UserGroupIDs, PrimaryAndSupplementary) {
  auto group = setup::testing::SystemGroup::create("qsup");
  ASSERT_TRUE(group) << group.error().message();
  auto user = setup::testing::SystemUser::create("qmem");
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE((*user)->addToGroup((*group)->name()));

  auto info = lookupUser((*user)->name());
  ASSERT_TRUE(info);
  auto ids = userGroupIDs(*info);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_NE(std::find(ids->begin(), ids->end(), (*user)->gid()), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), (*group)->gid()), ids->end());
  // The list is filled into a vector of 32 zeros and then cut to the real count. Zeros left behind
  // would look like membership in root's group, so id 0 must be absent.
  EXPECT_EQ(std::find(ids->begin(), ids->end(), 0u), ids->end());
}

}  // namespace
}  // namespace quelto::sys
