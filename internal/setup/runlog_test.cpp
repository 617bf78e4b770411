#include "internal/setup/runlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-12-19T00:47:12.123Z
system_clock::time_point when(int64_t ms = 1797641232123) {
  return system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string readAll(const std::string& path) {
  auto text = sys::readFile(path);
  return text ? *text : "";
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QUELTO_SKIP() << "the log directory must be root's";
  }
  std::string dir() const { return root_.file("var/log/quelto-setup"); }

  std::shared_ptr<RunLog> open(system_clock::time_point t = when()) {
    auto log = RunLog::open(dir(), t);
    EXPECT_TRUE(log) << log.error().message();
    return log ? *log : nullptr;
  }

  testing::TempDir root_{"quelto-runlog"};
};

TEST(RunLogName, IsTheUTCStartTimeToTheMillisecond) {
  EXPECT_EQ(runLogName(when()), "2026-12-19T00-47-12.123Z.log");
  EXPECT_EQ(runLogName(when(1797641232005)), "2026-12-19T00-47-12.005Z.log");
  struct Case {
    std::string name;
    bool matches;
  } cases[] = {
      {"2026-12-19T00-47-12.123Z.log", true},    {"2026-12-19T00:47:12.123Z.log", false},
      {"2026-12-19T00-47-12.123Z.log.1", false}, {"2026-12-19T00-47-12Z.log", false},
      {"x026-12-19T00-47-12.123Z.log", false},   {"notes.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRunLogName(c.name), c.matches);
  }
}

TEST(RunLogDir, FollowsTheOverride) {
  EXPECT_EQ(runLogDir(Environment{}), "/var/log/quelto-setup");
  EXPECT_EQ(runLogDir(Environment{{"QUELTO_SETUP_LOG_DIR", ""}}), "/var/log/quelto-setup");
  EXPECT_EQ(runLogDir(Environment{{"QUELTO_SETUP_LOG_DIR", "/tmp/x"}}), "/tmp/x");
}

TEST_F(RunLogTest, RootOnlyFilesInARootOnlyDirectoryAndUniqueNames) {
  ASSERT_TRUE(fs::create_directories(dir()));
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);  // an existing directory gets its mode
  auto first = open();
  auto second = open();  // the same millisecond
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path(), dir() + "/2026-12-19T00-47-12.123Z.log");
  EXPECT_EQ(second->path(), dir() + "/2026-12-19T00-47-12.124Z.log");
  auto d = sys::lstatPath(dir());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode & 07777, 0700u);
  for (const auto& log : {first, second}) {
    auto f = sys::lstatPath(log->path());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mode & 07777, 0600u);
    EXPECT_EQ(f->uid, 0u);
  }
}

TEST_F(RunLogTest, TheTwentyFirstRemovesTheOldestLogOnly) {
  ASSERT_TRUE(fs::create_directories(dir()));
  for (int i = 0; i < 20; ++i)
    root_.write("var/log/quelto-setup/" + runLogName(when(1797641232123 + i * 1000)), "old\n",
                0600);
  // Not logs: they stay whatever their names say.
  root_.write("var/log/quelto-setup/notes.txt", "keep\n", 0600);
  const std::string olderDir = runLogName(when(1000));
  fs::create_directory(dir() + "/" + olderDir);
  const std::string olderLink = runLogName(when(2000));
  fs::create_symlink("/etc/passwd", dir() + "/" + olderLink);

  auto log = open(when(1797641232123 + 20 * 1000));
  ASSERT_TRUE(log);
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i)
    want.push_back(runLogName(when(1797641232123 + i * 1000)));
  want.push_back(olderDir);
  want.push_back(olderLink);
  want.push_back("notes.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir()), want);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(RunLogTest, RefusesALinkOrADirectoryRootDoesNotOwn) {
  ASSERT_TRUE(fs::create_directories(root_.file("var/log")));
  const std::string elsewhere = root_.file("elsewhere");
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_symlink(elsewhere, dir());
  auto linked = RunLog::open(dir(), when());
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message(), HasSubstr("open " + dir()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  auto still = sys::lstatPath(elsewhere);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->mode & 07777, 0755u) << "the link's target keeps its mode";

  fs::remove(dir());
  ASSERT_TRUE(fs::create_directory(dir()));
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  auto foreign = RunLog::open(dir(), when());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), dir() + " is owned by uid 65534, not root");
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(RunLogTest, CommandsWithStatusDurationAndBoundedOutput) {
  auto log = open();
  ASSERT_TRUE(log);
  log->command("docker", {"info", "--format", "{{.ID}} x"}, {"ok\n", std::nullopt},
               std::chrono::milliseconds(1500));
  std::string big(3000, 'a');
  big += std::string(3000, 'b');
  log->command("apt-get", {"update"}, {big, base::Err("exit status 100")},
               std::chrono::milliseconds(20));
  log->command("true", {}, {"", std::nullopt}, std::chrono::milliseconds(1));
  const std::string text = readAll(log->path());
  EXPECT_THAT(text, HasSubstr(" $ docker info --format \"{{.ID}} x\"\n"));
  EXPECT_THAT(text, HasSubstr("   ok after 1.500 s, output 3 bytes:\n  | ok\n"));
  EXPECT_THAT(text, HasSubstr(" $ apt-get update\n"));
  EXPECT_THAT(text, HasSubstr("   exit status 100 after 0.020 s, output 6000 bytes:\n"));
  EXPECT_THAT(text, HasSubstr("  | " + std::string(3000, 'a') + std::string(1096, 'b') +
                              "\n  [output cut at 4096 bytes, 1904 more not logged]\n"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(1097, 'b'))));
  EXPECT_THAT(text, HasSubstr(" $ true\n"));
  EXPECT_THAT(text, HasSubstr("   ok after 0.001 s, no output\n"));
}

