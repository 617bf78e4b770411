#include "internal/setup/testing/system_user.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "internal/base/errorf.h"
#include "internal/sys/process.h"
#include "internal/sys/user.h"

namespace quelto::setup::testing {

namespace {

// The account tools live in /usr/sbin; a test may have narrowed PATH to its
// shims, so they are called by their full path when it exists.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

base::Status runTool(const std::string& name, const std::vector<std::string>& args) {
  sys::RunResult r = sys::run(sys::Context::background(), tool(name), args);
  if (!r.ok()) return base::fail(base::errorf("{}: {} ({})", name, *r.err, r.output));
  return {};
}

}  // namespace

std::string uniqueAccountName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string suffix = fmt::format("-{}-{}", ::getpid(), counter++);
  std::string base(prefix.substr(0, 31 - std::min<size_t>(31, suffix.size())));
  return base + suffix;
}

base::Expected<std::unique_ptr<SystemGroup>> SystemGroup::create(std::string_view prefix) {
  std::string name = uniqueAccountName(prefix);
  QUELTO_TRY(runTool("groupadd", {"--system", name}));
  const auto g = QUELTO_TRY(sys::lookupGroup(name));
  return std::unique_ptr<SystemGroup>(new SystemGroup(name, g.gid));
}

SystemGroup::~SystemGroup() {
  static_cast<void>(runTool("groupdel", {name_}));
}

base::Expected<std::unique_ptr<SystemUser>> SystemUser::create(std::string_view prefix) {
  std::unique_ptr<SystemUser> user(new SystemUser());
  user->name_ = uniqueAccountName(prefix);
  user->group_ = user->name_;
  QUELTO_TRY(runTool("groupadd", {"--system", user->name_}));
  user->ownGroup_ = true;  // from here on the destructor cleans up
  QUELTO_TRY(
      runTool("useradd", {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                          "/usr/sbin/nologin", "--gid", user->name_, user->name_}));
  const auto u = QUELTO_TRY(sys::lookupUser(user->name_));
  user->uid_ = u.uid;
  user->gid_ = u.gid;
  return user;
}

base::Expected<std::unique_ptr<SystemUser>> SystemUser::createWithoutOwnGroup(
    std::string_view prefix, const std::string& primaryGroup) {
  std::unique_ptr<SystemUser> user(new SystemUser());
  user->name_ = uniqueAccountName(prefix);
  user->group_ = primaryGroup;
  QUELTO_TRY(runTool("useradd",
                     {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                      "/usr/sbin/nologin", "--no-user-group", "--gid", primaryGroup, user->name_}));
  const auto u = QUELTO_TRY(sys::lookupUser(user->name_));
  user->uid_ = u.uid;
  user->gid_ = u.gid;
  return user;
}

SystemUser::~SystemUser() {
  if (sys::lookupUser(name_)) static_cast<void>(runTool("userdel", {name_}));
  // userdel takes the user's own group along only when nobody else is in it.
  if (ownGroup_ && sys::lookupGroup(name_)) static_cast<void>(runTool("groupdel", {name_}));
}

base::Expected<std::unique_ptr<ReachableCopy>> ReachableCopy::create(const std::string& program) {
  std::unique_ptr<ReachableCopy> copy(new ReachableCopy());
  // Not $TMPDIR: it may be a private directory too.
  std::string pattern = "/tmp/quelto-reach.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::fail(base::errorf("mkdtemp {}: {}", pattern, std::strerror(errno)));
  copy->dir_ = pattern;  // from here on the destructor cleans up
  if (::chmod(copy->dir_.c_str(), 0755) != 0)
    return base::fail(base::errorf("chmod {}: {}", copy->dir_, std::strerror(errno)));
  copy->path_ = copy->dir_ + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy->path_, ec);
  if (ec) return base::fail(base::errorf("copy {}: {}", program, ec.message()));
  if (::chmod(copy->path_.c_str(), 0755) != 0)
    return base::fail(base::errorf("chmod {}: {}", copy->path_, std::strerror(errno)));
  return copy;
}

ReachableCopy::~ReachableCopy() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

base::Status SystemUser::addToGroup(const std::string& group) {
  return runTool("usermod", {"-aG", group, name_});
}

}  // namespace quelto::setup::testing
