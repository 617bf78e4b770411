/*
 * Runs startQuelto and startFailure against scripted hosts and checks the returned message
 * together with the exact sequence of commands run. DialHost records each command and dial and
 * answers from lists set up by the test, so replies have to be registered before the call under
 * test. The fixture supplies paths built on a temporary directory and a fixed listen address;
 * loops over cases replace the host so that recorded calls do not carry over. The text helpers are
 * checked directly at the top, and the last test repeats a start with real processes and a real
 * socket.
 */
#include "internal/setup/startfail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/errors.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::says;
using testing::TempDir;

// These strings are compared whole with the recorded commands, so a changed flag or a different
// argument order in the start code fails the tests until it is changed here too.
const std::string kEnable = "systemctl enable --now quelto";
const std::string kShow =
    "systemctl show quelto -p ExecMainStatus -p Result -p NRestarts -p ExecMainCode --no-pager";
// Matches only the output of commandsRun, which puts @T where the real query has a time. To script
// a reply to the query, use journalAt, which spells out the time.
const std::string kJournal = "journalctl -u quelto --since @T -n 40 --reverse --no-pager -o cat";
const std::string kStop = "systemctl stop quelto";
const std::string kIsActive = "systemctl is-active --quiet quelto";
const std::string kRestart = "systemctl restart quelto";

// The journal query of a report, as run at this moment.
std::string journalAt(std::chrono::system_clock::time_point since) {
  // The fraction is padded to six digits: 1700000000000042 microseconds become 1700000000.000042.
  // Without the padding the same instant would read as .42, almost half a second later.
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
  return "journalctl -u quelto --since @" + std::to_string(us / 1000000) + "." +
         fmt::format("{:06}", us % 1000000) + " -n 40 --reverse --no-pager -o cat";
}

// The journal text as "journalctl --reverse" prints it: newest line first.
std::string newestFirst(std::string_view journal) {
  // The pieces are views into the caller's text and are copied into the result before the function
  // returns. "a\nb" gives "b\na\n".
  std::vector<std::string_view> lines = base::split(journal, "\n");
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    out.append(*it).push_back('\n');
  return out;
}

