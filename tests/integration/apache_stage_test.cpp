// The Apache stage against the machine's real Apache, a real Certbot and a
// real ACME server (pebble), with the stand-in application behind the proxy.
//
// The test takes the machine's Apache lock for its whole length, saves every
// tree it touches (/etc/apache2 with a2enmod's records and Apache's logs,
// /etc/letsencrypt with Certbot's work and log directories, /etc/hosts, the
// trust store) and puts them back byte for byte, and ends exactly the
// processes it started. systemd is not PID 1 here, so "systemctl reload
// apache2" is answered by a stand-in first on PATH that runs
// "apache2ctl graceful".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/build_config.h"
#include "internal/base/text.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/apache_stage.h"
#include "internal/setup/records.h"
#include "internal/setup/testing/background.h"
#include "internal/setup/testing/file_tree.h"
#include "internal/setup/testing/message.h"
#include "internal/setup/testing/pebble.h"
#include "internal/setup/testing/recording_proxy.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/sys/file.h"
#include "internal/sys/net.h"
#include "internal/sys/process.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::FileTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kHost = "quelto.e2e.test";
const std::string kEmail = "ops@quelto.e2e.test";
const std::string kAppAnswer = "Quelto is running.\n";
const std::string kPackagedTemplates = std::string(QUELTO_APP_DIR) + "/share/apache";
const std::string kLockFile = "/run/lock/quelto-tests-apache.lock";
const std::string kApachePidFile = "/var/run/apache2/apache2.pid";
// a2enmod and a2ensite keep their own records under /var/lib/apache2.
const std::vector<std::string> kSavedTrees = {
    "/etc/apache2",     "/var/lib/apache2",     "/var/log/apache2",
    "/etc/letsencrypt", "/var/lib/letsencrypt", "/var/log/letsencrypt",
    "/etc/hosts",       "/etc/ssl/certs",       "/usr/local/share/ca-certificates"};

// Set by the fixture: the CA of pebble's listener, and the record of
// Certbot's failures the stage keeps for these tests (never the machine's).
std::string gListenerCA;
std::string gACMEFailures;

const std::string kUnreachableACME = "https://127.0.0.1:14009/dir";

// The remaining actions of a run that told Certbot about server and CA.
std::vector<std::string> remainingCertbot(
    const std::string& server = testing::Pebble::kDirectoryURL,
    const std::string& bundle = gListenerCA) {
  std::string command = "certbot --apache -d " + kHost;
  if (!server.empty()) command += " --server " + server;
  if (!bundle.empty()) command = "REQUESTS_CA_BUNDLE=" + bundle + " " + command;
  return {"HTTP site quelto is enabled and reverse-proxies " + kHost +
              " to http://127.0.0.1:8080/. The HTTPS site was not enabled because certificate "
              "files are not present.",
          "Remaining TLS action: sudo " + command,
          "After certificates exist: sudo a2ensite quelto-le-ssl && sudo apache2ctl configtest && "
          "sudo systemctl reload apache2"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string readText(const std::string& path) {
  auto text = sys::readFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// The real host, with every command it runs written down.
class RecordingHost : public SystemHost {
 public:
  std::vector<std::string> commands;

  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    commands.push_back(base::join(concat({program}, args), " "));
    return SystemHost::Run(ctx, program, args);
  }
  // Runs of program, directly or behind env's assignments.
  size_t count(const std::string& program) const {
    return static_cast<size_t>(
        std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
          return c.starts_with(program + " ") ||
                 (c.starts_with("env ") && c.find(" " + program + " ") != std::string::npos);
        }));
  }
  bool ran(const std::string& program) const { return count(program) > 0; }
};

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
  std::string error;

  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.status << " " << a.location << " " << base::quote(a.body) << " " << a.error;
}

// One request with curl and its default certificate verification (the
// system trust store) unless extra arguments say otherwise.
Answer curlGet(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      "-sS", "--noproxy", "*", "--max-time", "30", "-w", "\n@@%{http_code} %{redirect_url}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  sys::RunResult r = sys::run(sys::Context::background(), "curl", args);
  Answer a;
  const size_t mark = r.output.rfind("\n@@");
  if (mark == std::string::npos) {
    a.error = base::trimmed(r.output);
    return a;
  }
  a.body = r.output.substr(0, mark);
  std::string tail = r.output.substr(mark + 3);
  const size_t space = tail.find(' ');
  a.status = std::atoi(tail.substr(0, space).c_str());
  if (space != std::string::npos) a.location = base::trimmed(tail.substr(space + 1));
  if (!r.ok()) a.error = r.err->message();
  return a;
}

// A graceful restart lets old workers finish; the answer of the new
// configuration is awaited rather than taken from the first request.
Answer awaitAnswer(const std::string& url, const std::function<bool(const Answer&)>& wanted,
                   const std::vector<std::string>& extra = {}) {
  Answer a;
  for (int i = 0; i < 100; ++i) {
    a = curlGet(url, extra);
    if (wanted(a)) break;
    std::this_thread::sleep_for(100ms);
  }
  return a;
}

bool isApp(const Answer& a) {
  return a.status == 200 && a.body == kAppAnswer;
}

bool portTaken(int port) {
  return sys::dialTCP("tcp", "127.0.0.1:" + std::to_string(port), 1s).has_value();
}

// The pid in Apache's pid file when it names a living apache2.
std::optional<pid_t> apachePid() {
  auto text = sys::readFile(kApachePidFile);
  if (!text) return std::nullopt;
  const pid_t pid = std::atoi(base::trimmed(*text).c_str());
  if (pid <= 0) return std::nullopt;
  auto comm = sys::readFile("/proc/" + std::to_string(pid) + "/comm");
  auto stat = sys::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!comm || base::trimmed(*comm) != "apache2" || !stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z')
    return std::nullopt;  // a zombie runs nothing
  return pid;
}

// What the stage may change: the files and links of the two site
// directories, backups aside.
bool outsideTheSites(const std::string& path) {
  return !(path.starts_with("sites-available/") || path.starts_with("sites-enabled/")) ||
         path.ends_with(".quelto-setup.bak");
}
std::vector<std::string> siteChanges(const FileTree& before) {
  return testing::treeChanges(before, testing::snapshotTree("/etc/apache2"), outsideTheSites);
}

Paths apachePaths(const std::string& templates = kPackagedTemplates) {
  Paths p;
  p.ApacheSitesAvailable = "/etc/apache2/sites-available";
  p.ApacheSitesEnabled = "/etc/apache2/sites-enabled";
  p.ApacheTemplates = templates;
  p.LetsEncryptOptions = "/etc/letsencrypt/options-ssl-apache.conf";
  return p;
}

ApacheHostFiles realFiles() {
  ApacheHostFiles files;
  files.acmeFailures = gACMEFailures;
  return files;
}

