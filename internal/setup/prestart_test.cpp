/*
 * Tests the checks that run just before the service starts, mostly against a fake host that
 * records commands and returns prepared answers, and once as a real system user. The fixture holds
 * a configuration that passes; a test alters part of it, runs the checks through validate() or
 * failure(), and compares the error text or the commands run. Tables start a case from reset() or
 * from a new sandbox, so that nothing is carried over from the case before. Texts and command
 * lines are compared literally, so a new wording or order in the checks needs a change here too.
 */
#include "internal/setup/prestart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/env_writer.h"
#include "internal/setup/records.h"
#include "internal/setup/testing/database.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using testing::FakeHost;
using testing::kExit1;
using testing::says;
using testing::TempDir;
using testing::writeDatabase;

// These texts serve both as keys for prepared answers in onRun and as expected entries of
// commands(), so they must match the real command lines byte for byte. The write and read prefixes
// end in a blank because the tests append a path.
constexpr std::string_view kWriteCheck = "runuser -u quelto -- test -w ";
constexpr std::string_view kDockerCheck = "runuser -u quelto -- docker info";
constexpr std::string_view kReadCheck = "runuser -u quelto -- test -r ";
// The executable as the service user: may it, and does it start.
constexpr std::string_view kExecTest = "runuser -u quelto -- test -x /usr/bin/quelto";
// Port 0 in a listen address lets the system pick a free port, so this trial run names no port
// that the real service may already hold.
constexpr std::string_view kExecRun =
    "runuser -u quelto -- env QUELTO_DEPLOYMENT=exec-check-invalid QUELTO_LISTEN_ADDR=127.0.0.1:0 "
    "QUELTO_DATA_DIR=/tmp /usr/bin/quelto";

// Remembers how much time each command was given.
class LimitHost : public FakeHost {
 public:
  // Stores the time left until the context's deadline, measured at the call, so the value is a
  // little below the limit the caller set. A context without a deadline is stored as the largest
  // value, which then fails an upper bound. The call still goes on to FakeHost, so commands are
  // recorded and answered as usual.
  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    auto deadline = ctx.deadline();
    limits.push_back(deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *deadline - sys::Clock::now())
                              : std::chrono::milliseconds::max());
    return FakeHost::Run(ctx, program, args);
  }
  // One entry per Run, in call order, so an index here is also the position of the command.
  std::vector<std::chrono::milliseconds> limits;
};

// The members are public because the case tables change them through a PreStartTest& in lambdas.
// TEST_F derives a class from this one, and C++ does not let a derived class reach protected
// members through a reference to its base.
class PreStartTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  // A fresh fixture within the one sandbox: a passing configuration.
  void reset() {
    // Replacing the whole host drops the prepared answers, added programs and recorded calls of an
    // earlier case.
    host_ = FakeHost{};
    state_ = State{};
    answers_ = Answers{};
    writeEnv_ = true;
    // The paths must be set before the steps below, which all use them. The environment file of an
    // earlier case is removed so that a case that writes none really has none. Since root_ stays
    // the same, reset() yields the same paths each time, and tests may build their expected texts
    // beforehand.
    paths_ = testing::sandboxPaths(root_.path());
    (void)sys::removePath(paths_.EnvFile());
    // A failed ASSERT returns from reset() only. During SetUp GoogleTest then skips the test body,
    // but a table loop goes on to its next statement.
    ASSERT_TRUE(sys::mkdirAll(paths_.ConfigDir, 0750));
    ASSERT_TRUE(sys::mkdirAll(paths_.DataDir, 0750));
    // systemctl is left out, so these defaults lead to no "systemctl cat" and the read check runs.
    // A test about the unit adds it itself.
    host_.addProgram("runuser");
    host_.addProgram("docker");
    // Switched on so that the QGIS settings are required; the cases that remove them would
    // otherwise pass.
    answers_.RasterPreview = true;
    // Each value has to pass its check. An invalid one here would make the cases stop at the same
    // early error instead of the one they are about.
    env_ = {
        {"QUELTO_DEPLOYMENT", "dedicated"},
        {"QUELTO_LISTEN_ADDR", "127.0.0.1:8080"},
        {"QUELTO_DATA_DIR", paths_.DataDir},
        {"QUELTO_PUBLIC_URL", "https://quelto.example.org"},
        {"QUELTO_SECRET_KEY", std::string(64, 'a')},
        {"QUELTO_QGIS_SERVER_URL", "http://127.0.0.1:8090/"},
        {"QUELTO_QGIS_DATA_DIR", paths_.DataDir},
        {"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
        {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "long enough password"},
    };
  }

  // Writes env_ to disk and passes the same map as the written configuration, so file and map
  // agree. A failed write is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  base::Status validate() {
    if (writeEnv_) {
      auto st = sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env_), 0640);
      EXPECT_TRUE(st);
    }
    return validatePreStart(host_, paths_, answers_, state_, writeEnv_ ? env_ : config::EnvMap{});
  }

  // Gives success a text of its own, so a check that passes unexpectedly shows up as a plain
  // mismatch, and error() is never called on a success.
  std::string failure() {
    auto st = validate();
    return st ? std::string("(passed)") : st.error().message();
  }

  // GoogleTest builds a new fixture for each test, so a sandbox is shared by the cases of one
  // table but not by two tests.
  TempDir root_{"quelto-prestart"};
  Paths paths_;
  FakeHost host_;
  Answers answers_;
  State state_;
  config::EnvMap env_;
  // When false, validate() writes no file and passes an empty map; the first complaint is then the
  // empty deployment value.
  bool writeEnv_ = true;
};