// The commands run, the journal's start time written as @T.
std::vector<std::string> commandsRun(const FakeHost& host) {
  std::vector<std::string> out;
  for (std::string c : host.commands()) {
    if (size_t at = c.find(" --since @"); at != std::string::npos) {
      // " --since " is nine characters long, so at + 9 is the '@' itself. The stretch from there
      // to the next space, such as @1700000000.000042, is replaced by @T; commands without a start
      // time pass unchanged.
      size_t end = c.find(' ', at + 9);
      c.replace(at + 9, end - at - 9, "@T");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Sets ECONNREFUSED as well as the text, so the error looks like a real refused connection both to
// code that reads the errno and to code that prints the message.
base::Status refused(const std::string& addr) {
  return base::fail(
      base::Err::withErrno("dial tcp " + addr + ": connect: connection refused", ECONNREFUSED));
}

// Answers the readiness probes from a list (the last answer repeats) and
// calls onDial with the number of each attempt before answering it.
class DialHost : public FakeHost {
 public:
  // The base class is called only so that the attempt lands in the recorded calls, where
  // ReadinessLoop checks its address and timeout; its own answer is thrown away.
  base::Status Dial(const std::string& network, const std::string& address,
                    std::chrono::milliseconds timeout) override {
    (void)FakeHost::Dial(network, address, timeout);
    // Counted before the callback runs, so the first attempt is number 1 and number 0 never
    // occurs.
    ++dials;
    if (onDial) onDial(dials);
    // With no answers scripted the port refuses for good. Tests of a service that never comes up
    // rely on this default.
    if (answers.empty()) return refused(address);
    base::Status answer = answers.front();
    // The last answer is kept: three refusals followed by a success fail three times and then
    // succeed for every later attempt, while a single refusal refuses forever.
    if (answers.size() > 1) answers.erase(answers.begin());
    return answer;
  }
  std::vector<base::Status> answers;
  // Runs inside the dial, so a callback that cancels the context does so while the wait is in the
  // middle of an attempt.
  std::function<void(int)> onDial;
  int dials = 0;
};

// The known statuses here gain a name (203 becomes 203/EXEC) while 1 stays bare. Result=exit-code
// adds nothing beside a status and is left out. An empty value counts as absent, surrounding
// blanks and carriage returns are trimmed, and a status of 0 gives way to a later 200.
TEST(FormatSystemdShowTest, Lines) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"ExecMainStatus=203\nResult=exit-code\nNRestarts=5\nExecMainCode=1\n", "status=203/EXEC"},
      {"ExecMainStatus=203\nResult=start-limit-hit\n", "status=203/EXEC result=start-limit-hit"},
      {"ExecMainStatus=216\nResult=\n", "status=216/GROUP"},
      {"ExecMainStatus=1\nResult=exit-code\n", "status=1"},
      {"ExecMainStatus=\nResult=timeout\n", "result=timeout"},
      {"  Result=signal  \n", "result=signal"},
      {"ExecMainStatus=\nResult=\nNRestarts=0\n", ""},
      {"", ""},
      {"no equals sign here\n", ""},
      {"ExecMainStatus=0\nExecMainStatus=200\nResult=success", "status=200/CHDIR result=success"},
      {"ExecMainStatus=201\r\nResult=exit-code\r\n", "status=201/NICE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(formatSystemdShow(c.output), c.want);
  }
}

// The input is oldest first and the result keeps at most the newest 12 lines, in the same order.
// Blank lines and lines naming a secret setting or the env file are removed before counting, so
// they do not take the place of a useful line.
TEST(SanitizeJournalTest, Lines) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i)
    thirty += "line " + std::to_string(i) + "\n";
  // Of 30 lines the last 12 are 19 to 30. The result has no newline at its end, so one is put
  // before each line except the first.
  std::string newest;
  for (int i = 19; i <= 30; ++i)
    newest += (i > 19 ? "\n" : "") + std::string("line ") + std::to_string(i);

  struct Case {
    std::string name, journal, want;
  } cases[] = {
      // The newest lines say why the last attempt failed.
      {"newest 12 of 30", thirty, newest},
      {"only blank lines", "\n   \n\t\n", ""},
      {"lines are trimmed", "  started  \n\n  listening on 127.0.0.1:8080\r\n",
       "started\nlistening on 127.0.0.1:8080"},
      {"secret settings in any case",
       "a\nQuelto_SMTP_Password=hunter2\nreading /etc/quelto/QUELTO.ENV\nsecret_key=abc\n"
       "GOOGLE_CLIENT_SECRET x\nbootstrap_admin_password y\nb",
       "a\nb"},
      {"dropped lines do not count", thirty + std::string(20, 'x') + " client_secret\n\n", newest},
      {"fewer than 12", "a\n\nb\n", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeJournal(c.journal), c.want);
  }
}

// Each test gets its own fixture, so changes to paths_ or host_ end with the test. Within a test
// they persist, which is why the loops below assign a new DialHost in each round.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::sandboxPaths(root_.path());
    // Fixed here because the expected messages spell out this address.
    paths_.ListenAddr = "127.0.0.1:8080";
  }

  // Turns success into "(ok)", so that one expected string per case covers both outcomes.
  std::string message(const base::Status& st) { return st ? "(ok)" : st.error().message(); }

  TempDir root_{"quelto-start"};
  Paths paths_;
  DialHost host_;
};