// Certbot reaches pebble through the operator's ACME settings.
Prepared prepared(std::string_view tls, std::string email = kEmail) {
  Prepared p;
  p.Answers.Hostname = kHost;
  p.Answers.TLS = std::string(tls);
  p.Answers.TLSEmail = std::move(email);
  p.Answers.ACMEServer = testing::Pebble::kDirectoryURL;
  p.Answers.ACMECABundle = gListenerCA;
  return p;
}

// The packaged templates with one change, in a directory of the test.
std::string templatesWith(const testing::TempDir& dir, const std::string& label,
                          const std::string& name, const std::string& from, const std::string& to) {
  const std::string out = dir.file(label);
  for (const char* t : {"quelto.conf", "quelto-le-ssl.conf"}) {
    std::string text = readText(kPackagedTemplates + "/" + t);
    if (text.find(from) == std::string::npos) ADD_FAILURE() << from << " not in " << t;
    if (name == t) text = base::replaceAll(text, from, to);
    dir.write(label + "/" + t, text);
  }
  return out;
}

class RealApacheTLS : public ::testing::Test {
 protected:
  struct World {
    int lock = -1;
    std::vector<std::pair<std::string, FileTree>> saved;
    std::unique_ptr<testing::TempDir> work;
    std::unique_ptr<testing::Pebble> pebble;
    std::unique_ptr<testing::BackgroundProcess> app;
    std::optional<pid_t> apache;
    std::unique_ptr<testing::ScopedEnv> path;
    // The trees each test starts from: the machine's, plus the ACME set-up.
    std::vector<std::pair<std::string, FileTree>> baseline;
    std::string skip;
    std::string broken;
    std::string killOnReload;  // the stand-in's marker file
  };
  static World* world;

  // pebble, with the root it signs with trusted (by curl and Apache's
  // visitors). Its listener's CA stays out of the trust store: Certbot is
  // told about it the way an operator tells it about a private ACME CA.
  static base::Status startPebble(World& w) {
    w.pebble = QUELTO_TRY(testing::Pebble::start(w.work->file("acme")));
    const std::string issuing = QUELTO_TRY(w.pebble->issuingRootPEM());
    QUELTO_TRY(sys::mkdirAll("/usr/local/share/ca-certificates", 0755));
    QUELTO_TRY(sys::writeFileSync("/usr/local/share/ca-certificates/quelto-test-acme-root.crt",
                                  issuing, 0644));
    QUELTO_TRY(testing::runChecked("update-ca-certificates", {}));
    return {};
  }

  // A new pebble, as a later run of the suite would have.
  static base::Status restartPebble() {
    World& w = *world;
    w.pebble->stop();
    w.pebble.reset();
    return startPebble(w);
  }

  static base::Status setUpWorld(World& w) {
    // Save first, so that whatever the set-up changes goes back.
    for (const std::string& root : kSavedTrees)
      w.saved.emplace_back(root, testing::snapshotTree(root));
    w.work = std::make_unique<testing::TempDir>("quelto-apache-tls-real");

    QUELTO_TRY(startPebble(w));
    gListenerCA = w.pebble->listenerCA();
    gACMEFailures = w.work->file("quelto-setup/acme-failures");

    std::string hosts = readText("/etc/hosts");
    if (!hosts.ends_with('\n')) hosts += '\n';
    QUELTO_TRY(sys::writeFileSync("/etc/hosts", hosts + "127.0.0.1 " + kHost + "\n", 0644));

    QUELTO_TRY(sys::mkdirAll(w.work->file("data"), 0700));
    w.app = std::make_unique<testing::BackgroundProcess>(
        "/usr/bin/env",
        std::vector<std::string>{
            "-i", "QUELTO_DEPLOYMENT=dedicated",
            "QUELTO_SECRET_KEY=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            "QUELTO_DATA_DIR=" + w.work->file("data"), "QUELTO_LISTEN_ADDR=127.0.0.1:8080",
            std::string(QUELTO_APP_DIR) + "/bin/quelto"});
    if (!w.app->waitListening("127.0.0.1:8080", 30s))
      return base::fail(base::Err("the application did not listen: " + w.app->stop().output));

    w.killOnReload = w.work->file("kill-apache-at-next-reload");
    w.work->write(
        "bin/systemctl",
        "#!/bin/sh\n"
        "# systemd is not PID 1 here: the Apache this test started is reloaded,\n"
        "# started and asked after the way its control program does it. With the\n"
        "# marker file the next reload succeeds and Apache dies right after it,\n"
        "# as it does when it cannot load what the reload gave it.\n"
        "pidfile=" +
            kApachePidFile +
            "\n"
            "marker=" +
            w.killOnReload +
            "\n"
            "alive() {\n"
            "  pid=$(cat \"$pidfile\" 2>/dev/null) || return 1\n"
            "  state=$(cut -d' ' -f3 \"/proc/$pid/stat\" 2>/dev/null) || return 1\n"
            "  [ -n \"$state\" ] && [ \"$state\" != Z ]\n"
            "}\n"
            "case \"$*\" in\n"
            "  'reload apache2')\n"
            "    if [ -e \"$marker\" ]; then\n"
            "      rm -f \"$marker\"\n"
            "      apache2ctl graceful || exit 1\n"
            "      kill -TERM \"$(cat \"$pidfile\")\"\n"
            "      i=0\n"
            "      while alive && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
            "      exit 0\n"
            "    fi\n"
            "    exec apache2ctl graceful ;;\n"
            "  # Like systemd, a start returns once the main process is known: here\n"
            "  # once Apache has written its pid file. A pid file left by an Apache\n"
            "  # that exited names no running server (this machine's init may not\n"
            "  # have reaped it yet, and Apache would take it for one).\n"
            "  'start apache2')\n"
            "    alive || rm -f \"$pidfile\"\n"
            "    apache2ctl start || exit 1\n"
            "    i=0\n"
            "    while ! alive && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
            "    exit 0 ;;\n"
            "  'is-active apache2') if alive; then echo active; else echo inactive; exit 3; fi ;;\n"
            "  'show -p MainPID -p ActiveState apache2')\n"
            "    if alive; then echo \"MainPID=$pid\"; echo ActiveState=active\n"
            "    else echo MainPID=0; echo ActiveState=inactive; fi ;;\n"
            "  # Certbot's timer as systemd reports an enabled timer after boot.\n"
            "  'is-enabled certbot.timer'|'is-active certbot.timer')\n"
            "    if [ -e /etc/systemd/system/timers.target.wants/certbot.timer ]; then\n"
            "      [ \"$1\" = is-enabled ] && echo enabled || echo active\n"
            "    else\n"
            "      [ \"$1\" = is-enabled ] && { echo disabled; exit 1; }\n"
            "      echo inactive; exit 3\n"
            "    fi ;;\n"
            "  *) echo \"systemctl stand-in: $* is not supported\" >&2; exit 1 ;;\n"
            "esac\n",
        0755);
    w.path.reset();
    w.path = std::make_unique<testing::ScopedEnv>(
        "PATH", w.work->file("bin") + ":" + std::string(testing::kSystemPath));

    QUELTO_TRY(testing::runChecked("apache2ctl", {"start"}));
    for (int i = 0; i < 100 && !(w.apache = apachePid()); ++i)
      std::this_thread::sleep_for(100ms);
    if (!w.apache) return base::fail(base::Err("apache2ctl start left no running apache2"));
    for (const char* root :
         {"/etc/apache2", "/var/lib/apache2", "/etc/letsencrypt", "/var/lib/letsencrypt"})
      w.baseline.emplace_back(root, testing::snapshotTree(root));
    return {};
  }

  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
#if defined(__SANITIZE_ADDRESS__)
    w.skip = "the real Apache/Certbot/ACME tests run in the default preset only";
    return;
#endif
    if (::geteuid() != 0) {
      w.skip = "needs root: it drives the machine's Apache";
      return;
    }
    w.path = std::make_unique<testing::ScopedEnv>("PATH", std::string(testing::kSystemPath));
    for (const char* program : {"apache2ctl", "a2ensite", "a2enmod", "certbot", "pebble", "openssl",
                                "curl", "update-ca-certificates", "busybox"}) {
      if (!sys::lookPath(program)) {
        w.skip = std::string(program) +
                 " is not installed (./dev test installs apache2, certbot, "
                 "python3-certbot-apache, pebble, openssl, curl, busybox-static)";
        return;
      }
    }
    if (!sys::statPath("/usr/lib/python3/dist-packages/certbot_apache")) {
      w.skip = "Certbot's Apache plug-in is not installed (python3-certbot-apache)";
      return;
    }
    w.lock = ::open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (w.lock < 0 || ::flock(w.lock, LOCK_EX) != 0) {
      w.broken = "cannot lock " + kLockFile;
      return;
    }
    for (int port : {80, 443, 8080, 14000, 15000}) {
      if (portTaken(port)) {
        w.skip = "port " + std::to_string(port) + " is taken by a program this test did not start";
        return;
      }
    }
    if (auto st = setUpWorld(w); !st) w.broken = st.error().message();
  }

  static void TearDownTestSuite() {
    World& w = *world;
    // No Apache ran when the suite began (port 80 was free); whichever runs
    // now the fixture or its stand-in started, perhaps again after a test
    // stopped the first one.
    if (w.apache) {
      if (auto pid = apachePid()) {
        ::kill(*pid, SIGTERM);
        for (int i = 0; i < 200 && apachePid(); ++i)
          std::this_thread::sleep_for(50ms);
      }
    }
    if (w.app) w.app->stop();
    if (w.pebble) w.pebble->stop();
    w.path.reset();
    for (const auto& [root, tree] : w.saved) {
      if (auto st = testing::restoreTree(root, tree); !st)
        ADD_FAILURE() << "restore " << root << ": " << st.error().message();
    }
    if (w.lock >= 0) ::close(w.lock);
    delete world;
    world = nullptr;
  }

  // Every test starts from the machine as it was, plus the ACME set-up.
  void SetUp() override {
    if (!world->skip.empty()) QUELTO_SKIP() << world->skip;
    ASSERT_TRUE(world->broken.empty()) << world->broken;
    for (const auto& [root, tree] : world->baseline)
      ASSERT_TRUE(testing::restoreTree(root, tree)) << root;
    (void)sys::removePath(world->killOnReload);  // a test that stopped early may leave it
    (void)sys::removePath(gACMEFailures);
    ASSERT_TRUE(testing::runChecked("apache2ctl", {"graceful"}));
    served = awaitAnswer("http://" + kHost + "/", [](const Answer& a) { return a.status == 200; });
    ASSERT_EQ(served.status, 200) << served;
    before = testing::snapshotTree("/etc/apache2");
  }

  base::Expected<ApacheOutcome> configure(const Prepared& p, const Paths& paths = apachePaths()) {
    return configureApache(sys::Context::background(), host, &out, paths, p, realFiles());
  }

  RecordingHost host;
  std::ostringstream out;
  Answer served;  // what Apache answered for the host name before the run
  FileTree before;
};

