/*
 * Checks the steps that follow a start against a temporary directory tree and a fake host that
 * records what it is asked to do. The fixture builds the paths below the temporary root, and the
 * tests put an installer script, an env file or a database there before they call the function
 * under test. Several tests walk a table of cases: each pass sets the disk up anew, makes one
 * call, then compares the error text, the recorded calls and the file left behind. One test uses
 * the system host instead, to see a real script's exit status, output and cancellation.
 */
#include "internal/setup/afterstart.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/env_reader.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/records.h"
#include "internal/setup/testing/database.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using testing::FakeHost;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::writeDatabase;

// GoogleTest builds a new fixture object for each test, so tests share no files or recorded calls.
// The cases of one table do share them, which is why the loops clear paths and replace host_
// themselves.
class AfterStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::sandboxPaths(root_.path());
    // The tests write the installer to usr/lib/quelto below the root, so the library directory has
    // to name that same place.
    paths_.LibDir = root_.file("usr/lib/quelto");
    // Both directories must exist before a test writes the env file or the database. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(sys::mkdirAll(paths_.ConfigDir, 0750));
    ASSERT_TRUE(sys::mkdirAll(paths_.DataDir, 0750));
  }

  // Goes through the real renderer, so values with blanks are written in the form the parser reads
  // back. A failed ASSERT leaves only this helper, not the calling test.
  void writeEnv(const config::EnvMap& env) {
    ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env), 0640));
  }
  // A failed read gives a marker text, so a comparison fails with something readable instead of
  // dereferencing an empty result.
  std::string envText() {
    auto text = sys::readFile(paths_.EnvFile());
    return text ? *text : "(unreadable)";
  }

  TempDir root_{"quelto-afterstart"};
  Paths paths_;
  FakeHost host_;
};

