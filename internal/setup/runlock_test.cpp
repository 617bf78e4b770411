#include "internal/setup/runlock.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/held_child.h"
#include "internal/setup/testing/sandbox_paths.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelto-runlock-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    paths_ = testing::sandboxPaths(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  Paths paths_;
};

TEST_F(RunLockTest, ASecondRunStopsAtOnceNamingTheHolder) {
  // The child's lock lives here until the child exits.
  std::optional<base::Expected<std::shared_ptr<RunLock>>> lock;
  testing::HeldInChild holder([&] { return bool(lock.emplace(acquireRunLock(paths_))); });
  ASSERT_TRUE(holder.held());
  const pid_t child = holder.pid();

  auto second = acquireRunLock(paths_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Another quelto-setup run (PID " + std::to_string(child) +
                ") is configuring this installation; wait for it to finish, then run "
                "quelto-setup again");
  EXPECT_FALSE(fs::exists(paths_.ConfigDir)) << "the loser creates nothing";

  holder.release();
  // The holder is gone: the lock is free again, however it ended.
  auto third = acquireRunLock(paths_);
  ASSERT_TRUE(third) << third.error().message();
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