// A start that times out reads the unit's state and journal and then stops it. A listen address on
// all interfaces is rejected after a single successful dial, with no report queries and no stop.
// With a timeout of 1 ns the deadline passes before any attempt, so there is no dial error to
// quote and the message says "timeout".
TEST_F(StartTest, ReadinessLoop) {
  struct Case {
    std::string name;
    std::string listen;
    std::vector<base::Status> answers;
    std::chrono::nanoseconds timeout;
    std::string want;  // the message, or its first line for a report
    std::vector<std::string> commands;
    int dials;  // -1: any number
  };
  const std::string a = "127.0.0.1:8080";
  const Case cases[] = {
      {"listening at once", a, {base::Status{}}, 5s, "(ok)", {kEnable}, 1},
      {"after three refusals",
       a,
       {refused(a), refused(a), refused(a), {}},
       30s,
       "(ok)",
       {kEnable},
       4},
      {"localhost any port", "localhost:9", {base::Status{}}, 5s, "(ok)", {kEnable}, 1},
      {"never",
       a,
       {refused(a)},
       1s,
       "Quelto failed to start: dial tcp 127.0.0.1:8080: connect: connection refused",
       {kEnable, kShow, kJournal, kStop},
       -1},
      {"no attempt before the deadline",
       a,
       {base::Status{}},
       1ns,
       "Quelto failed to start: timeout",
       {kEnable, kShow, kJournal, kStop},
       0},
      {"listening on all interfaces",
       "0.0.0.0:8080",
       {base::Status{}},
       5s,
       "Quelto failed to start: Quelto must listen on 127.0.0.1, not 0.0.0.0:8080",
       {kEnable},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = DialHost{};
    host_.answers = c.answers;
    paths_.ListenAddr = c.listen;
    auto st = startQuelto(sys::Context::background(), host_, c.timeout, paths_);
    std::string got = message(st);
    // Only the first line is compared, since a report goes on with more lines. For a message
    // without a newline find returns npos and substr yields the whole text.
    EXPECT_EQ(got.substr(0, got.find('\n')), c.want);
    EXPECT_EQ(commandsRun(host_), c.commands);
    // How many attempts fit into the one second of the "never" case depends on the machine, so
    // that case gives -1 and skips the check.
    if (c.dials >= 0) {
      EXPECT_EQ(host_.dials, c.dials);
    }
    // Every attempt has to use the configured address as written, "localhost" included, and a
    // limit of 2000 ms of its own, even where the whole wait is only one second.
    for (const std::string& call : host_.calls) {
      if (call.starts_with("dial ")) {
        EXPECT_EQ(call, "dial tcp " + c.listen + " 2000ms");
      }
    }
  }
}

// A refused connection comes back at once, so the pauses between attempts
// set how soon a service that has just begun to listen is found: they start
// short and grow. With a fixed 400 ms pause a second of waiting makes three
// attempts; growing from 10 ms it makes several more.
TEST_F(StartTest, ReadinessPausesStartShort) {
  // No answers are scripted, so each dial is refused and the call waits out the full second in
  // real time.
  auto st = startQuelto(sys::Context::background(), host_, 1s, paths_);
  ASSERT_FALSE(st);
  // Five is more than the three attempts of a fixed pause but well below what growing pauses
  // reach, which leaves room for a slow machine.
  EXPECT_GE(host_.dials, 5);
  EXPECT_EQ(commandsRun(host_), (std::vector<std::string>{kEnable, kShow, kJournal, kStop}));
}

// The excerpt begins when this start began: the journal query's --since lies
// between the call and the moment the unit was started.
TEST_F(StartTest, TheJournalExcerptBeginsWithThisStart) {
  using std::chrono::system_clock;
  // Both bounds are cut to whole microseconds, the unit of the query. Compared in finer units, a
  // start time within the same microsecond as the lower bound would seem to lie before it.
  auto micros = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  const long long before = micros(system_clock::now());
  long long started = 0;
  // The callback notes the time at which the enable command runs. If the query's start time were
  // taken after that, the first lines of the new process could be missing from the excerpt. If the
  // command never ran, started would stay 0 and the last check would fail.
  host_.onRun(kEnable, {"", std::nullopt, [&] { started = micros(system_clock::now()); }});
  auto st = startQuelto(sys::Context::background(), host_, 20ms, paths_);
  ASSERT_FALSE(st);
  std::string journal;
  for (const std::string& c : host_.commands())
    if (c.starts_with("journalctl ")) journal = c;
  const std::string prefix = "journalctl -u quelto --since @";
  ASSERT_THAT(journal, ::testing::StartsWith(prefix));
  // Takes the text between the '@' and the next space, for example 1700000000.000042.
  const std::string stamp =
      journal.substr(prefix.size(), journal.find(' ', prefix.size()) - prefix.size());
  // The dot and exactly six digits must end the stamp; only then can the fraction be added below
  // as a count of microseconds, "000042" being read as 42.
  ASSERT_EQ(stamp.size(), stamp.find('.') + 7) << stamp;
  const long long since = std::stoll(stamp.substr(0, stamp.find('.'))) * 1000000 +
                          std::stoll(stamp.substr(stamp.find('.') + 1));
  EXPECT_LE(before, since);
  EXPECT_LE(since, started);
}

// "enable --now" leaves an active service on its old process: when the run
// changed its settings, an active service is restarted and then waited for
// as after a start; an inactive one is started with the new settings anyway.
TEST_F(StartTest, RestartOnlyAnActiveServiceWhoseSettingsChanged) {
  const std::string line = "Restarting Quelto to apply the new settings...\n";
  struct Case {
    std::string name;
    bool changed;
    // No error means exit status 0, an active service; an error such as "exit status 3" means it
    // is not running.
    std::optional<base::Err> active;  // is-active's exit error
    std::optional<base::Err> restartErr;
    bool listens;
    std::string want;
    std::vector<std::string> commands;
    bool announced;
  };
  // The is-active query has to come before enable: afterwards an inactive service would have been
  // started too, and the answer could no longer tell whether an old process was running. Without
  // changed settings the query is not made at all.
  const Case cases[] = {
      {"nothing changed", false, std::nullopt, std::nullopt, true, "(ok)", {kEnable}, false},
      {"changed and active",
       true,
       std::nullopt,
       std::nullopt,
       true,
       "(ok)",
       {kIsActive, kEnable, kRestart},
       true},
      {"changed, inactive",
       true,
       base::Err("exit status 3"),
       std::nullopt,
       true,
       "(ok)",
       {kIsActive, kEnable},
       false},
      {"restart refused",
       true,
       std::nullopt,
       base::Err("exit status 1"),
       true,
       "Quelto failed to start: systemctl restart quelto: exit status 1 (Job for quelto.service "
       "failed.)",
       {kIsActive, kEnable, kRestart},
       true},
      {"restarted, never listens",
       true,
       std::nullopt,
       std::nullopt,
       false,
       "Quelto failed to start: dial tcp 127.0.0.1:8080: connect: connection refused",
       {kIsActive, kEnable, kRestart, kShow, kJournal, kStop},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = DialHost{};
    // The single answer repeats, so the port either accepts from the first dial or refuses until
    // the timeout.
    host_.answers = {c.listens ? base::Status{} : refused("127.0.0.1:8080")};
    host_.onRun(kIsActive, {"", c.active});
    // The output is scripted in every case but reaches the message only when the restart fails,
    // with its final newline trimmed.
    host_.onRun(kRestart, {"Job for quelto.service failed.\n", c.restartErr});
    std::ostringstream out;
    auto st = startQuelto(sys::Context::background(), host_, c.listens ? 5s : 50ms, paths_,
                          {.RestartIfActive = c.changed, .Secrets = {}, .out = &out});
    std::string got = message(st);
    EXPECT_EQ(got.substr(0, got.find('\n')), c.want);
    EXPECT_EQ(commandsRun(host_), c.commands);
    // The notice is printed before the outcome of the restart is known, so it is expected for a
    // refused restart as well.
    EXPECT_EQ(out.str(), c.announced ? line : "");
    // A refused restart ends the run before the wait; in every other case the port is dialed at
    // least once.
    EXPECT_EQ(host_.dials > 0, !c.restartErr);
  }
}

// The command's output is cut to 400 characters and an ellipsis is added. The first line has 64
// characters with its newline, so 336 of the 500 z's remain. As nothing was started, there is no
// dial, no journal query and no stop.
TEST_F(StartTest, EnableFailureCarriesTheCommandOutput) {
  const std::string said = "Failed to enable unit: Unit file quelto.service does not exist.\n";
  host_.onRun(kEnable, {said + std::string(500, 'z'), base::Err("exit status 1")});
  auto st = startQuelto(sys::Context::background(), host_, 5s, paths_);
  EXPECT_EQ(message(st), "Quelto failed to start: systemctl enable --now quelto: exit status 1 (" +
                             said + std::string(400 - said.size(), 'z') + "\u2026)");
  EXPECT_EQ(host_.dials, 0);
  EXPECT_EQ(host_.commands(), std::vector<std::string>{kEnable});
}

// An interrupt ends the run as a cancellation and leaves the unit running:
// no report, no stop.
TEST_F(StartTest, CancellationBeforeAndDuringTheWait) {
  // No answers are scripted, so only the cancellation can end these waits early. The zero timeout
  // case reaches a third attempt, which it could not if zero meant no waiting.
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    int cancelAt;  // dial attempt that cancels; 0: cancelled before the start
    std::vector<std::string> commands;
  } cases[] = {
      {"before the start", 30s, 0, {}},
      {"during the wait", 30s, 2, {kEnable}},
      {"a zero timeout waits the default time", 0s, 3, {kEnable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = DialHost{};
    auto [ctx, cancel] = sys::withCancel(sys::Context::background());
    if (c.cancelAt == 0) cancel();
    // Attempts are numbered from 1, so a cancelAt of 0 never matches here and relies on the cancel
    // call above. The callback refers to this round's cancel; host_ is replaced at the start of
    // the next round before anything dials again.
    host_.onDial = [&, at = c.cancelAt](int n) {
      if (n == at) cancel();
    };
    auto st = startQuelto(ctx, host_, c.timeout, paths_);
    EXPECT_EQ(message(st), "Setup canceled: context canceled");
    EXPECT_EQ(host_.commands(), c.commands);
  }
}

// The first line prefers the systemd summary, falls back to the readiness error, and with neither
// runs straight on into "Executable:". A journal line that names a secret setting is dropped
// whole; a line that merely contains a secret value keeps its other words around [redacted].
TEST_F(StartTest, FailureReport) {
  // Canary secrets of the env file the run wrote must not reach the report.
  const std::string smtpPassword = "canary-smtp-0x5eed";
  const std::string secretKey = std::string(60, 'c') + "dead";
  config::EnvMap env = {{"QUELTO_SECRET_KEY", secretKey},
                        {"QUELTO_SMTP_PASSWORD", smtpPassword},
                        {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "canary admin password"}};
  ASSERT_TRUE(sys::mkdirAll(paths_.ConfigDir, 0750));
  ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env), 0640));
  // Differs from the /usr/bin/quelto seen in the other reports, which shows that the path comes
  // from paths_.
  paths_.Bin = "/opt/quelto/bin/quelto";

  struct Case {
    std::string name, show, journal;
    std::optional<base::Err> last;
    std::string want;
  } cases[] = {
      {"exec failure with journal",
       "ExecMainStatus=203\nResult=exit-code\nNRestarts=5\nExecMainCode=1\n",
       "Starting quelto\n"
       "smtp login failed for " +
           smtpPassword +
           "\n"
           "QUELTO_Smtp_Password is " +
           smtpPassword +
           "\n"
           "\n"
           "key " +
           secretKey +
           " rejected\n"
           "admin canary admin password\n",
       base::Err("dial tcp 127.0.0.1:8080: connect: connection refused"),
       "Quelto failed to start: systemd: status=203/EXEC\n"
       "Executable: /opt/quelto/bin/quelto\n"
       "\n"
       "See:\n"
       "journalctl -u quelto -n 50 --no-pager\n"
       "\n"
       "Starting quelto\n"
       "smtp login failed for [redacted]\n"
       "key [redacted] rejected\n"
       "admin [redacted]"},
      {"no systemd summary: the readiness error", "NRestarts=0\n", " \n\n",
       base::Err("dial tcp 127.0.0.1:8080: i/o timeout"),
       "Quelto failed to start: dial tcp 127.0.0.1:8080: i/o timeout\n"
       "Executable: /opt/quelto/bin/quelto\n"
       "\n"
       "See:\n"
       "journalctl -u quelto -n 50 --no-pager"},
      {"neither", "", "", std::nullopt,
       "Quelto failed to start: Executable: /opt/quelto/bin/quelto\n"
       "\n"
       "See:\n"
       "journalctl -u quelto -n 50 --no-pager"},
  };
  // A start time with only 42 microseconds in its fraction, so that a query built without zero
  // padding would not match the scripted one.
  const auto since =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000000042));
  const std::string journal =
      "journalctl -u quelto --since @1700000000.000042 -n 40 --reverse --no-pager -o cat";
  ASSERT_EQ(journalAt(since), journal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = DialHost{};
    // Both queries fail as systemctl and journalctl do for a failed unit;
    // their output is still used.
    host_.onRun(kShow, {c.show, base::Err("exit status 3")});
    // The reply is newest first, as the command prints it, while the expected report reads oldest
    // first: startFailure has to turn the lines around again.
    host_.onRun(journal, {newestFirst(c.journal), base::Err("exit status 1")});
    base::Err err =
        startFailure(sys::Context::background(), host_, c.last, paths_, since, secretsFromEnv(env));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.component(), "Quelto failed to start");
    // The stop comes last, after the state and the journal have been read, so that neither shows
    // the effects of stopping the unit.
    EXPECT_EQ(host_.commands(), (std::vector<std::string>{kShow, journal, kStop}));
    EXPECT_THAT(err.message(), Not(HasSubstr(smtpPassword)));
  }
}