// Every kind of secret, in the arguments, the output, the error and the
// progress lines; one that straddles the cut leaves no part behind.
TEST_F(RunLogTest, EverySecretIsRedacted) {
  const std::vector<std::string> secrets = {
      "admin-pw-1", "smtp-pw-2", "google-secret-3",
      "c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7"};
  auto log = open();
  ASSERT_TRUE(log);
  log->addSecrets({" " + secrets[0] + " ", ""});
  log->addSecrets({secrets[1], secrets[2], secrets[3]});
  std::string output = std::string(4090, '.') + secrets[3] + "\n";
  for (const std::string& s : secrets)
    output += "value " + s + "\n";
  log->command("env", {"QUELTO_SMTP_PASSWORD=" + secrets[1], "with \"" + secrets[0] + "\" quoted"},
               {output, base::Err("exit status 1: " + secrets[2])}, std::chrono::seconds(1));
  std::ostringstream terminal;
  {
    LogTee tee(terminal, log);
    std::ostream out(&tee);
    out << "Checking " << secrets[0] << "...\n" << std::flush;
    out << "no newline " << secrets[3];
  }
  EXPECT_EQ(terminal.str(),
            "Checking " + secrets[0] + "...\nno newline " + secrets[3]);  // the terminal as is
  const std::string text = readAll(log->path());
  for (const std::string& s : secrets) {
    EXPECT_THAT(text, Not(HasSubstr(s)));
    EXPECT_THAT(text, Not(HasSubstr(s.substr(0, 6))));
  }
  EXPECT_THAT(text, HasSubstr("$ env QUELTO_SMTP_PASSWORD=[redacted] \"with \\\"[redacted]\\\" "
                              "quoted\"\n"));
  EXPECT_THAT(text, HasSubstr("   exit status 1: [redacted] after"));
  EXPECT_THAT(text, HasSubstr(" Checking [redacted]...\n"));
  EXPECT_THAT(text, HasSubstr(" no newline [redacted]\n"));
}

// The Host around the run's: each command is logged with its outcome and
// forwarded; so are the probes, which run no command of their own here.
TEST_F(RunLogTest, TheLoggingHostLogsAndForwards) {
  auto log = open();
  ASSERT_TRUE(log);
  auto fake = std::make_shared<testing::FakeHost>();
  fake->onRun("systemctl is-active apache2", {"inactive\n", base::Err("exit status 3")});
  fake->units.insert("quelto");
  LoggingHost host(fake, log);
  CommandResult r = host.Run(sys::Context::background(), "systemctl", {"is-active", "apache2"});
  EXPECT_EQ(r.output, "inactive\n");
  ASSERT_TRUE(r.err);
  std::vector<bool> answers =
      probeAll(host, {{Probe::Kind::kUnit, "quelto"}, {Probe::Kind::kContainer, "quelto-qgis"}});
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  auto main = host.UnitMainProcess(sys::Context::background(), "apache2");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->children, std::vector<pid_t>{101});
  EXPECT_THAT(fake->commands(), ::testing::Contains("systemctl is-active apache2"));
  const std::string text = readAll(log->path());
  EXPECT_THAT(text, HasSubstr(" main process of apache2: pid 100 (active), children: 101\n"));
  EXPECT_THAT(text, HasSubstr(" $ systemctl is-active apache2\n"));
  EXPECT_THAT(text, HasSubstr("   " + r.err->message() + " after "));
  EXPECT_THAT(text, HasSubstr("  | inactive\n"));
  EXPECT_THAT(text, HasSubstr(" unit quelto: exists\n"));
  EXPECT_THAT(text, HasSubstr(" container quelto-qgis: absent\n"));
}