RealApacheTLS::World* RealApacheTLS::world = nullptr;

TEST_F(RealApacheTLS, LetsEncryptOnAFreshHostThenASecondRun) {
  // Two earlier failures: below the limit, and cleared by the success.
  const ACMEFailure earlier{
      std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()) - std::chrono::minutes(5),
      kHost, "exit status 1: earlier"};
  ASSERT_TRUE(recordACMEFailure(gACMEFailures, earlier, Clock::now()));
  ASSERT_TRUE(recordACMEFailure(gACMEFailures, earlier, Clock::now()));
  auto got = configure(prepared(kTLSLetsEncrypt));
  ASSERT_TRUE(got) << got.error().message() << "\n" << out.str();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_THAT(got->RemainingActions, IsEmpty());
  EXPECT_THAT(got->Warnings, IsEmpty());
  // pebble is reached only through the operator's settings: no cli.ini
  // names it, and its listener's CA is in no trust store.
  EXPECT_FALSE(sys::lstatPath("/etc/letsencrypt/cli.ini") &&
               readText("/etc/letsencrypt/cli.ini").find("14000") != std::string::npos);
  EXPECT_EQ(host.count("certbot"), 2u);  // the issuance and the renewal's dry run
  EXPECT_THAT(host.commands, ::testing::Contains(
                                 "env REQUESTS_CA_BUNDLE=" + gListenerCA + " certbot --apache -d " +
                                 kHost + " --non-interactive --agree-tos -m " + kEmail +
                                 " --redirect --server " + testing::Pebble::kDirectoryURL));
  EXPECT_FALSE(sys::lstatPath(gACMEFailures));
  // The renewal is proven against the same server, trusting the same CA.
  EXPECT_THAT(
      host.commands,
      ::testing::Contains("env REQUESTS_CA_BUNDLE=" + gListenerCA +
                          " certbot renew --dry-run --no-random-sleep-on-renew --cert-name " +
                          kHost + " --server " + testing::Pebble::kDirectoryURL));
  ASSERT_TRUE(got->CertificateExpires);
  EXPECT_GT(*got->CertificateExpires, std::chrono::system_clock::now() + std::chrono::hours(24));

  Answer https = awaitAnswer("https://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(https)) << https;
  Answer http = curlGet("http://" + kHost + "/");
  EXPECT_EQ(http.status, 301) << http;
  EXPECT_EQ(http.location, "https://" + kHost + "/");
  // The sites are the tool's, with Certbot's certificate, not Certbot's own.
  const auto le = letsEncryptLive(kHost);
  EXPECT_EQ(readText("/etc/apache2/sites-available/quelto-le-ssl.conf"),
            sslVhost(readText(kPackagedTemplates + "/quelto-le-ssl.conf"), kHost, le.cert, le.key,
                     "/etc/letsencrypt/options-ssl-apache.conf"));
  EXPECT_THAT(siteChanges(before),
              ElementsAreArray(
                  {"added sites-available/quelto-le-ssl.conf", "added sites-available/quelto.conf",
                   "removed sites-enabled/000-default.conf",
                   "added sites-enabled/quelto-le-ssl.conf", "added sites-enabled/quelto.conf"}));

  // A second run finds certificate and HTTPS site and changes nothing.
  const FileTree afterFirst = testing::snapshotTree("/etc/apache2");
  RecordingHost again;
  auto second = configureApache(sys::Context::background(), again, nullptr, apachePaths(),
                                prepared(kTLSLetsEncrypt), realFiles());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->TLSState, "active");
  EXPECT_THAT(second->RemainingActions, IsEmpty());
  EXPECT_THAT(second->Warnings, IsEmpty());
  EXPECT_EQ(again.count("certbot"), 1u);  // the dry run only
  EXPECT_THAT(again.commands.back(), HasSubstr(" certbot renew --dry-run "));
  EXPECT_THAT(siteChanges(afterFirst), IsEmpty());
  https = awaitAnswer("https://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(https)) << https;
}