// The journal may hold what the service logged with settings quelto.env no
// longer has (those detection found before this run), with those the run
// wrote and with the run's own answers: every one of them is hidden, a
// secret that holds another whole.
TEST_F(StartTest, ReportHidesEverySecretTheRunKnows) {
  const std::string now = "canary-now-91c";               // quelto.env as written
  const std::string before = "canary-before-77d";         // quelto.env before the run
  const std::string answer = "canary-answer-3e0";         // an answer not written yet
  // If the shorter secret were replaced first, "x[redacted]-and-more" would remain and give away
  // part of the longer one. The list below names the shorter one first, so the order given by the
  // caller must not decide.
  const std::string longer = "x" + answer + "-and-more";  // holds the answer
  const auto since = std::chrono::system_clock::now();
  // The same time point is used for the scripted query and for the call; a second reading of the
  // clock would give another command text and the reply would not be found.
  host_.onRun(journalAt(since), says(newestFirst("google " + now + "\nold smtp " + before +
                                                 "\nadmin " + answer + "\nkey " + longer + "\n")));
  // One secret is passed with blanks around it although the journal has it without: values are
  // trimmed before they are searched for.
  base::Err err = startFailure(sys::Context::background(), host_, base::Err("timeout"), paths_,
                               since, {answer, "  " + before + " ", "", longer, now});
  EXPECT_EQ(err.message(),
            "Quelto failed to start: timeout\nExecutable: /usr/bin/quelto\n\nSee:\n"
            "journalctl -u quelto -n 50 --no-pager\n\n"
            "google [redacted]\nold smtp [redacted]\nadmin [redacted]\nkey [redacted]");
}

