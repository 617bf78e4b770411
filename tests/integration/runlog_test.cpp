// The run log through the built binary, as root, in a sandbox: a container
// run and a check each leave one, a Dedicated run that fails at a command
// (stand-ins first on PATH) logs that command with its output and ends with
// the error and "Details: PATH", no secret reaches a log, and the oldest log
// goes once twenty are kept.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/runlog.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/secret_check.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class RunLogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create("qlog");
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
  }

  std::string logDir() const { return root_.file("log"); }
  std::string envFile() const { return root_.file("etc/quelto/quelto.env"); }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"QUELTO_CONFIG_DIR", root_.file("etc/quelto")},
        {"QUELTO_DATA_DIR", root_.file("var/lib/quelto")},
        {"QUELTO_SHARE_DIR", std::string(QUELTO_APP_DIR) + "/share"},
        {"QUELTO_LIB_DIR", root_.file("lib")},
        {"QUELTO_APACHE_TEMPLATES", std::string(QUELTO_APP_DIR) + "/share/apache"},
        {"QUELTO_USER", user_->name()},
        {"QUELTO_GROUP", user_->group()},
        {"QUELTO_SETUP_LOG_DIR", logDir()},
        {"QUELTO_SETUP_HOSTNAME", "quelto.example.org"},
        {"QUELTO_SETUP_ADMIN_USERNAME", "admin"},
        {"QUELTO_SETUP_TLS", "external"},
        {"DOCKER_HOST", "unix://" + root_.file("no-docker.sock")}};
    for (const auto& [k, v] : secrets_.setupVariables())
      e[k] = v;
    return e;
  }

  Outcome run(const std::map<std::string, std::string>& vars,
              const std::vector<std::string>& args) const {
    Outcome o = runProgram(QUELTO_SETUP_BIN, args, environWith(vars, kSetupVariables));
    // The key the run made or kept must not show either.
    expectNoSecretLeaks(o, secrets_, {root_.path()}, user_->uid(), user_->gid(),
                        {envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY")});
    return o;
  }

  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logDir(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The one log a run left: root's, mode 0600, in a 0700 directory.
  std::string onlyLog() const {
    std::vector<std::string> names = logs();
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return "";
    const std::string path = logDir() + "/" + names.back();
    EXPECT_TRUE(isRunLogName(names.back())) << names.back();
    auto dir = sys::lstatPath(logDir());
    auto file = sys::lstatPath(path);
    EXPECT_TRUE(dir && file);
    if (dir && file) {
      EXPECT_EQ(dir->mode & 07777, 0700u);
      EXPECT_EQ(file->mode & 07777, 0600u);
      EXPECT_EQ(file->uid, 0u);
    }
    return path;
  }

  TempDir root_{"quelto-it-log"};
  std::unique_ptr<SystemUser> user_;
  CanarySecrets secrets_;
};

TEST_F(RunLogRun, AContainerRunAndACheckEachLeaveALog) {
  Outcome o = run(env(), {"--container", "--non-interactive"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string path = onlyLog();
  const std::string text = readOrEmpty(path);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";
  EXPECT_THAT(text, MatchesRegex(stamp + "quelto-setup --container --non-interactive \\(pid "
                                         "[0-9]+\\)\n(.|\n)*"));
  // The summary, line by line with its times, then the exit status.
  EXPECT_THAT(text, HasSubstr("Z Quelto Dedicated setup complete.\n"));
  EXPECT_THAT(text, HasSubstr("Z Administrator: admin\n"));
  EXPECT_THAT(text, MatchesRegex("(.|\n)*\n" + stamp + "exit status 0\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Details:")));

  Outcome check = run(env(), {"--container", "--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ASSERT_EQ(logs().size(), 2u);
  const std::string checkLog = readOrEmpty(logDir() + "/" + logs().back());
  EXPECT_THAT(checkLog, HasSubstr(" quelto-setup --container --check (pid "));
  EXPECT_THAT(checkLog, HasSubstr("quelto.env"));
}

// The stand-in systemctl prints quelto.env after a long first line, so the
// message (cut at 400 bytes) quotes only the filler while the log holds the
// file's lines: every secret there, the key this run generated included,
// must be redacted.
TEST_F(RunLogRun, AFailedRunNamesTheCommandItsOutputTheErrorAndTheLog) {
  const std::string filler(600, 'x');
  root_.write("bin/systemctl",
              "#!/bin/sh\n"
              "if [ \"$*\" = \"enable --now docker\" ]; then\n"
              "  echo " +
                  filler +
                  "\n"
                  "  cat \"$QUELTO_CONFIG_DIR/quelto.env\"\n"
                  "  echo 'Failed to enable unit: Unit docker.service not found.'\n"
                  "fi\n"
                  "exit 1\n",
              0755);
  root_.write("bin/docker", "#!/bin/sh\necho 'docker: not working'\nexit 1\n", 0755);
  root_.write("bin/apache2ctl", "#!/bin/sh\nexit 0\n", 0755);
  auto vars = env();
  vars["PATH"] = root_.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";

  // The run stops at Docker, before Apache: it needs none of the Apache
  // tests' lock (what detection finds in /etc/apache2 changes nothing here).
  Outcome o = run(vars, {"--non-interactive"});
  ASSERT_EQ(o.status, 1) << o.out << o.err;
  const std::string path = onlyLog();
  const std::string error = "Docker unavailable: systemctl enable --now docker: exit status 1 (" +
                            std::string(400, 'x') + "\u2026)\n";
  EXPECT_EQ(o.err, error + "Details: " + path + "\n");
  EXPECT_EQ(errorLines(o), error);

  const std::string text = readOrEmpty(path);
  ASSERT_FALSE(envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY").empty());
  EXPECT_THAT(text, HasSubstr("Z Checking Docker...\n"));
  EXPECT_THAT(text, HasSubstr("Z $ docker --version\n"));
  EXPECT_THAT(text, HasSubstr("  | docker: not working\n"));
  EXPECT_THAT(text, HasSubstr("Z $ systemctl enable --now docker\n"));
  EXPECT_THAT(text, MatchesRegex("(.|\n)*Z   exit status 1 after [0-9]+\\.[0-9]{3} s, output "
                                 "[0-9]+ bytes:\n  \\| x{600}\n(.|\n)*"));
  for (const char* key : {"QUELTO_SECRET_KEY", "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                          "QUELTO_SMTP_PASSWORD", "QUELTO_GOOGLE_CLIENT_SECRET"})
    EXPECT_THAT(text, HasSubstr(std::string("  | ") + key + "=[redacted]\n"));
  EXPECT_THAT(text, HasSubstr("  | Failed to enable unit: Unit docker.service not found.\n"));
  // The last two lines: the error, then where the log is.
  std::vector<std::string> lines;
  for (std::string_view l : base::split(text, "\n"))
    lines.emplace_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "");
  EXPECT_THAT(lines[lines.size() - 3], EndsWith("Z " + error.substr(0, error.size() - 1)));
  EXPECT_THAT(lines[lines.size() - 2], EndsWith("Z Details: " + path));
}

TEST_F(RunLogRun, TheTwentyFirstLogRemovesTheOldest) {
  ASSERT_TRUE(fs::create_directories(logDir()));
  ASSERT_EQ(::chmod(logDir().c_str(), 0700), 0);
  std::vector<std::string> old;
  for (int i = 0; i < 20; ++i) {
    old.push_back(fmt::format("2025-01-01T00-00-{:02}.000Z.log", i));
    root_.write("log/" + old.back(), "an earlier run\n", 0600);
  }
  Outcome o = run(env(), {"--container", "--non-interactive"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> left = logs();
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), old[1]) << "the oldest went, the next is kept";
  EXPECT_FALSE(fs::exists(logDir() + "/" + old[0]));
  EXPECT_TRUE(isRunLogName(left.back()));
  EXPECT_EQ(std::find(old.begin(), old.end(), left.back()), old.end()) << "the new one is kept";
}

// A log that cannot be made is said on standard error; the run goes on.
TEST_F(RunLogRun, ALogThatCannotBeOpenedIsOnlyAWarning) {
  ASSERT_TRUE(fs::create_directories(logDir()));
  ASSERT_EQ(::chown(logDir().c_str(), user_->uid(), user_->gid()), 0);
  Outcome o = run(env(), {"--container", "--non-interactive"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Warning: no run log: " + logDir() + " is owned by uid " +
                       std::to_string(user_->uid()) + ", not root; the run goes on without it\n");
  EXPECT_THAT(o.out, HasSubstr("Quelto Dedicated setup complete.\n"));
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace quelto::setup::testing