// The HTTP site serves the application whenever HTTPS is left pending.
TEST_F(RealApacheTLS, PendingOutcomesKeepTheHTTPSiteServing) {
  const std::vector<std::string> httpOnly = {"added sites-available/quelto.conf",
                                             "removed sites-enabled/000-default.conf",
                                             "added sites-enabled/quelto.conf"};
  struct Case {
    const char* name;
    std::string_view tls;
    std::string email;
    bool acmeUnreachable;
    bool wantCertbot;
    std::vector<std::string> wantActions;
  } cases[] = {
      {"Certbot cannot reach the ACME server", kTLSLetsEncrypt, kEmail, true, true,
       concat({"TLS provisioning failed: certbot could not issue a certificate."},
              remainingCertbot(kUnreachableACME))},
      {"blank e-mail: no Certbot", kTLSLetsEncrypt, "  ", false, false, remainingCertbot()},
      {"external: Certbot's settings are not used", kTLSExternal, kEmail, false, false,
       remainingCertbot("", "")},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) SetUp();
    if (HasFatalFailure()) return;
    first = false;
    Prepared p = prepared(c.tls, c.email);
    // As if pebble were stopped: nothing answers where Certbot is sent.
    if (c.acmeUnreachable) p.Answers.ACMEServer = kUnreachableACME;
    RecordingHost h;
    auto got =
        configureApache(sys::Context::background(), h, nullptr, apachePaths(), p, realFiles());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "pending");
    EXPECT_THAT(got->RemainingActions, ElementsAreArray(c.wantActions));
    EXPECT_EQ(h.ran("certbot"), c.wantCertbot);
    Answer http = awaitAnswer("http://" + kHost + "/", isApp);
    EXPECT_TRUE(isApp(http)) << http;
    EXPECT_THAT(siteChanges(before), ElementsAreArray(httpOnly));
    EXPECT_EQ(readText("/etc/apache2/sites-available/quelto.conf"),
              httpVhost(readText(kPackagedTemplates + "/quelto.conf"), kHost, false));
  }
}

// A self-signed certificate for kHost and its key, in a directory Apache may
// read.
void selfSigned(const testing::TempDir& tls, const std::string& cert, const std::string& key) {
  ASSERT_TRUE(testing::runChecked(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + kHost,
       "-addext", "subjectAltName=DNS:" + kHost, "-keyout", key, "-out", cert}));
  ASSERT_EQ(::chmod(tls.path().c_str(), 0755), 0);
}

// An operator's other site on port 80, which must keep answering whatever
// the stage does: a redirect, so Apache needs no files for it.
const std::string kOtherHost = "other.e2e.test";
const std::string kOtherTarget = "http://other-site.example/";

Answer otherAnswer() {
  return curlGet("http://127.0.0.1/", {"-H", "Host: " + kOtherHost});
}
bool isOther(const Answer& a) {
  return a.status == 302 && a.location == kOtherTarget;
}

void enableOtherSite() {
  ASSERT_TRUE(sys::writeFileSync("/etc/apache2/sites-available/quelto-test-other.conf",
                                 "<VirtualHost *:80>\n\tServerName " + kOtherHost +
                                     "\n\tRedirect 302 / " + kOtherTarget + "\n</VirtualHost>\n",
                                 0644));
  ASSERT_TRUE(testing::runChecked("a2ensite", {"quelto-test-other"}));
  ASSERT_TRUE(testing::runChecked("apache2ctl", {"graceful"}));
  Answer a = awaitAnswer("http://127.0.0.1/", isOther, {"-H", "Host: " + kOtherHost});
  ASSERT_TRUE(isOther(a)) << a;
}

