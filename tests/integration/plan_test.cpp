// The built binary's --plan in container mode, as root, in a sandbox of path
// overrides with a throwaway service user: it prepares as a run does, prints
// what the run would change, changes nothing, and its exit status tells
// whether the run would change something.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/paths.h"
#include "internal/setup/runlock.h"
#include "internal/setup/testing/container_sandbox.h"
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

class PlanRun : public ContainerSandbox {
 protected:
  PlanRun() : ContainerSandbox("qpln", "quelto-it-plan") {}

  TempDir out_{"quelto-it-plan-out"};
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