// The order is part of the expectation: executable, data directory, environment file, then Docker.
TEST_F(PreStartTest, PassesAndRunsBothServiceUserChecks) {
  ASSERT_TRUE(validate());
  EXPECT_EQ(
      host_.commands(),
      (std::vector<std::string>{
          std::string(kExecTest), std::string(kExecRun), std::string(kWriteCheck) + paths_.DataDir,
          std::string(kReadCheck) + paths_.EnvFile(), std::string(kDockerCheck)}));
  // The host's own file check is recorded in calls but not in commands(), so it is looked up here;
  // it must come ahead of the first command.
  EXPECT_EQ(host_.calls.front(), "canexecute quelto /usr/bin/quelto");
}

// Each command gets its own limit, 8 s for the executable test, 15 s for
// its run, 8 s for the write and read checks and 15 s for Docker, not
// whatever is left of a longer one.
TEST_F(PreStartTest, EachServiceUserCheckHasItsOwnLimit) {
  LimitHost host;
  host.addProgram("runuser");
  host.addProgram("docker");
  // validate() works on host_, so this test writes the file and calls the checks itself with its
  // own host.
  ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env_), 0640));
  ASSERT_TRUE(validatePreStart(host, paths_, answers_, state_, env_));
  // Seconds, in the order in which the commands run: executable test, its run, write, read,
  // Docker.
  const int want[] = {8, 15, 8, 8, 15};
  // The count is asserted first because the loop indexes both lists; a missing command must end
  // the test before it reads past the end.
  ASSERT_EQ(host.limits.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    // The window is one second wide: for a limit of 8 s the recorded value must be above 7 s and
    // at most 8 s. The lower bound leaves room for the moments between setting the deadline and
    // the call, and the upper one catches a missing or longer limit.
    EXPECT_GT(host.limits[i], std::chrono::seconds(want[i] - 1));
    EXPECT_LE(host.limits[i], std::chrono::seconds(want[i]));
  }
}