TEST_F(RealApacheTLS, ExistingCertificateIsServed) {
  testing::TempDir tls("quelto-tls");
  const std::string cert = tls.file("chain.pem");
  const std::string key = tls.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(selfSigned(tls, cert, key));
  Prepared p = prepared(kTLSExisting);
  p.Answers.TLSCert = cert;
  p.Answers.TLSKey = key;
  auto got = configure(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_THAT(got->RemainingActions, IsEmpty());
  EXPECT_FALSE(host.ran("certbot"));
  const std::string site = readText("/etc/apache2/sites-available/quelto-le-ssl.conf");
  EXPECT_THAT(site, HasSubstr("SSLCertificateFile \"" + cert + "\"\n"));
  EXPECT_THAT(site, HasSubstr("SSLCertificateKeyFile \"" + key + "\"\n"));
  Answer https = awaitAnswer("https://" + kHost + "/", isApp, {"--cacert", cert});
  EXPECT_TRUE(isApp(https)) << https;
  Answer http = curlGet("http://" + kHost + "/");
  EXPECT_EQ(http.status, 301) << http;
}

// A failure on the HTTP path leaves the sites as they were and Apache
// serving what it served, on a fresh host and over an earlier installation.
TEST_F(RealApacheTLS, FailuresOnTheHTTPPathRestoreTheSites) {
  testing::TempDir dir("quelto-templates");
  const std::string broken = templatesWith(dir, "broken", "quelto.conf", "\tProxyRequests Off\n",
                                           "\tProxyRequests Off\n\tQueltoNoSuchDirective on\n");
  const std::string noReverse = templatesWith(dir, "no-reverse", "quelto.conf",
                                              "\tProxyPassReverse / http://127.0.0.1:8080/\n", "");
  struct Case {
    const char* name;
    bool earlier;  // an installation with an operator's certificate first
    std::string templates;
    std::string wantErr;  // a trailing '*' means "starts with"
    std::string wantInErr;
    std::vector<std::string> wantChanges;
  } cases[] = {
      {"broken directive, fresh host",
       false,
       broken,
       "Apache configuration invalid: apache2ctl configtest: exit status 1 (*",
       "QueltoNoSuchDirective",
       {}},
      {"broken directive, earlier installation",
       true,
       broken,
       "Apache configuration invalid: apache2ctl configtest: exit status 1 (*",
       "QueltoNoSuchDirective",
       {}},
      {"no ProxyPassReverse, fresh host",
       false,
       noReverse,
       "Apache configuration invalid: Quelto HTTP vhost missing ProxyPassReverse to "
       "127.0.0.1:8080",
       "",
       {}},
      {"no ProxyPassReverse, earlier installation",
       true,
       noReverse,
       "Apache configuration invalid: Quelto HTTP vhost missing ProxyPassReverse to "
       "127.0.0.1:8080",
       "",
       {}},
  };
  testing::TempDir tls("quelto-tls");
  const std::string cert = tls.file("chain.pem");
  const std::string key = tls.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(selfSigned(tls, cert, key));
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) SetUp();
    if (HasFatalFailure()) return;
    first = false;
    Prepared p = prepared(kTLSExisting);
    p.Answers.TLSCert = cert;
    p.Answers.TLSKey = key;
    Answer https;
    if (c.earlier) {
      auto earlier = configure(p);
      ASSERT_TRUE(earlier) << earlier.error().message();
      https = awaitAnswer("https://" + kHost + "/", isApp, {"--cacert", cert});
      ASSERT_TRUE(isApp(https)) << https;
      served =
          awaitAnswer("http://" + kHost + "/", [](const Answer& a) { return a.status == 301; });
      before = testing::snapshotTree("/etc/apache2");
    } else {
      p = prepared(kTLSLetsEncrypt);
    }

    RecordingHost h;
    auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(c.templates), p,
                               realFiles());
    ASSERT_FALSE(got);
    const std::string msg = got.error().message();
    testing::expectMessage(msg, c.wantErr);
    EXPECT_THAT(msg, HasSubstr(c.wantInErr));
    EXPECT_FALSE(h.ran("certbot"));
    EXPECT_THAT(siteChanges(before), ElementsAreArray(c.wantChanges));
    EXPECT_TRUE(testing::runChecked("apache2ctl", {"configtest"}));
    Answer now = awaitAnswer("http://" + kHost + "/", [&](const Answer& a) { return a == served; });
    EXPECT_EQ(now, served);
    if (c.earlier) {
      Answer stillHttps = awaitAnswer("https://" + kHost + "/", isApp, {"--cacert", cert});
      EXPECT_EQ(stillHttps, https);
    }
  }
}

// Apache refuses the sites only once Certbot has been: the sites go back to
// those this run validated, and Apache serves the application over HTTP.
TEST_F(RealApacheTLS, ConfigurationRefusedAfterCertbotReturnsToTheHTTPSite) {
  testing::TempDir dir("quelto-templates");
  const std::string templates =
      templatesWith(dir, "broken-https", "quelto-le-ssl.conf", "\tProxyRequests Off\n",
                    "\tProxyRequests Off\n\tQueltoNoSuchDirective on\n");
  RecordingHost h;
  auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(templates),
                             prepared(kTLSLetsEncrypt), realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(h.ran("certbot"));
  EXPECT_EQ(got->TLSState, "pending");
  EXPECT_THAT(got->RemainingActions,
              ElementsAreArray(
                  concat({"Apache configuration invalid after Certbot; previous site restored."},
                         remainingCertbot())));
  EXPECT_TRUE(testing::runChecked("apache2ctl", {"configtest"}));
  EXPECT_EQ(readText("/etc/apache2/sites-available/quelto.conf"),
            httpVhost(readText(kPackagedTemplates + "/quelto.conf"), kHost, false));
  EXPECT_THAT(siteChanges(before), ElementsAreArray({"added sites-available/quelto.conf",
                                                     "removed sites-enabled/000-default.conf",
                                                     "added sites-enabled/quelto.conf"}));
  Answer http = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(http)) << http;
}

// A certificate pair Apache cannot load passes "apache2ctl configtest"
// and kills Apache at the reload. It never gets that far: the run stops
// before it changes anything, and Apache goes on serving every other site.
TEST_F(RealApacheTLS, AnUnloadablePairNeverReachesApache) {
  ASSERT_NO_FATAL_FAILURE(enableOtherSite());
  testing::TempDir tls("quelto-tls");
  const std::string cert = tls.file("chain.pem");
  const std::string key = tls.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(selfSigned(tls, cert, key));
  const std::string otherKey = tls.file("other-key.pem");
  ASSERT_TRUE(testing::runChecked("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                              "rsa_keygen_bits:2048", "-out", otherKey}));
  const std::string garbage = tls.write("garbage.pem", "this is not a certificate\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string what;
  } cases[] = {
      {"a mismatched pair", cert, otherKey, "the private key does not belong to the certificate"},
      {"a garbage certificate", garbage, key, garbage + " is not a PEM certificate"},
      {"the key given as the certificate", key, key,
       key + " holds a private key, not a certificate"},
  };
  const std::optional<pid_t> apache = apachePid();
  ASSERT_TRUE(apache);
  const FileTree all = testing::snapshotTree("/etc/apache2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepared(kTLSExisting);
    p.Answers.TLSCert = c.cert;
    p.Answers.TLSKey = c.key;
    RecordingHost h;
    auto got =
        configureApache(sys::Context::background(), h, nullptr, apachePaths(), p, realFiles());
    ASSERT_FALSE(got) << "TLS: " << got->TLSState;
    EXPECT_EQ(got.error().message(), "TLS provisioning failed: TLS certificate " + c.cert +
                                         " and private key " + c.key + ": " + c.what);
    EXPECT_THAT(h.commands, IsEmpty());
    EXPECT_THAT(testing::treeChanges(all, testing::snapshotTree("/etc/apache2")), IsEmpty());
    EXPECT_EQ(apachePid(), apache);
    Answer other = otherAnswer();
    EXPECT_TRUE(isOther(other)) << other;
    Answer now = curlGet("http://" + kHost + "/");
    EXPECT_EQ(now, served);
  }
}

// Apache dies right after a reload that succeeded: the stage fails, Apache
// runs again with the sites of before the run, and the next run succeeds,
// also when it finds Apache stopped.
TEST_F(RealApacheTLS, ApacheKilledByAReloadComesBackWithThePreviousSites) {
  ASSERT_NO_FATAL_FAILURE(enableOtherSite());
  before = testing::snapshotTree("/etc/apache2");
  ASSERT_TRUE(sys::writeFileSync(world->killOnReload, "", 0644));
  RecordingHost h;
  auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                             prepared(kTLSExternal), realFiles());
  ASSERT_FALSE(got) << "TLS: " << got->TLSState;
  EXPECT_EQ(got.error().message(),
            "Apache reload failed: apache2 is not active after systemctl reload apache2 "
            "(inactive)");
  EXPECT_TRUE(apachePid());
  EXPECT_THAT(siteChanges(before), IsEmpty());
  Answer other = awaitAnswer("http://127.0.0.1/", isOther, {"-H", "Host: " + kOtherHost});
  EXPECT_TRUE(isOther(other)) << other;
  Answer now = awaitAnswer("http://" + kHost + "/", [&](const Answer& a) { return a == served; });
  EXPECT_EQ(now, served);

  // The next run, with Apache as the rollback left it.
  auto again = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                               prepared(kTLSExternal), realFiles());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->TLSState, "pending");
  Answer app = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(app)) << app;

  // And one that finds Apache stopped starts it.
  const std::optional<pid_t> pid = apachePid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  for (int i = 0; i < 200 && apachePid(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(apachePid());
  auto third = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                               prepared(kTLSExternal), realFiles());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(apachePid());
  app = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(app)) << app;
  other = awaitAnswer("http://127.0.0.1/", isOther, {"-H", "Host: " + kOtherHost});
  EXPECT_TRUE(isOther(other)) << other;
}

