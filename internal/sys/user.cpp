/*
 * Looks up users and groups in the system's account database and turns the C results into values
 * that own their strings. All three lookups follow one pattern: call with a buffer, enlarge it
 * when the answer does not fit, and give up at a fixed limit. A name without an entry becomes an
 * "unknown" error, while other failures keep their errno.
 */
#include "internal/sys/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace quelto::sys {

namespace {

// The reentrant lookups want a caller's buffer; grow it until the entry fits.
constexpr size_t kMaxBuffer = 1 << 20;

// sysconf gives -1 when there is no fixed limit; 1024 is then only a first guess that the callers
// double.
size_t initialBuffer(int name) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

}  // namespace

base::Expected<UserInfo> lookupUser(const std::string& name) {
  std::vector<char> buf(initialBuffer(_SC_GETPW_R_SIZE_MAX));
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // From 1024 bytes, ten doublings reach the limit of 1048576; an ERANGE at that size falls
    // through and is returned as an error.
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // ENOENT and ESRCH are ways of saying "no such entry", so they go on to the unknown user error
    // below.
    if (rc != 0 && rc != ENOENT && rc != ESRCH)
      return base::fail(base::Err::fromErrno("user: lookup username " + name, rc));
    if (found == nullptr) return base::fail(base::Err("user: unknown user " + name));
    UserInfo info;
    // The pointers in pw lead into buf, which ends with this call, so the strings are copied out.
    info.name = pw.pw_name;
    info.uid = pw.pw_uid;
    info.gid = pw.pw_gid;
    info.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    return info;
  }
}

base::Expected<GroupInfo> lookupGroup(const std::string& name) {
  std::vector<char> buf(initialBuffer(_SC_GETGR_R_SIZE_MAX));
  while (true) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH)
      return base::fail(base::Err::fromErrno("group: lookup groupname " + name, rc));
    if (found == nullptr) return base::fail(base::Err("group: unknown group " + name));
    return GroupInfo{gr.gr_name, gr.gr_gid};
  }
}

base::Expected<std::vector<gid_t>> userGroupIDs(const UserInfo& user) {
  std::vector<gid_t> groups(32);
  while (true) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // When the list does not fit, getgrouplist normally puts the needed count in n, and the resize
    // below uses it. If n did not grow, the size is doubled instead, so that the loop makes
    // progress, from 32 up to 65536 entries.
    if (static_cast<size_t>(n) <= groups.size()) {
      if (groups.size() >= 65536)
        return base::fail(base::Err("user: list groups for " + user.name + ": too many groups"));
      n = static_cast<int>(groups.size() * 2);
    }
    groups.resize(static_cast<size_t>(n));
  }
}

}  // namespace quelto::sys