// Three keys that must go among four that must stay. Values with blanks also test that a rewrite
// quotes them properly, and the last key has no QUELTO_ prefix, so a rewrite limited to that
// prefix would lose it.
const config::EnvMap kWithBootstrap = {
    {"QUELTO_DEPLOYMENT", "dedicated"},
    {"QUELTO_SECRET_KEY", std::string(64, 'a')},
    {"QUELTO_SMTP_PASSWORD", "smtp pass with blanks"},
    {"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
    {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "long enough password"},
    {"QUELTO_BOOTSTRAP_ADMIN_NAME", "The Admin"},
    {"ZZ_OPERATOR_KEY", "kept"},
};

TEST_F(AfterStartTest, SyncRuntime) {
  const std::string script = paths_.SyncInstallScript();
  struct Case {
    std::string name;
    std::string file;  // "": no script, "dir": a directory at the path
    FakeHost::Reply reply;
    std::vector<std::string> commands;
    std::string want;
  };
  // In the last case the output is two blanks, 450 letters and a line feed, and the message keeps
  // 400 letters and an ellipsis: the outer white space has to go before the cut, or fewer letters
  // would remain.
  const Case cases[] = {
      {"no script", "", {}, {}, ""},
      {"a directory is no script", "dir", {}, {}, ""},
      {"installs", "#!/bin/bash\n", {}, {"bash " + script}, ""},
      {"fails with a long text",
       "#!/bin/bash\n",
       {"  " + std::string(450, 'o') + "\n", base::Err("exit status 1")},
       {"bash " + script},
       "native Sync runtime install failed (Convert still works): exit status 1 (" +
           std::string(400, 'o') + "\u2026)"},
  };
  for (const Case& c : cases) {
    // The cases share one path. The directory left by the second case would keep the third from
    // writing its script there.
    SCOPED_TRACE(c.name);
    (void)sys::removePath(script);
    if (c.file == "dir") {
      ASSERT_TRUE(sys::mkdirAll(script, 0755));
    } else if (!c.file.empty()) {
      root_.write("usr/lib/quelto/install-sync-runtime.sh", c.file, 0755);
    }
    host_ = FakeHost{};
    // The reply is registered even where no command is expected; the comparison of commands below
    // then shows that bash was not started for a missing script or a directory.
    host_.onRun("bash " + script, c.reply);
    auto st = ensureSyncRuntime(sys::Context::background(), host_, paths_);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
    if (!st) {
      EXPECT_FALSE(st.error().component());  // a plain error, no label
    }
    EXPECT_EQ(host_.commands(), c.commands);
  }
}

// The real installer run through the system host: its exit status and
// output, and a cancellation that stays recognisable.
TEST_F(AfterStartTest, SyncRuntimeRunsTheScriptWithBash) {
  // Mode 0644 has no execute bit: the script runs only because bash gets it as an argument. It
  // writes to both output streams, and both must turn up in the message.
  root_.write("usr/lib/quelto/install-sync-runtime.sh",
              "echo \"installing into $0\"\necho failing >&2\nexit 3\n", 0644);
  SystemHost host;
  auto st = ensureSyncRuntime(sys::Context::background(), host, paths_);
  ASSERT_FALSE(st);
  // $0 is the path handed to bash. The line feed between the two lines stays, the one at the end
  // is dropped.
  EXPECT_EQ(st.error().message(),
            "native Sync runtime install failed (Convert still works): exit status 3 "
            "(installing into " +
                paths_.SyncInstallScript() + "\nfailing)");

  // The context is cancelled before the call, and the error must still answer isCanceled after
  // being wrapped in the install message.
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  cancel();
  st = ensureSyncRuntime(ctx, host, paths_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled());
}

TEST_F(AfterStartTest, StripRemovesTheThreeKeysAndKeepsTheRest) {
  writeEnv(kWithBootstrap);
  ASSERT_TRUE(stripBootstrapAfterStart(host_, paths_));
  auto env = config::ParseEnvFile(paths_.EnvFile());
  ASSERT_TRUE(env);
  // Comparing whole maps catches a lost or altered key as well as one that was not removed.
  config::EnvMap want = kWithBootstrap;
  want.erase("QUELTO_BOOTSTRAP_ADMIN_USERNAME");
  want.erase("QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
  want.erase("QUELTO_BOOTSTRAP_ADMIN_NAME");
  EXPECT_EQ(*env, want);
  auto info = sys::statPath(paths_.EnvFile());
  ASSERT_TRUE(info);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(info->mode & 07777, 0640u);
  EXPECT_THAT(host_.calls, ::testing::Contains(HasSubstr("chown ")));
}

// Nothing is written where there is nothing to remove; where the file cannot
// be read it may still hold the password, and that is an error.
TEST_F(AfterStartTest, StripLeavesTheFileAlone) {
  struct Case {
    std::string name;
    std::string text;  // "(none)": no file, "(dir)": a directory at the path
    std::string want;  // error message, "" for success
  };
  const std::string env = paths_.EnvFile();
  const Case cases[] = {
      {"blank password",
       "QUELTO_BOOTSTRAP_ADMIN_USERNAME=admin\nQUELTO_BOOTSTRAP_ADMIN_PASSWORD=\"   \"\n", ""},
      {"no bootstrap keys", "QUELTO_DEPLOYMENT=dedicated\n", ""},
      {"no file", "(none)", ""},
      {"malformed",
       "QUELTO_BOOTSTRAP_ADMIN_PASSWORD=long enough password\nthis is not an assignment\n",
       env + ":2: "},
      {"unreadable", "(dir)", "read env file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sys::removePath(env);
    if (c.text == "(dir)") {
      ASSERT_TRUE(sys::mkdirAll(env, 0750));
    } else if (c.text != "(none)") {
      ASSERT_TRUE(sys::writeFileSync(env, c.text, 0640));
    }
    host_ = FakeHost{};
    auto st = stripBootstrapAfterStart(host_, paths_);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want));
    }
    // Holds for the failing cases too: an env file that could not be read must not be given a new
    // owner.
    EXPECT_TRUE(host_.calls.empty());
    if (c.text != "(none)" && c.text != "(dir)") {
      EXPECT_EQ(envText(), c.text);
    }
  }
}