// A certificate Apache cannot load passes "apache2ctl configtest", and the
// reload returns as soon as Apache has been told: Apache exits only once it
// has read the sites again and come to that certificate, here after a
// hundred others (a few hundred milliseconds). The reload is a failure all
// the same; with the sites gone, the next one starts Apache and waits for it
// as well.
TEST_F(RealApacheTLS, AReloadApacheCannotCompleteIsAFailure) {
  testing::TempDir tls("quelto-tls");
  const std::string cert = tls.file("chain.pem");
  const std::string key = tls.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(selfSigned(tls, cert, key));
  const std::string garbage = tls.write("garbage.pem", "this is not a certificate\n");
  ASSERT_TRUE(testing::runChecked("a2enmod", {"-q", "ssl"}));
  // An Apache that has just started, rather than the one the fixture's
  // graceful restart left: the children of a graceful restart may come up to
  // a second later, and one of them would pass for the new generation.
  const std::optional<pid_t> old = apachePid();
  ASSERT_TRUE(old);
  ::kill(*old, SIGTERM);
  for (int i = 0; i < 200 && apachePid(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(apachePid());
  ASSERT_TRUE(testing::runChecked("systemctl", {"start", "apache2"}));
  ASSERT_TRUE(apachePid());
  auto vhost = [](const std::string& name, const std::string& pem, const std::string& pemKey) {
    return "<VirtualHost *:443>\n\tServerName " + name + "\n\tSSLEngine on\n\tSSLCertificateFile " +
           pem + "\n\tSSLCertificateKeyFile " + pemKey + "\n</VirtualHost>\n";
  };
  // Apache sets the sites up last defined first.
  const std::string site = "/etc/apache2/sites-enabled/quelto-test-unloadable.conf";
  const std::string others = "/etc/apache2/sites-enabled/quelto-test-valid.conf";
  std::string many;
  for (int i = 0; i < 100; ++i)
    many += vhost("valid" + std::to_string(i) + ".e2e.test", cert, key);
  ASSERT_TRUE(sys::writeFileSync(others, many, 0644));
  ASSERT_TRUE(sys::writeFileSync(site, vhost("unloadable.e2e.test", garbage, garbage), 0644));
  ASSERT_TRUE(testing::runChecked("apache2ctl", {"configtest"}));
  RecordingHost h;
  auto st = reloadApache(sys::Context::background(), h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Apache reload failed: apache2 is not active after systemctl reload apache2 "
            "(inactive)");
  EXPECT_FALSE(apachePid());

  ASSERT_TRUE(sys::removePath(site));
  ASSERT_TRUE(sys::removePath(others));
  h.commands.clear();
  auto started = reloadApache(sys::Context::background(), h);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(h.commands, ::testing::Contains("systemctl start apache2"));
  EXPECT_TRUE(apachePid());
  Answer now = awaitAnswer("http://" + kHost + "/", [&](const Answer& a) { return a == served; });
  EXPECT_EQ(now, served);
}

// A rerun that keeps TLS as it is keeps the operator's certificate.
TEST_F(RealApacheTLS, UnchangedKeepsTheOperatorsCertificate) {
  testing::TempDir tls("quelto-tls");
  const std::string cert = tls.file("my chain.pem");
  const std::string key = tls.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(selfSigned(tls, cert, key));
  Prepared p = prepared(kTLSExisting);
  p.Answers.TLSCert = cert;
  p.Answers.TLSKey = key;
  auto first = configure(p);
  ASSERT_TRUE(first) << first.error().message();
  const std::string site = readText("/etc/apache2/sites-available/quelto-le-ssl.conf");

  Prepared rerun = prepared(kTLSUnchanged);
  rerun.State.SSLSiteFound = true;
  RecordingHost h;
  auto got =
      configureApache(sys::Context::background(), h, nullptr, apachePaths(), rerun, realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_FALSE(h.ran("certbot"));
  EXPECT_EQ(readText("/etc/apache2/sites-available/quelto-le-ssl.conf"), site);
  Answer https = awaitAnswer("https://" + kHost + "/", isApp, {"--cacert", cert});
  EXPECT_TRUE(isApp(https)) << https;
}

// pebble forgets its accounts when it stops; the one Certbot kept from an
// earlier pebble is set aside when the next starts, or Certbot cannot issue.
TEST_F(RealApacheTLS, AnAccountOfAnEarlierPebbleIsSetAside) {
  ASSERT_TRUE(testing::runChecked(
      "env", {"REQUESTS_CA_BUNDLE=" + gListenerCA, "certbot", "register", "--non-interactive",
              "--agree-tos", "-m", kEmail, "--server", testing::Pebble::kDirectoryURL}));
  ASSERT_TRUE(sys::statPath(testing::Pebble::kAccountsDir));
  ASSERT_TRUE(restartPebble());
  EXPECT_FALSE(sys::lstatPath(testing::Pebble::kAccountsDir));

  auto got = configure(prepared(kTLSLetsEncrypt));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active") << ::testing::PrintToString(got->RemainingActions);
  Answer https = awaitAnswer("https://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(https)) << https;
}

// A provisioning loop that reruns the tool while the ACME server does not
// answer calls the real Certbot three times within the hour, and once more
// only when told to retry; each failure is in the record with its cause.
TEST_F(RealApacheTLS, ARerunLoopCallsCertbotAtMostThreeTimes) {
  RecordingHost h;
  Prepared p = prepared(kTLSLetsEncrypt);
  p.Answers.ACMEServer = kUnreachableACME;
  std::vector<std::string> lastActions;
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    auto got =
        configureApache(sys::Context::background(), h, nullptr, apachePaths(), p, realFiles());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "pending");
    EXPECT_THAT(got->Warnings, IsEmpty());
    EXPECT_EQ(h.count("certbot"), static_cast<size_t>(std::min(run, 3)));
    lastActions = got->RemainingActions;
  }
  auto first = readACMEFailures(gACMEFailures);
  ASSERT_TRUE(first && first->size() == 3u);
  ASSERT_EQ(lastActions.size(), 4u);
  EXPECT_EQ(lastActions[0], "TLS provisioning postponed: certbot failed 3 times for " + kHost +
                                " within the last hour. Setup runs it again after " +
                                formatUTC(first->front().time + std::chrono::hours(1)) +
                                ", or earlier when told to retry (QUELTO_SETUP_TLS_RETRY=1).");
  EXPECT_THAT(std::vector<std::string>(lastActions.begin() + 1, lastActions.end()),
              ElementsAreArray(remainingCertbot(kUnreachableACME)));

  p.Answers.TLSRetry = true;
  auto forced =
      configureApache(sys::Context::background(), h, nullptr, apachePaths(), p, realFiles());
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(h.count("certbot"), 4u);
  EXPECT_EQ(forced->RemainingActions.front(),
            "TLS provisioning failed: certbot could not issue a certificate.");

  auto recorded = readACMEFailures(gACMEFailures);
  ASSERT_TRUE(recorded) << recorded.error().message();
  ASSERT_EQ(recorded->size(), 4u);
  for (const ACMEFailure& f : *recorded) {
    EXPECT_EQ(f.host, kHost);
    EXPECT_THAT(f.cause, HasSubstr("Connection refused"));
  }
  auto file = sys::lstatPath(gACMEFailures);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 07777, 0600u);
  EXPECT_EQ(file->uid, 0u);
  Answer http = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(http)) << http;
}

