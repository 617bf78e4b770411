// The built binary's --check in container mode, as root, in a sandbox of path
// overrides with a throwaway service user: it changes nothing, never touches
// the run lock, and its exit status and JSON follow the checks.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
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

class CheckRun : public ContainerSandbox {
 protected:
  CheckRun() : ContainerSandbox("qchk", "quelto-it-check") {}

  TempDir out_{"quelto-it-check-out"};
};

TEST_F(CheckRun, ReportsAndChangesNothingWhileARunHoldsTheLock) {
  install();
  const std::string key = envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY");
  ASSERT_FALSE(key.empty());

  // A run in progress holds the lock; the check neither waits for it nor
  // takes it.
  Environment lockEnv{{"QUELTO_CONFIG_DIR", configDir()}};
  const Paths paths = DefaultPaths(lockEnv);
  std::shared_ptr<RunLock> held;
  HeldInChild run_([&] {
    auto lock = acquireRunLock(paths);
    if (lock) held = *lock;
    return bool(lock);
  });
  ASSERT_TRUE(run_.held());

  const FileTree before = snapshotTree(root_.path());
  auto env = baseEnv();
  const std::string json = out_.file("check.json");
  env["QUELTO_SETUP_RESULT_FILE"] = json;
  for (const auto& args :
       {std::vector<std::string>{"--check", "--container"}, {"--non-interactive", "--check"}}) {
    SCOPED_TRACE(args.front());
    auto e = env;
    if (args.front() == "--non-interactive") e["QUELTO_SETUP_CONTAINER"] = "1";
    Outcome o = run(e, args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    const std::string owner = user_->name() + ":" + user_->group();
    EXPECT_THAT(o.out, MatchesRegex("ok       quelto\\.env: parses, " + owner +
                                    " 0640\n"
                                    "ok       secret key: QUELTO_SECRET_KEY is valid\n"
                                    "warning  database: .*quelto\\.db not found; the application "
                                    "creates the bootstrap administrator at its first start\n"
                                    "(ok|warning)  +data directory: [0-9.]+ GiB free of [0-9.]+ "
                                    "GiB in .*\n"
                                    "4 checks: [0-9] ok, [0-9] warnings?, 0 failed\n"));
    EXPECT_THAT(readOrEmpty(json), HasSubstr("\"container_mode\": true"));
    EXPECT_THAT(readOrEmpty(json), HasSubstr("\"failed\": 0}"));
    auto info = sys::lstatPath(json);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 07777, 0600u);
    EXPECT_EQ(readOrEmpty(json).find(key), std::string::npos);
  }
  EXPECT_EQ(treeChanges(before, snapshotTree(root_.path())), std::vector<std::string>{});

  // The holder still holds it: the check never took it over.
  auto again = acquireRunLock(paths);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr(std::to_string(run_.pid())));
}

TEST_F(CheckRun, AFailedCheckExitsOneAndSaysSoInTheJSON) {
  install();
  // The key lost from quelto.env, and no quelto.secret to recover it from.
  const std::string content = readOrEmpty(envFile());
  ASSERT_TRUE(sys::writeFileSync(
      envFile(),
      std::regex_replace(content, std::regex("QUELTO_SECRET_KEY=[^\n]*"), "QUELTO_SECRET_KEY="),
      0640));
  auto env = baseEnv();
  const std::string json = out_.file("check.json");
  env["QUELTO_SETUP_RESULT_FILE"] = json;
  Outcome o = run(env, {"--container", "--check"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("failed   secret key: QUELTO_SECRET_KEY in quelto.env is missing or "
                               "invalid; " +
                               dataDir() + "/quelto.secret is missing\n"));
  EXPECT_THAT(o.out, HasSubstr(", 1 failed\n"));
  const std::string document = readOrEmpty(json);
  EXPECT_THAT(document, HasSubstr("\"status\": \"failed\""));
  EXPECT_THAT(document, HasSubstr("{\"name\": \"secret key\", \"status\": \"failed\""));

  // Nothing installed at all: quelto.env is missing, and the result file
  // that cannot be written makes the exit status 1 with its reason.
  ASSERT_EQ(::unlink(envFile().c_str()), 0);
  env["QUELTO_SETUP_RESULT_FILE"] = out_.file("missing-dir/check.json");
  Outcome missing = run(env, {"--container", "--check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out,
              HasSubstr("failed   quelto.env: " + envFile() + " is missing (run quelto-setup)\n"));
  EXPECT_THAT(missing.err, ::testing::StartsWith("Result file not written: "));
}

}  // namespace
}  // namespace quelto::setup::testing
