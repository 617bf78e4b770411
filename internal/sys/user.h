// User and group lookups by name, and the groups a user belongs to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/err.h"

namespace quelto::sys {

struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
};

struct GroupInfo {
  std::string name;
  gid_t gid = 0;
};

// "user: unknown user NAME" when there is none; a failed lookup carries its errno.
base::Expected<UserInfo> lookupUser(const std::string& name);
// "group: unknown group NAME" when there is none.
base::Expected<GroupInfo> lookupGroup(const std::string& name);
// The primary group and every supplementary group of the user.
base::Expected<std::vector<gid_t>> userGroupIDs(const UserInfo& user);

}  // namespace quelto::sys