// A renewal configuration that cannot renew (an authenticator Certbot does
// not have; pebble takes every challenge as valid, so only Certbot itself
// can fail) leaves TLS active and warns with the file to change and the dry
// run that fails.
TEST_F(RealApacheTLS, ABrokenRenewalConfigurationIsAWarning) {
  auto first = configure(prepared(kTLSLetsEncrypt));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->TLSState, "active");
  ASSERT_THAT(first->Warnings, IsEmpty());

  const std::string conf = "/etc/letsencrypt/renewal/" + kHost + ".conf";
  std::string text = readText(conf);
  ASSERT_THAT(text, HasSubstr("authenticator = apache\n"));
  text = base::replaceAll(text, "authenticator = apache\n", "authenticator = nonexistent\n");
  ASSERT_TRUE(sys::writeFileSync(conf, text, 0644));

  RecordingHost h;
  auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                             prepared(kTLSLetsEncrypt), realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_THAT(got->RemainingActions, IsEmpty());
  EXPECT_EQ(h.count("certbot"), 1u);  // the dry run only
  ASSERT_EQ(got->Warnings.size(), 2u) << ::testing::PrintToString(got->Warnings);
  EXPECT_EQ(got->Warnings[0], "Certbot renews the certificate of " + kHost +
                                  " with authenticator = nonexistent, not apache (" + conf +
                                  "). Fix: set authenticator = apache in the [renewalparams] "
                                  "section of " +
                                  conf);
  EXPECT_THAT(got->Warnings[1], ::testing::StartsWith("Certbot's renewal dry run for " + kHost +
                                                      " failed: exit status 1: "));
  EXPECT_THAT(got->Warnings[1],
              ::testing::EndsWith(
                  ". The certificate is not renewed until this passes: fix the "
                  "cause, then check with: sudo REQUESTS_CA_BUNDLE=" +
                  gListenerCA + " certbot renew --dry-run --no-random-sleep-on-renew --cert-name " +
                  kHost + " --server " + testing::Pebble::kDirectoryURL));
  Answer https = awaitAnswer("https://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(https)) << https;
}

const std::string kPreflightConf = "/etc/apache2/conf-enabled/quelto-acme-preflight.conf";
const std::string kPreflightDir = "/run/quelto-acme-preflight";

// What the check before Certbot could leave behind.
std::vector<std::string> preflightLeftovers() {
  std::vector<std::string> left;
  for (const std::string& path : {kPreflightConf, kPreflightDir})
    if (sys::lstatPath(path)) left.push_back(path);
  return left;
}

// The real host, and what Apache answered to each request of the preflight,
// with the token file and configuration as they were at that moment.
class ObservingHost : public RecordingHost {
 public:
  struct Seen {
    std::string address;
    sys::PlainHTTPAnswer answer;
    std::string token;  // the token file's content then
    bool conf = false;  // the configuration was in place
    Answer curl;        // the same path through the name, by curl
  };
  std::vector<Seen> seen;

  sys::PlainHTTPAnswer FetchHTTP(const sys::Context& ctx, const std::string& address,
                                 const std::string& hostHeader, const std::string& path) override {
    sys::PlainHTTPAnswer a = SystemHost::FetchHTTP(ctx, address, hostHeader, path);
    Seen s{address, a, readText(kPreflightDir + "/" + path.substr(path.rfind('/') + 1)),
           sys::lstatPath(kPreflightConf).has_value(), curlGet("http://" + kHost + path)};
    seen.push_back(std::move(s));
    paths.push_back(path);
    return a;
  }
  std::vector<std::string> paths;
};

// The token goes through the HTTP site itself: Apache's global Alias and
// ProxyPass exclusion win over the site's "ProxyPass /", both for the
// preflight's own request and for curl; afterwards the path is the
// application's again and nothing of the preflight remains.
TEST_F(RealApacheTLS, PreflightServesItsTokenThroughTheHTTPSite) {
  ASSERT_NO_FATAL_FAILURE(enableOtherSite());
  before = testing::snapshotTree("/etc/apache2");
  Prepared p = prepared(kTLSLetsEncrypt);
  p.Answers.ACMEServer = kUnreachableACME;  // Certbot fails at once, after the preflight
  ObservingHost h;
  auto got = configureApache(sys::Context::background(), h, &out, apachePaths(), p, realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "pending");
  // Passed: no note beside Certbot's failure.
  EXPECT_THAT(
      got->RemainingActions,
      ElementsAreArray(concat({"TLS provisioning failed: certbot could not issue a certificate."},
                              remainingCertbot(kUnreachableACME))));
  EXPECT_THAT(got->Warnings, IsEmpty());
  EXPECT_THAT(out.str(), HasSubstr("Configuring TLS...\nChecking that the ACME server can reach "
                                   "this host...\n"));
  EXPECT_TRUE(h.ran("certbot"));
  // Through loopback, then through the name's one address (127.0.0.1 here).
  ASSERT_EQ(h.seen.size(), 2u);
  for (const ObservingHost::Seen& s : h.seen) {
    SCOPED_TRACE(s.address);
    EXPECT_EQ(s.address, "127.0.0.1:80");
    EXPECT_TRUE(s.conf);
    EXPECT_EQ(s.answer.status, 200) << base::errString(s.answer.err);
    EXPECT_EQ(s.token.size(), 33u);
    EXPECT_EQ(s.answer.body, s.token);
    EXPECT_EQ(s.curl.status, 200) << s.curl;
    EXPECT_EQ(s.curl.body, s.token);
  }
  EXPECT_THAT(preflightLeftovers(), IsEmpty());
  EXPECT_THAT(
      testing::treeChanges(before, testing::snapshotTree("/etc/apache2"),
                           [](const std::string& path) { return !path.starts_with("conf-"); }),
      IsEmpty());
  // The path is the application's again.
  Answer after = awaitAnswer("http://" + kHost + h.paths.front(), isApp);
  EXPECT_TRUE(isApp(after)) << after;
  Answer app = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(app)) << app;
  Answer other = otherAnswer();
  EXPECT_TRUE(isOther(other)) << other;
}

