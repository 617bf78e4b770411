// Throwaway system accounts for tests that run as root: created with
// groupadd/useradd, removed again when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::setup::testing {

// A system group with a unique name, deleted in the destructor.
class SystemGroup {
 public:
  static base::Expected<std::unique_ptr<SystemGroup>> create(std::string_view prefix);
  ~SystemGroup();
  SystemGroup(const SystemGroup&) = delete;
  SystemGroup& operator=(const SystemGroup&) = delete;

  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  SystemGroup(std::string name, gid_t gid) : name_(std::move(name)), gid_(gid) {}
  std::string name_;
  gid_t gid_;
};

// A system user without home directory or login shell, with a unique name
// built from the prefix, deleted (with its own group) in the destructor.
class SystemUser {
 public:
  // The user and a primary group of the same name, as useradd makes by default.
  static base::Expected<std::unique_ptr<SystemUser>> create(std::string_view prefix);
  // The user with primaryGroup (an existing group) and no group named like
  // it, for the paths that fall back to a group named like the user.
  static base::Expected<std::unique_ptr<SystemUser>> createWithoutOwnGroup(
      std::string_view prefix, const std::string& primaryGroup = "nogroup");
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  const std::string& name() const { return name_; }
  // The primary group's name: the user's own, or the one given.
  const std::string& group() const { return group_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Adds the user to a supplementary group (usermod -aG).
  base::Status addToGroup(const std::string& group);

 private:
  SystemUser() = default;
  std::string name_;
  std::string group_;
  bool ownGroup_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A copy of a program that every account can reach, for tests that run it as
// another user: the build tree may sit in a directory only root can enter (a
// checkout under /root is 0700). The copy keeps the program's name and lives
// in a directory of its own under /tmp (mode 0755), removed with the object.
class ReachableCopy {
 public:
  static base::Expected<std::unique_ptr<ReachableCopy>> create(const std::string& program);
  ~ReachableCopy();
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  ReachableCopy() = default;
  std::string dir_;
  std::string path_;
};

// A name that no account on this host has yet: prefix, this process's id and
// a counter, at most 31 characters.
std::string uniqueAccountName(std::string_view prefix);

}  // namespace quelto::setup::testing