// The network questions of the check before Certbot are logged with their
// answers and forwarded.
TEST_F(RunLogTest, TheLoggingHostLogsTheNetworkQuestions) {
  auto log = open();
  ASSERT_TRUE(log);
  auto fake = std::make_shared<testing::FakeHost>();
  fake->addresses["q.example.org"] = {"203.0.113.7", "2001:db8::7"};
  fake->portHolder = {true, 4242, "nginx"};
  fake->fetchHook = [](const std::string&, const std::string&, const std::string&) {
    sys::PlainHTTPAnswer a;
    a.connected = true;
    a.status = 404;
    a.body = "nope";
    return a;
  };
  LoggingHost host(fake, log);
  auto addresses = host.ResolveHost("q.example.org");
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->size(), 2u);
  auto none = host.ResolveHost("nx.example.org");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  sys::PlainHTTPAnswer a =
      host.FetchHTTP(sys::Context::background(), "127.0.0.1:80", "q.example.org", "/x");
  EXPECT_EQ(a.status, 404);
  auto holder = host.TCPPortHolder(80);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, 4242);
  EXPECT_TRUE(host.RemoveDirectory("/run/quelto-acme-preflight"));
  EXPECT_THAT(fake->calls,
              ::testing::ElementsAre("resolve q.example.org", "resolve nx.example.org",
                                     "fetch 127.0.0.1:80 q.example.org /x", "portholder 80",
                                     "rmdir /run/quelto-acme-preflight"));
  const std::string text = readAll(log->path());
  EXPECT_THAT(text, HasSubstr(" resolve q.example.org: 203.0.113.7, 2001:db8::7\n"));
  EXPECT_THAT(text, HasSubstr(" resolve nx.example.org: no address\n"));
  EXPECT_THAT(text,
              HasSubstr(" GET http://127.0.0.1:80/x (Host: q.example.org): status 404, 4 bytes\n"));
  EXPECT_THAT(text, HasSubstr(" TCP port 80: held by nginx (pid 4242)\n"));
  EXPECT_THAT(text, HasSubstr(" rmdir /run/quelto-acme-preflight: ok\n"));
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// The proxy's password, as given and decoded, is redacted from the log's
// first line on: in the arguments of a command and in what it prints.
TEST_F(RunLogTest, TheProxyPasswordIsRedactedFromTheStart) {
  const std::string url = "http://ops:pw-canary%21@proxy:3128";
  Options opts;
  opts.Env = Environment{{"QUELTO_SETUP_LOG_DIR", dir()}, {"HTTPS_PROXY", url}};
  auto fake = std::make_shared<testing::FakeHost>();
  fake->onRun("env https_proxy=" + url + " apt-get update",
              {"Err:1 via " + url + " (pw-canary!)\n", base::Err("exit status 100")});
  opts.Host = fake;
  std::ostringstream terminal, errors;
  opts.Out = &terminal;
  std::string path;
  {
    RunLogSession session(opts, {"--non-interactive"}, errors);
    ASSERT_TRUE(session.log());
    path = session.log()->path();
    (void)opts.host()->Run(sys::Context::background(), "env",
                           {"https_proxy=" + url, "apt-get", "update"});
    *opts.out() << "Proxy " << url << "\n" << std::flush;
  }
  const std::string text = readAll(path);
  EXPECT_THAT(text, Not(HasSubstr("pw-canary")));
  EXPECT_THAT(text, HasSubstr("$ env https_proxy=http://ops:[redacted]@proxy:3128 apt-get update"));
  EXPECT_THAT(text, HasSubstr("  | Err:1 via http://ops:[redacted]@proxy:3128 ([redacted])\n"));
  EXPECT_THAT(text, HasSubstr(" Proxy http://ops:[redacted]@proxy:3128\n"));
}

}  // namespace
}  // namespace quelto::setup