// Starts each case from the passing configuration, breaks one thing and compares the whole
// message, label included. That shows both that the check works without help from another and that
// callers see the right label.
TEST_F(PreStartTest, EachCheckFailsAlone) {
  struct Case {
    std::string name;
    std::function<void(PreStartTest&)> change;
    std::string want;
  };
  // Read before the loop runs reset(), which is fine because the paths come out the same again.
  const std::string data = paths_.DataDir;
  const Case cases[] = {
      {"executable",
       [](PreStartTest& t) {
         // The host's file check fails, and its error text follows the label unchanged.
         t.host_.canExecuteResult = base::fail(base::Err("exit status 126 (permission denied)"));
       },
       "Quelto executable validation failed: exit status 126 (permission denied)"},
      {"service user may not execute it",
       [](PreStartTest& t) {
         // The prepared output is empty, hence the empty parentheses at the end of the message:
         // this check puts the output there, after the error.
         t.host_.onRun(std::string(kExecTest), {"", base::Err("exit status 1")});
       },
       "Quelto executable validation failed: user quelto cannot execute /usr/bin/quelto: exit "
       "status 1 ()"},
      {"its run cannot execute it",
       [](PreStartTest& t) {
         // The message keeps just the first output line, trimmed. The second line and the exit
         // status are dropped, since the first line already says what went wrong.
         t.host_.onRun(std::string(kExecRun), {"  /usr/bin/quelto: Permission denied\nmore\n",
                                               base::Err("exit status 126")});
       },
       "Quelto executable validation failed: /usr/bin/quelto: Permission denied"},
      {"missing env file", [](PreStartTest& t) { t.writeEnv_ = false; },
       "Quelto configuration invalid: QUELTO_DEPLOYMENT must be dedicated (got \"\")"},
      {"capital D",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_DEPLOYMENT", "Dedicated"); },
       "Quelto configuration invalid: QUELTO_DEPLOYMENT must be dedicated (got \"Dedicated\")"},
      {"onsite", [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_DEPLOYMENT", " onsite "); },
       "Quelto configuration invalid: QUELTO_DEPLOYMENT must be dedicated (got \"onsite\")"},
      {"no key", [](PreStartTest& t) { t.env_.erase("QUELTO_SECRET_KEY"); },
       "Quelto configuration invalid: QUELTO_SECRET_KEY is missing or invalid"},
      {"short key",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_SECRET_KEY", "too short"); },
       "Quelto configuration invalid: QUELTO_SECRET_KEY is missing or invalid"},
      {"http public URL",
       [](PreStartTest& t) {
         t.env_.insert_or_assign("QUELTO_PUBLIC_URL", "http://quelto.example.org");
       },
       "Quelto configuration invalid: QUELTO_PUBLIC_URL: Dedicated public URL must use https"},
      {"no public URL", [](PreStartTest& t) { t.env_.erase("QUELTO_PUBLIC_URL"); },
       "Quelto configuration invalid: QUELTO_PUBLIC_URL: hostname is required"},
      {"all interfaces",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_LISTEN_ADDR", "0.0.0.0:8080"); },
       "Quelto configuration invalid: Quelto must listen on 127.0.0.1, not 0.0.0.0:8080"},
      {"no port",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_LISTEN_ADDR", "127.0.0.1"); },
       "Quelto configuration invalid: Quelto must listen on 127.0.0.1, not 127.0.0.1"},
      {"listen from the paths",
       [](PreStartTest& t) {
         // Without a listen address in the file the one from the paths is used, and it has to meet
         // the same loopback rule.
         t.env_.erase("QUELTO_LISTEN_ADDR");
         t.paths_.ListenAddr = "10.1.2.3:8080";
       },
       "Quelto configuration invalid: Quelto must listen on 127.0.0.1, not 10.1.2.3:8080"},
      {"data dir is a file",
       [](PreStartTest& t) {
         // The expected text relies on write() returning the same path as file() gives for that
         // name. The plain file stays in the sandbox for the later cases, none of which uses it.
         t.env_.insert_or_assign("QUELTO_DATA_DIR", t.root_.write("plain-file", "x"));
       },
       "Quelto configuration invalid: data directory " + root_.file("plain-file") +
           " is not writable"},
      {"data dir missing",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_DATA_DIR", t.root_.file("nowhere")); },
       "Quelto configuration invalid: data directory " + root_.file("nowhere") +
           " is not writable"},
      {"service user cannot write",
       [data](PreStartTest& t) {
         // The blanks and the newline around the output test the trimming: the message ends in
         // "test: permission denied" with nothing after it.
         t.host_.onRun(std::string(kWriteCheck) + data,
                       {"  test: permission denied  \n", base::Err("exit status 1")});
       },
       "Quelto configuration invalid: user quelto cannot write " + data +
           ": test: permission denied"},
      {"service user cannot read the env file",
       [](PreStartTest& t) {
         // The answer is keyed by the full command, path included. The expected message repeats
         // the configuration directory in each part of the advice, because the user is meant to
         // copy the commands from it.
         t.host_.onRun(std::string(kReadCheck) + t.paths_.EnvFile(),
                       {"", base::Err("exit status 1")});
       },
       "Quelto configuration invalid: user quelto cannot read " + paths_.EnvFile() +
           "; the application reads it itself, so the service user must be able to enter " +
           paths_.ConfigDir +
           " and the directories above it: give the directory the service "
           "group (chgrp quelto " +
           paths_.ConfigDir + " && chmod 0750 " + paths_.ConfigDir +
           "), then run quelto-setup again"},
      {"bootstrap password short",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "short"); },
       "Administrator fields invalid: password must be at least 10 characters"},
      {"bootstrap user missing",
       [](PreStartTest& t) { t.env_.erase("QUELTO_BOOTSTRAP_ADMIN_USERNAME"); },
       "Administrator fields invalid: username must be 2\u201364 characters"},
      {"docker",
       [](PreStartTest& t) {
         // Here the message carries both the error and the output in parentheses, whereas the
         // write check shows the output alone.
         t.host_.onRun(std::string(kDockerCheck),
                       {"permission denied while trying to connect to the Docker daemon socket",
                        base::Err("exit status 1")});
       },
       "Docker unavailable: user quelto cannot use Docker: exit status 1 (permission denied "
       "while trying to connect to the Docker daemon socket)"},
      {"smtp host only",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_SMTP_HOST", "mail.example.org"); },
       "Quelto configuration invalid: SMTP configuration is incomplete"},
      {"google id only",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_GOOGLE_CLIENT_ID", "id"); },
       "Quelto configuration invalid: Google Drive configuration is incomplete"},
      {"qgis url missing", [](PreStartTest& t) { t.env_.erase("QUELTO_QGIS_SERVER_URL"); },
       "Quelto configuration invalid: Raster Preview is enabled but QGIS settings are "
       "incomplete"},
      {"qgis data dir blank",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_QGIS_DATA_DIR", " "); },
       "Quelto configuration invalid: Raster Preview is enabled but QGIS settings are "
       "incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: a reset() after the change would undo it, and without a reset() the
    // breakage of the previous case would be reported in place of this one.
    reset();
    c.change(*this);
    EXPECT_EQ(failure(), c.want);
  }
}

