// The built binary's --plan in container mode, as root, in a sandbox of path
// overrides with a throwaway service user: it prepares as a run does, prints
// what the run would change, changes nothing, and its exit status tells
// whether the run would change something.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/paths.h"
#include "internal/setup/runlock.h"
#include "internal/setup/testing/file_tree.h"
#include "internal/setup/testing/held_child.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/secret_check.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kPassword[] = "correct horse battery";

class PlanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create("qpln");
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
  }

  std::string configDir() const { return root_.file("etc/quelto"); }
  std::string dataDir() const { return root_.file("var/lib/quelto"); }
  std::string envFile() const { return configDir() + "/quelto.env"; }

  std::map<std::string, std::string> baseEnv() const {
    return {{"QUELTO_CONFIG_DIR", configDir()},
            {"QUELTO_DATA_DIR", dataDir()},
            {"QUELTO_SHARE_DIR", root_.file("share")},
            {"QUELTO_LIB_DIR", root_.file("lib")},
            {"QUELTO_APACHE_TEMPLATES", root_.file("share/apache")},
            {"QUELTO_USER", user_->name()},
            {"QUELTO_GROUP", user_->group()},
            {"DOCKER_HOST", "unix://" + root_.file("no-docker.sock")},
            // Outside the tree the test compares before and after.
            {"QUELTO_SETUP_LOG_DIR", out_.file("log")}};
  }

  Outcome run(std::map<std::string, std::string> env, std::vector<std::string> args) const {
    Outcome o = runProgram(QUELTO_SETUP_BIN, args, environWith(env, kSetupVariables));
    expectNoSecretLeaks(o, CanarySecrets{}, {root_.path()}, user_->uid(), user_->gid(),
                        {kPassword, envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY")});
    return o;
  }

  // A container-mode installation made by the binary itself.
  void install() {
    auto env = baseEnv();
    env["QUELTO_SETUP_HOSTNAME"] = "quelto.example.org";
    env["QUELTO_SETUP_ADMIN_USERNAME"] = "admin";
    env["QUELTO_SETUP_ADMIN_PASSWORD"] = kPassword;
    Outcome o = run(env, {"--container", "--non-interactive"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  TempDir root_{"quelto-it-plan"};
  TempDir out_{"quelto-it-plan-out"};
  std::unique_ptr<SystemUser> user_;
};

TEST_F(PlanRun, ListsWhatARunWouldChangeAndChangesNothing) {
  install();
  const FileTree before = snapshotTree(root_.path());
  auto env = baseEnv();
  env["QUELTO_SETUP_HOSTNAME"] = "quelto.example.org";
  env["QUELTO_SETUP_ADMIN_USERNAME"] = "admin";
  env["QUELTO_SETUP_ADMIN_PASSWORD"] = kPassword;

  Outcome same = run(env, {"--container", "--plan", "--non-interactive"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  // Only detection's notices come before the closing line.
  EXPECT_THAT(same.out, MatchesRegex("([A-Z][^\n]*\\.\n)*No changes\\.\n"));
  EXPECT_EQ(same.err, "");

  env["QUELTO_SETUP_HOSTNAME"] = "maps.example.net";
  env["QUELTO_SETUP_ADMIN_PASSWORD"] = "another long password";
  Outcome renamed = run(env, {"--non-interactive", "--plan", "--container"});
  EXPECT_EQ(renamed.status, 3) << renamed.out << renamed.err;
  EXPECT_THAT(renamed.out, HasSubstr("  change QUELTO_PUBLIC_URL: https://quelto.example.org -> "
                                     "https://maps.example.net\n"));
  EXPECT_THAT(renamed.out, Not(HasSubstr("another long password")));
  EXPECT_THAT(renamed.out, Not(HasSubstr("Apache")));
  EXPECT_EQ(treeChanges(before, snapshotTree(root_.path())), std::vector<std::string>{});

  // A run in progress: the plan does not wait for it, and says why it stops.
  Environment lockEnv{{"QUELTO_CONFIG_DIR", configDir()}};
  const Paths paths = DefaultPaths(lockEnv);
  std::shared_ptr<RunLock> held;
  HeldInChild run_([&] {
    auto lock = acquireRunLock(paths);
    if (lock) held = *lock;
    return bool(lock);
  });
  ASSERT_TRUE(run_.held());
  Outcome busy = run(env, {"--container", "--plan", "--non-interactive"});
  EXPECT_EQ(busy.status, 1) << busy.out;
  EXPECT_THAT(busy.err, HasSubstr(std::to_string(run_.pid())));
  EXPECT_EQ(treeChanges(before, snapshotTree(root_.path())), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelto::setup::testing
