#include "internal/setup/runlock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/held_child.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelto-runlock-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    paths_ = testing::sandboxPaths(root_);
    lockDir_ = root_ + "/run/quelto-setup";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  std::string lockDir_;
  Paths paths_;
};

TEST_F(RunLockTest, ASecondRunStopsAtOnceNamingTheHolder) {
  // The child's lock lives here until the child exits.
  std::optional<base::Expected<std::shared_ptr<RunLock>>> lock;
  testing::HeldInChild holder([&] { return bool(lock.emplace(acquireRunLock(paths_, lockDir_))); });
  ASSERT_TRUE(holder.held());
  const pid_t child = holder.pid();

  auto second = acquireRunLock(paths_, lockDir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Another quelto-setup run (PID " + std::to_string(child) +
                ") is configuring this installation; wait for it to finish, then run "
                "quelto-setup again");
  EXPECT_FALSE(fs::exists(sys::dirName(paths_.ConfigDir))) << "the loser creates nothing";

  holder.release();
  // The holder is gone: the lock is free again, however it ended (killed, it
  // left its file, which the next run uses).
  const std::string file = lockDir_ + "/" + *runLockName(paths_);
  EXPECT_TRUE(fs::exists(file));
  {
    auto third = acquireRunLock(paths_, lockDir_);
    ASSERT_TRUE(third) << third.error().message();
  }
  EXPECT_FALSE(fs::exists(file)) << "a finished run removes its lock file";
}

// A run that opened the lock file just before the holder removed it and let
// go must not run beside one that creates the file anew.
TEST_F(RunLockTest, ALockOnARemovedFileDoesNotCount) {
  auto first = acquireRunLock(paths_, lockDir_);
  ASSERT_TRUE(first) << first.error().message();
  const std::string file = lockDir_ + "/" + *runLockName(paths_);
  sys::Fd stale(::open(file.c_str(), O_RDWR | O_CLOEXEC));  // the late opener's view
  ASSERT_TRUE(stale);
  first->reset();  // removes the file, then unlocks
  ASSERT_EQ(::flock(stale.get(), LOCK_EX | LOCK_NB), 0) << "the removed inode is free";
  auto second = acquireRunLock(paths_, lockDir_);
  ASSERT_TRUE(second) << "a lock on a removed file does not count";
  auto third = acquireRunLock(paths_, lockDir_);
  EXPECT_FALSE(third) << "the new file is held";
}

// The lock directory is root's alone and the lock file a plain file in it.
TEST_F(RunLockTest, TheLockFileIsRootsAlone) {
  fs::create_directories(root_ + "/run");
  ASSERT_EQ(::mkdir(lockDir_.c_str(), 0755), 0);  // too wide: narrowed
  {
    auto lock = acquireRunLock(paths_, lockDir_);
    ASSERT_TRUE(lock) << lock.error().message();
    auto name = runLockName(paths_);
    ASSERT_TRUE(name);
    EXPECT_THAT(*name, ::testing::MatchesRegex("config-[0-9a-f]{64}\\.lock"));
    auto dir = sys::lstatPath(lockDir_);
    auto file = sys::lstatPath(lockDir_ + "/" + *name);
    ASSERT_TRUE(dir && file);
    EXPECT_EQ(dir->mode & 07777, 0700u);
    EXPECT_TRUE(file->isRegular);
    EXPECT_EQ(file->mode & 07777, 0600u);
    EXPECT_EQ(file->uid, 0u);
  }

  // A link standing at the lock directory's name or at the lock file's is
  // never followed.
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(lockDir_);
  fs::create_directory_symlink(elsewhere, lockDir_);
  EXPECT_FALSE(acquireRunLock(paths_, lockDir_));
  fs::remove(lockDir_);
  ASSERT_EQ(::mkdir(lockDir_.c_str(), 0700), 0);
  fs::create_symlink(elsewhere + "/target", lockDir_ + "/" + *runLockName(paths_));
  EXPECT_FALSE(acquireRunLock(paths_, lockDir_));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was created through the link";
}

TEST_F(RunLockTest, OneNamePerConfigurationDirectory) {
  auto name = [&](const std::string& dir) {
    Paths p = paths_;
    p.ConfigDir = dir;
    auto n = runLockName(p);
    EXPECT_TRUE(n);
    return n ? *n : std::string();
  };
  EXPECT_EQ(name("/etc/quelto"), name("/etc//quelto/"));
  EXPECT_EQ(name("/etc/quelto"), name("/etc/./quelto"));
  EXPECT_NE(name("/etc/quelto"), name("/etc/quelto2"));
  EXPECT_NE(name("/srv/a-b/etc"), name("/srv/a/b/etc"));
}

// Two installations whose configuration directories share a parent run at
// the same time.
TEST_F(RunLockTest, SeparateInstallationsDoNotBlockEachOther) {
  Paths other = paths_;
  other.ConfigDir = root_ + "/etc/other";
  auto first = acquireRunLock(paths_, lockDir_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = acquireRunLock(other, lockDir_);
  ASSERT_TRUE(second) << second.error().message();
  // The same installation is still one run at a time.
  EXPECT_FALSE(acquireRunLock(paths_, lockDir_));
}

// A local user may open and lock any directory it can read, the one above
// the configuration directory included; none of that reaches the run lock,
// and the user cannot open the lock file itself.
TEST_F(RunLockTest, AnotherUserCannotBlockTheRun) {
  ASSERT_EQ(::geteuid(), 0) << "this test runs as root";
  auto user = testing::SystemUser::create("qlock");
  ASSERT_TRUE(user) << user.error().message();
  fs::create_directories(sys::dirName(paths_.ConfigDir));
  ASSERT_EQ(::chmod(sys::dirName(paths_.ConfigDir).c_str(), 0755), 0);
  // A run holds the lock (its file exists) while the user tries.
  std::optional<base::Expected<std::shared_ptr<RunLock>>> made(acquireRunLock(paths_, lockDir_));
  ASSERT_TRUE(*made) << made->error().message();
  const std::string lockFile = lockDir_ + "/" + *runLockName(paths_);
  ASSERT_TRUE(fs::exists(lockFile));
  const uid_t uid = (*user)->uid();
  const gid_t gid = (*user)->gid();
  std::vector<std::unique_ptr<testing::HeldInChild>> holders;
  for (const std::string& target :
       {sys::dirName(paths_.ConfigDir), std::string("/etc"), lockDir_, lockFile}) {
    holders.push_back(std::make_unique<testing::HeldInChild>([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }));
  }
  EXPECT_TRUE(holders[0]->held()) << "the old lock target is open to every user";
  EXPECT_TRUE(holders[1]->held()) << "/etc is open to every user";
  EXPECT_FALSE(holders[2]->held()) << "the user opened the lock directory";
  EXPECT_FALSE(holders[3]->held()) << "the user opened the lock file";
  made.reset();
  auto lock = acquireRunLock(paths_, lockDir_);
  EXPECT_TRUE(lock) << lock.error().message();
  // A later child holds the release pipes of the earlier ones: last first.
  for (auto it = holders.rbegin(); it != holders.rend(); ++it)
    (*it)->release();
}

TEST_F(RunLockTest, KeptCopyWithoutTheEnvFileStopsTheRun) {
  struct Case {
    std::string name;
    bool env, kept;
    bool stops;
  };
  const Case cases[] = {
      {"neither", false, false, false},
      {"env file only", true, false, false},
      {"both: the env file is in place", true, true, false},
      {"kept copy only", false, true, true},
  };
  const std::string kept = paths_.EnvFile() + ".quelto-setup.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.ConfigDir);
    fs::create_directories(paths_.ConfigDir);
    if (c.env) std::ofstream(paths_.EnvFile()) << "QUELTO_SECRET_KEY=a\n";
    if (c.kept) std::ofstream(kept) << "QUELTO_SECRET_KEY=the only copy\n";
    auto st = checkKeptEnvCopy(paths_);
    EXPECT_EQ(!st.has_value(), c.stops);
    if (c.stops) {
      EXPECT_EQ(st.error().message(),
                "Quelto configuration invalid: " + paths_.EnvFile() + " is missing, but " + kept +
                    " holds the settings an earlier run kept (it may hold the only copy of "
                    "QUELTO_SECRET_KEY); check it and move it into place (mv " +
                    kept + " " + paths_.EnvFile() + "), then run quelto-setup again");
    }
    if (c.kept) {
      std::ifstream in(kept);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                "QUELTO_SECRET_KEY=the only copy\n");
    }
  }
}

}  // namespace
}  // namespace quelto::setup