TEST_F(PreStartTest, CheckOutputIsCutAt200Bytes) {
  // Of 300 bytes the first 200 remain. The ellipsis is added after the cut and does not count
  // towards the 200.
  host_.onRun(std::string(kDockerCheck), {std::string(300, 'x'), base::Err("exit status 1")});
  EXPECT_EQ(failure(), "Docker unavailable: user quelto cannot use Docker: exit status 1 (" +
                           std::string(200, 'x') + "\u2026)");
}

// All cases must pass; what differs is which commands are run. It complements the table of
// failures by showing when a check is left out or a setting may be absent.
TEST_F(PreStartTest, ChecksThatDoNotApply) {
  struct Case {
    std::string name;
    std::function<void(PreStartTest&)> change;
    // A shorthand, not the full list: the write check stands for the write and read checks
    // together, and an empty list means neither of them and no Docker check. The two executable
    // commands are added by the loop.
    std::vector<std::string> commands;
  };
  const std::string write = std::string(kWriteCheck) + paths_.DataDir;
  const Case cases[] = {
      {"no runuser: neither service user check",
       [](PreStartTest& t) { t.host_.programs.erase("runuser"); },
       {}},
      {"no service user: neither check", [](PreStartTest& t) { t.paths_.User.clear(); }, {}},
      {"no docker: only the write check",
       [](PreStartTest& t) { t.host_.programs.erase("docker"); },
       {write}},
      {"localhost and any port",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_LISTEN_ADDR", "localhost:1"); },
       {write}},
      {"default listen address when none is set",
       [](PreStartTest& t) {
         // With both sources empty the checks still pass, so the address used in their place must
         // satisfy the loopback rule.
         t.env_.erase("QUELTO_LISTEN_ADDR");
         t.paths_.ListenAddr.clear();
       },
       {write}},
      {"data dir from the paths when the file names none",
       [](PreStartTest& t) { t.env_.erase("QUELTO_DATA_DIR"); },
       {write}},
      {"Raster Preview off: no QGIS settings needed",
       [](PreStartTest& t) {
         // Both QGIS settings are removed as well; with the preview on, the loss of either one is
         // an error.
         t.answers_.RasterPreview = false;
         t.env_.erase("QUELTO_QGIS_SERVER_URL");
         t.env_.erase("QUELTO_QGIS_DATA_DIR");
       },
       {write}},
      {"complete SMTP",
       [](PreStartTest& t) {
         // The host alone is refused as incomplete in the table of failures; the sender address
         // added here completes it.
         t.env_.insert_or_assign("QUELTO_SMTP_HOST", "mail.example.org");
         t.env_.insert_or_assign("QUELTO_SMTP_FROM", "quelto@example.org");
       },
       {write}},
      {"passphrase key",
       [](PreStartTest& t) { t.env_.insert_or_assign("QUELTO_SECRET_KEY", std::string(32, 'p')); },
       {write}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change(*this);
    auto st = validate();
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> want;
    // The executable commands depend on the user name and not on the runuser program. A full case
    // expects five commands, the one without Docker four, the one without runuser just these two,
    // and the one without a service user none.
    if (!paths_.User.empty()) want = {std::string(kExecTest), std::string(kExecRun)};
    for (const std::string& cmd : c.commands) {
      want.push_back(cmd == write ? std::string(kWriteCheck) + paths_.DataDir : cmd);
      if (cmd == write) want.push_back(std::string(kReadCheck) + paths_.EnvFile());
    }
    // Docker comes last and is expected only where the other service user checks ran, so an empty
    // list rules it out even though the host has the program.
    if (!c.commands.empty() && host_.programs.contains("docker"))
      want.push_back(std::string(kDockerCheck));
    EXPECT_EQ(host_.commands(), want);
  }
}

// Works on plain text, so no host is needed. The packaged unit passes only the path, as the value
// of a variable, so the application still has to open the file. In the unclean case the leading
// dash, the doubled slash and the "./" are dropped before the comparison, which makes the path
// equal to env.
TEST(UnitPassesEnvFile, OnlyAnEnvironmentFileOfTheServiceThatNamesIt) {
  const std::string env = "/etc/quelto/quelto.env";
  struct Case {
    std::string name, unit;
    bool passes;
  } cases[] = {
      {"the packaged unit: the application reads it",
       "[Service]\nEnvironment=QUELTO_ENV_FILE=/etc/quelto/quelto.env\nExecStart=/usr/bin/quelto\n",
       false},
      {"named", "[Unit]\nA=b\n[Service]\nEnvironmentFile=/etc/quelto/quelto.env\n", true},
      {"optional, spaced, unclean", "[Service]\n  EnvironmentFile = -/etc//quelto/./quelto.env \n",
       true},
      {"in a drop-in",
       "# /lib/systemd/system/quelto.service\n[Service]\nExecStart=/usr/bin/quelto\n\n"
       "# /etc/systemd/system/quelto.service.d/env.conf\n[Service]\n"
       "EnvironmentFile=/etc/quelto/quelto.env\n",
       true},
      {"reset by an empty assignment",
       "[Service]\nEnvironmentFile=/etc/quelto/quelto.env\nEnvironmentFile=\n", false},
      {"another file", "[Service]\nEnvironmentFile=/etc/default/quelto\n", false},
      {"outside the service section", "[Install]\nEnvironmentFile=/etc/quelto/quelto.env\n", false},
      {"commented out", "[Service]\n#EnvironmentFile=/etc/quelto/quelto.env\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unitPassesEnvFile(c.unit, env), c.passes);
  }
}

TEST_F(PreStartTest, NoReadCheckWhenTheUnitPassesTheFile) {
  host_.addProgram("systemctl");
  host_.onRun("systemctl cat quelto",
              says("[Service]\nEnvironmentFile=-" + paths_.EnvFile() + "\nUser=quelto\n"));
  // The read check is prepared to fail, so validate() can pass only if that check is skipped.
  host_.onRun(std::string(kReadCheck) + paths_.EnvFile(), {"", base::Err("exit status 1")});
  ASSERT_TRUE(validate());
  EXPECT_EQ(host_.commands(),
            (std::vector<std::string>{std::string(kExecTest), std::string(kExecRun),
                                      std::string(kWriteCheck) + paths_.DataDir,
                                      "systemctl cat quelto", std::string(kDockerCheck)}));
  // A unit that cannot be read does not lift the check.
  reset();
  // reset() has replaced the host, so the program and both answers have to be added again.
  host_.addProgram("systemctl");
  host_.onRun("systemctl cat quelto", {"No files found for quelto.service.", kExit1});
  host_.onRun(std::string(kReadCheck) + paths_.EnvFile(), {"", base::Err("exit status 1")});
  EXPECT_THAT(failure(), ::testing::HasSubstr("cannot read " + paths_.EnvFile()));
}

// The check as the real service user: a configuration directory only root
// may enter fails with the fix, one with the service group passes.
TEST(EnvFileReadable, AsARealServiceUser) {
  // Creating a user, changing owners and running commands as someone else all need root. runuser
  // must be installed too: without it the check is skipped, and the expected failure below would
  // not appear.
  ASSERT_EQ(::geteuid(), 0) << "this test runs as root";
  auto user = testing::SystemUser::create("qread");
  ASSERT_TRUE(user) << user.error().message();
  TempDir root("quelto-prestart-read");
  // Other users must be able to pass through the sandbox root, or the check would fail there even
  // after the group is corrected.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  Paths paths = testing::sandboxPaths(root.path());
  paths.User = (*user)->name();
  paths.Group = (*user)->group();
  // Missing parent directories are created with 0755, then the last one alone is closed to others.
  // That leaves the configuration directory as the one obstacle.
  ASSERT_TRUE(sys::mkdirAll(paths.ConfigDir, 0755));
  ASSERT_EQ(::chmod(paths.ConfigDir.c_str(), 0750), 0);
  ASSERT_TRUE(sys::writeFileSync(paths.EnvFile(), "QUELTO_DEPLOYMENT=dedicated\n", 0640));
  // The service user owns the file and could read it, so the first failure can come only from the
  // directory.
  ASSERT_EQ(::chown(paths.EnvFile().c_str(), (*user)->uid(), (*user)->gid()), 0);
  SystemHost host;

  auto st = checkEnvFileReadable(host, paths);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().component(), "Quelto configuration invalid");
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("cannot read " + paths.EnvFile() +
                                                         "; the application reads it itself"));
  EXPECT_THAT(st.error().message(),
              ::testing::HasSubstr("(chgrp " + paths.Group + " " + paths.ConfigDir +
                                   " && chmod 0750 " + paths.ConfigDir + ")"));

  // Does by hand what the message advises: with the service group and mode 0750 the user gets read
  // and enter rights on the directory. The same call that failed above must now pass.
  ASSERT_EQ(::chown(paths.ConfigDir.c_str(), 0, (*user)->gid()), 0);
  auto passes = checkEnvFileReadable(host, paths);
  EXPECT_TRUE(passes) << passes.error().message();
}