// An operator's earlier site that takes the same name on port 80 and
// answers something else: the preflight names it, and no order is placed.
TEST_F(RealApacheTLS, PreflightNamesAnotherSiteThatTakesTheName) {
  ASSERT_NO_FATAL_FAILURE(enableOtherSite());
  ASSERT_TRUE(sys::writeFileSync("/etc/apache2/sites-available/00-operator.conf",
                                 "<VirtualHost *:80>\n\tServerName " + kHost +
                                     "\n\tRedirect 302 / http://operator.example/\n"
                                     "</VirtualHost>\n",
                                 0644));
  ASSERT_TRUE(testing::runChecked("a2ensite", {"00-operator"}));
  ASSERT_TRUE(testing::runChecked("apache2ctl", {"graceful"}));
  auto isOperator = [](const Answer& a) {
    return a.status == 302 && a.location == "http://operator.example/";
  };
  Answer operatorSite = awaitAnswer("http://" + kHost + "/", isOperator);
  ASSERT_TRUE(isOperator(operatorSite)) << operatorSite;
  before = testing::snapshotTree("/etc/apache2");

  ObservingHost h;
  auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                             prepared(kTLSLetsEncrypt), realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "pending");
  EXPECT_THAT(
      got->RemainingActions,
      ElementsAreArray(concat(
          {"TLS provisioning postponed: Apache does not route the challenge path for this name "
           "(http://" +
           kHost +
           "/.well-known/acme-challenge/ on 127.0.0.1 did not return the preflight token). Check "
           "that no other site, alias or rewrite rule takes " +
           kHost + " on port 80, then run quelto-setup again."},
          remainingCertbot())));
  EXPECT_FALSE(h.ran("certbot"));
  EXPECT_FALSE(sys::lstatPath(gACMEFailures));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_TRUE(h.seen[0].conf);
  EXPECT_EQ(h.seen[0].answer.status, 302);
  EXPECT_THAT(preflightLeftovers(), IsEmpty());
  EXPECT_THAT(siteChanges(before), ElementsAreArray({"added sites-available/quelto.conf",
                                                     "removed sites-enabled/000-default.conf",
                                                     "added sites-enabled/quelto.conf"}));
  operatorSite = awaitAnswer("http://" + kHost + "/", isOperator);
  EXPECT_TRUE(isOperator(operatorSite)) << operatorSite;
  Answer other = otherAnswer();
  EXPECT_TRUE(isOther(other)) << other;
}

// The pid of the process whose command line is exactly argv.
std::optional<pid_t> pidOf(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv)
    want += a + std::string(1, '\0');
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = sys::readFile(entry.path().string() + "/cmdline");
    if (cmdline && *cmdline == want) return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return std::nullopt;
}

// Apache moved off port 80 and another server on it: the preflight names
// that server and places no order. Apache goes back to port 80 at the end.
TEST_F(RealApacheTLS, PreflightNamesAnotherServerOnPort80) {
  const std::string ports = "/etc/apache2/ports.conf";
  const std::string original = readText(ports);
  ASSERT_THAT(original, HasSubstr("Listen 80\n"));
  ASSERT_TRUE(sys::writeFileSync(
      ports, base::replaceAll(original, "Listen 80\n", "Listen 127.0.0.1:8081\n"), 0644));
  ASSERT_TRUE(testing::runChecked("apache2ctl", {"graceful"}));
  // Apache has let go of port 80 once it answers on the new one.
  Answer moved =
      awaitAnswer("http://127.0.0.1:8081/", [](const Answer& a) { return a.status != 0; });
  ASSERT_NE(moved.status, 0) << moved;
  for (int i = 0; i < 100 && portTaken(80); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(portTaken(80));

  testing::TempDir www("quelto-other-server");
  ASSERT_EQ(::chmod(www.path().c_str(), 0755), 0);
  const std::vector<std::string> argv = {"/usr/bin/busybox", "httpd", "-f",      "-p",
                                         "127.0.0.1:80",     "-h",    www.path()};
  auto server = std::make_unique<testing::BackgroundProcess>(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  ASSERT_TRUE(server->waitListening("127.0.0.1:80", 30s)) << server->stop().output;
  const std::optional<pid_t> busybox = pidOf(argv);
  ASSERT_TRUE(busybox);

  ObservingHost h;
  auto got = configureApache(sys::Context::background(), h, nullptr, apachePaths(),
                             prepared(kTLSLetsEncrypt), realFiles());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "pending");
  EXPECT_THAT(got->RemainingActions,
              ElementsAreArray(concat(
                  {"TLS provisioning postponed: port 80 is held by another server (busybox, pid " +
                   std::to_string(*busybox) + "), so the ACME server cannot reach Apache for " +
                   kHost + ". Stop it or move it off port 80, then run quelto-setup again."},
                  remainingCertbot())));
  EXPECT_FALSE(h.ran("certbot"));
  EXPECT_FALSE(sys::lstatPath(gACMEFailures));
  EXPECT_THAT(preflightLeftovers(), IsEmpty());

  server->stop();
  ASSERT_TRUE(sys::writeFileSync(ports, original, 0644));
  ASSERT_TRUE(testing::runChecked("apache2ctl", {"graceful"}));
  Answer app = awaitAnswer("http://" + kHost + "/", isApp);
  EXPECT_TRUE(isApp(app)) << app;
}

// Certbot keeps the run's environment (the CA bundle is added with env, not
// set in an empty environment): behind a proxy its requests to the ACME
// server go through it, with the proxy's credentials, and the issuance and
// the renewal's dry run succeed.
TEST_F(RealApacheTLS, CertbotReachesTheACMEServerThroughTheProxy) {
  testing::RecordingProxy proxy("ops:pw");
  testing::ScopedEnv https("https_proxy", proxy.url("ops:pw"));
  testing::ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  testing::ScopedEnv noProxy("no_proxy", std::nullopt);
  testing::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  auto got = configure(prepared(kTLSLetsEncrypt));
  ASSERT_TRUE(got) << got.error().message() << "\n" << out.str();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_THAT(got->Warnings, IsEmpty());
  EXPECT_EQ(host.count("certbot"), 2u);
  const std::vector<std::string> requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  const std::string acme = fmt::format("CONNECT 127.0.0.1:{}", 14000);
  EXPECT_THAT(requests, ::testing::Contains(acme));
  for (const std::string& credentials : proxy.credentials())
    EXPECT_EQ(credentials, "ops:pw");
}

}  // namespace
}  // namespace quelto::setup