// A unit that cannot be stopped may go on restarting: the report says so and
// how to stop it.
TEST_F(StartTest, AStopThatFailsIsInTheReport) {
  const auto since = std::chrono::system_clock::now();
  // The output is trimmed and set in parentheses after the exit error, as for a failed enable or
  // restart, and the note follows the rest of the report after a blank line.
  host_.onRun(kStop,
              {"Failed to stop quelto.service: Access denied\n", base::Err("exit status 1")});
  base::Err err =
      startFailure(sys::Context::background(), host_, base::Err("timeout"), paths_, since);
  EXPECT_THAT(
      err.message(),
      ::testing::EndsWith("journalctl -u quelto -n 50 --no-pager\n\n"
                          "The unit could not be stopped: exit status 1 (Failed to stop "
                          "quelto.service: Access denied); run: sudo systemctl stop quelto"));
  // A failed stop adds to the report but does not replace the start failure as its subject.
  EXPECT_EQ(err.component(), "Quelto failed to start");
}

TEST_F(StartTest, ReportWithoutAReadableEnvFileStillFilters) {
  // With no path set the report still has an Executable line and names /usr/bin/quelto.
  paths_.Bin.clear();
  const auto since = std::chrono::system_clock::now();
  // No env file was written and no secrets are passed, so the second line can only be dropped for
  // the setting it names.
  host_.onRun(journalAt(since), {"fine\nQUELTO_SECRET_KEY=abc\n", std::nullopt});
  base::Err err =
      startFailure(sys::Context::background(), host_, base::Err("timeout"), paths_, since);
  EXPECT_EQ(err.message(),
            "Quelto failed to start: timeout\nExecutable: /usr/bin/quelto\n\nSee:\n"
            "journalctl -u quelto -n 50 --no-pager\n\nfine");
}