// The bootstrap settings matter only while the application has no user, as
// far as anyone can tell.
TEST_F(PreStartTest, BootstrapAdministratorOnlyWithoutUsers) {
  struct Case {
    std::string name;
    bool hasUsers, usersUnknown;
    // 0 creates a database without users, which differs from having no database file but must give
    // the same result.
    int dbUsers;  // -1: no database file
    bool pass;
  } cases[] = {
      {"fresh install", false, false, -1, false},
      {"empty database", false, false, 0, false},
      {"users at detection", true, false, -1, true},
      {"users gained since detection", false, false, 2, true},
      {"users could not be counted", false, true, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox per case, in place of reset(), keeps the database of one case from being found
    // by the next.
    TempDir root("quelto-prestart-db");
    paths_ = testing::sandboxPaths(root.path());
    ASSERT_TRUE(sys::mkdirAll(paths_.ConfigDir, 0750));
    ASSERT_TRUE(sys::mkdirAll(paths_.DataDir, 0750));
    // env_ still names the directories of the fixture's own sandbox, so both entries have to
    // follow the new paths.
    env_.insert_or_assign("QUELTO_DATA_DIR", paths_.DataDir);
    env_.insert_or_assign("QUELTO_QGIS_DATA_DIR", paths_.DataDir);
    // Five characters where ten are required: the password is wrong in each case, so a pass proves
    // that the bootstrap settings were not looked at.
    env_.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "short");
    if (c.dbUsers >= 0) writeDatabase(paths_.DBFile(), c.dbUsers);
    // Both fields are set in each round because state_ is not reset. With two users in the
    // database and HasUsers false the checks must pass, so the database counts as well as the
    // earlier detection.
    state_.HasUsers = c.hasUsers;
    state_.UsersUnknown = c.usersUnknown;
    EXPECT_EQ(failure(), c.pass ? "(passed)"
                                : "Administrator fields invalid: password must be at least 10 "
                                  "characters");
  }
}

}  // namespace
}  // namespace quelto::setup