// Each row pairs what was known before the run with what the database shows now. Finding no users
// is an error only when hasUsers and usersUnknown are both false; otherwise the check succeeds
// with stripped false and the keys stay.
TEST_F(AfterStartTest, BootstrapCheck) {
  struct Case {
    std::string name;
    bool hasUsers, usersUnknown;
    int dbUsers;       // -1: no database, -2: a file that is no database
    std::string want;  // error message, "" for success
    bool stripped;
  } cases[] = {
      {"administrator created", false, false, 1, "", true},
      {"rerun with users", true, false, 3, "", true},
      {"none created", false, false, 0,
       "Quelto failed to start: bootstrap administrator was not created", false},
      {"no database at all", false, false, -1,
       "Quelto failed to start: bootstrap administrator was not created", false},
      {"had users, unreadable now", true, false, -2, "", false},
      {"users unknown, none counted now", false, true, 0, "", false},
      {"users unknown, unreadable now", false, true, -2, "", false},
      {"users unknown, counted now", false, true, 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sys::removePath(paths_.DBFile());
    // Zero users still creates a database, which is a different case from no file at all.
    if (c.dbUsers >= 0) writeDatabase(paths_.DBFile(), c.dbUsers);
    if (c.dbUsers == -2) root_.write("var/lib/quelto/quelto.db", std::string(4096, 'x'), 0640);
    // Written anew for each case, since a case that strips leaves the file without the keys.
    writeEnv(kWithBootstrap);
    State state;
    state.HasUsers = c.hasUsers;
    state.UsersUnknown = c.usersUnknown;
    auto check = checkBootstrapAfterStart(host_, paths_, state, kWithBootstrap);
    if (!c.want.empty()) {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message(), c.want);
      EXPECT_THAT(envText(), HasSubstr("QUELTO_BOOTSTRAP_ADMIN_PASSWORD"));
      continue;
    }
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->stripped, c.stripped);
    EXPECT_FALSE(check->stripErr);
    // Tests both directions: the password is gone when stripped is true and still there when it is
    // false.
    EXPECT_EQ(envText().find("QUELTO_BOOTSTRAP_ADMIN_PASSWORD") == std::string::npos, c.stripped);
  }
}

TEST_F(AfterStartTest, BootstrapCheckReportsAStripThatDidNotHappen) {
  writeDatabase(paths_.DBFile(), 1);
  ASSERT_TRUE(sys::writeFileSync(
      paths_.EnvFile(), "QUELTO_BOOTSTRAP_ADMIN_PASSWORD=long enough password\n\"oops\n", 0640));
  auto check = checkBootstrapAfterStart(host_, paths_, State{}, kWithBootstrap);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->stripped);
  ASSERT_TRUE(check->stripErr);
  EXPECT_THAT(check->stripErr->message(), HasSubstr(paths_.EnvFile() + ":2:"));
}

// A rerun on an installation with users writes no password: quelto.env is
// not read again (a file that cannot be parsed would be reported if it were).
TEST_F(AfterStartTest, BootstrapCheckWithoutAWrittenPasswordLeavesTheFileUnread) {
  writeDatabase(paths_.DBFile(), 1);
  const std::string broken = "QUELTO_BOOTSTRAP_ADMIN_PASSWORD=long enough password\n\"oops\n";
  ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), broken, 0640));
  config::EnvMap written = kWithBootstrap;
  written.erase("QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
  auto check = checkBootstrapAfterStart(host_, paths_, State{}, written);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->stripped);
  EXPECT_FALSE(check->stripErr);
  // The same text, byte for byte, shows that no rewrite took place.
  EXPECT_EQ(envText(), broken);
}

// No slash, one slash and two slashes must all lead to the same single request, and a 500 or 503
// still passes. Only a request without an HTTP answer fails, with its message unchanged.
TEST_F(AfterStartTest, PublicHTTPS) {
  struct Case {
    std::string url;
    base::Expected<int> reply;
    std::string want;
  } cases[] = {
      {"https://quelto.example.org", 200, ""},
      {"https://quelto.example.org//", 503, ""},
      {"https://quelto.example.org/", 500, ""},
      {"https://quelto.example.org",
       base::fail(base::Err("SSL peer certificate or SSH remote key was not OK")),
       "SSL peer certificate or SSH remote key was not OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    host_ = FakeHost{};
    host_.httpReplies.emplace("https://quelto.example.org/", c.reply);
    auto st = verifyPublicHTTPS(sys::Context::background(), host_, c.url);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"httpget https://quelto.example.org/"});
  }
}

}  // namespace
}  // namespace quelto::setup