// A loopback port held by this test: listening, or bound only, so that
// connections to it are refused and no one else takes it meanwhile.
class LoopbackPort {
 public:
  // The port in the zeroed address is 0, which lets the kernel choose a free one. Tests running
  // side by side therefore do not compete for a fixed number.
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(fd_, sa, len), 0);
    // Writes the chosen port back into addr, in network byte order; it has to follow bind, and the
    // address text is built from it.
    EXPECT_EQ(::getsockname(fd_, sa, &len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // The port stays taken until this point, so the object has to outlive the start that dials it.
  ~LoopbackPort() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// The same start through the system host: real processes (systemctl and
// journalctl stand-ins first on PATH) and a real loopback socket.
TEST_F(StartTest, ThroughTheSystemHost) {
  testing::ShimState shims;
  testing::ScopedEnv path("PATH",
                          std::string(QUELTO_SHIM_DIR) + ":" + std::string(testing::kSystemPath));
  shims.addUnit("quelto");
  ASSERT_TRUE(sys::mkdirAll(shims.path() + "/show", 0755));
  ASSERT_TRUE(sys::writeFileSync(shims.path() + "/show/quelto",
                                 "ExecMainStatus=203\nResult=exit-code\nNRestarts=4\n", 0644));
  // The same value stands in the journal, in the env file and in the secrets passed to the start,
  // and the expected report shows [redacted] in its place.
  const std::string canary = "canary-google-secret-7f3a";
  shims.setJournal("quelto", "quelto: cannot exec\nclient " + canary + " refused\n");
  ASSERT_TRUE(sys::mkdirAll(paths_.ConfigDir, 0750));
  ASSERT_TRUE(
      sys::writeFileSync(paths_.EnvFile(), "QUELTO_GOOGLE_CLIENT_SECRET=" + canary + "\n", 0640));

  struct Case {
    std::string name;
    bool listening;
    bool ok;
  } cases[] = {{"listening", true, true}, {"refusing", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each round, released at its end. The refusing one is bound without listening,
    // so the dial fails with a real refusal.
    LoopbackPort port(c.listening);
    paths_.ListenAddr = port.address();
    SystemHost host;
    auto st = startQuelto(sys::Context::background(), host, 1s, paths_, {.Secrets = {canary}});
    EXPECT_TRUE(shims.exists("enabled/quelto"));
    // The first round leaves the unit active, so its absence after the second shows that the
    // failed start stopped it. The unit stays enabled in both rounds.
    EXPECT_EQ(shims.exists("active/quelto"), c.ok);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Quelto failed to start: systemd: status=203/EXEC\n"
              "Executable: /usr/bin/quelto\n\nSee:\njournalctl -u quelto -n 50 --no-pager\n\n"
              "quelto: cannot exec\nclient [redacted] refused");
  }
}

}  // namespace
}  // namespace quelto::setup
