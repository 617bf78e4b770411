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

constexpr char kPassword[] = "correct horse battery";

class CheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create("qchk");
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
  }

  std::string configDir() const { return root_.file("etc/quelto"); }
  std::string dataDir() const { return root_.file("var/lib/quelto"); }
  std::string envFile() const { return configDir() + "/quelto.env"; }

  std::map<std::string, std::string> baseEnv() const {
    return {{"QUELTO_CONFIG_DIR", configDir()},
            {"QUELTO_SETUP_LOG_DIR", logs_.file("log")},
            {"QUELTO_DATA_DIR", dataDir()},
            {"QUELTO_SHARE_DIR", root_.file("share")},
            {"QUELTO_LIB_DIR", root_.file("lib")},
            {"QUELTO_APACHE_TEMPLATES", root_.file("share/apache")},
            {"QUELTO_USER", user_->name()},
            {"QUELTO_GROUP", user_->group()},
            {"DOCKER_HOST", "unix://" + root_.file("no-docker.sock")}};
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

  TempDir root_{"quelto-it-check"};
  // Apart from the sandbox, whose tree a check must leave as it was.
  TempDir logs_{"quelto-it-chk-log"};
  TempDir out_{"quelto-it-check-out"};
  std::unique_ptr<SystemUser> user_;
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
