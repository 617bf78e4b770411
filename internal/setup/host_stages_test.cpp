/*
 * Drives runHostStages against a fake host and checks the order of commands, the progress lines,
 * the warnings, the fatal errors and the Result fields. SetUp builds a host on which the run
 * succeeds; a test then changes a switch, an answer or a reply and calls run(), which hands the
 * collected replies to the fake host and starts the stages. Files are real, inside a temporary
 * directory, while commands, dials and HTTP requests get canned answers. Table tests call SetUp
 * again for each case, so a case must make its changes after that call.
 */
#include "internal/setup/host_stages.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/env_reader.h"
#include "internal/setup/docker.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/pins.h"
#include "internal/setup/summary.h"
#include "internal/setup/testing/database.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/setup/testing/tls_files.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::kExit1;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeDatabase;

// Goes into the certificate, QUELTO_PUBLIC_URL and the canned HTTPS reply, so a change here
// reaches all three.
const std::string kHost = "quelto.example.org";
const std::string kStartUnit = "systemctl enable --now quelto";
const std::string kStartSidecar = "systemctl enable --now quelto-qgis";
const std::string kPortsInspect =
    "docker inspect -f {{range $p, $c := .HostConfig.PortBindings}}{{range "
    "$c}}{{$p}}={{.HostIp}}:{{.HostPort}};{{end}}{{end}} quelto-qgis";
// The Switches test picks its expected lines by index: 0 belongs to the Docker stage, 1 to 3 are
// printed only when the start is not skipped. The Apache stage has no entry because runHostStages
// prints no line of its own for it.
const std::vector<std::string> kStageLines = {"Checking Docker...",
                                              "Validating Quelto configuration...",
                                              "Starting Quelto...", "Verifying installation..."};

// FakeHost whose journal answers every query of the unit's journal,
// whatever the start time it asks from.
class StageHost : public FakeHost {
 public:
  // The base class answers first and its error is kept; for journalctl only the output is
  // replaced.
  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    CommandResult r = FakeHost::Run(ctx, program, args);
    if (program == "journalctl") {
      // Newest line first, as "journalctl --reverse" prints it.
      std::vector<std::string_view> lines = base::split(journal, "\n");
      // The views in `lines` point into journal, not into r.output, so clearing the output leaves
      // them valid.
      r.output.clear();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        r.output.append(*it).push_back('\n');
    }
    return r;
  }
  // Written oldest line first; Run turns it round, so "a\nb" is answered as "b\na\n".
  std::string journal;
};

// A host on which every stage can succeed: Docker usable by the service
// user, the pinned images present and proven, the sidecar published on
// loopback with a read-only /data, Apache's tools, and an application that
// creates its administrator when it starts and then listens. The stage
// tests change one part of it at a time.
class HostStagesTest : public ::testing::Test {
 public:
  // Runs once through the test framework and again for each case of a table test, so it resets
  // every member except root_. The directory stays, and with it the files that are not removed or
  // rewritten here.
  void SetUp() override {
    host_ = StageHost{};
    replies_.clear();
    envChanged_ = false;
    readyTimeout_ = 5s;
    state_ = State{};
    answers_ = Answers{};
    result_ = Result{};
    out_.str("");
    skipDocker_ = skipApache_ = skipStart_ = false;
    paths_ = testing::sandboxPaths(root_.path());
    paths_.ApacheTemplates = std::string(QUELTO_APP_DIR) + "/share/apache";
    paths_.LibDir = root_.file("usr/lib/quelto");
    // A case starts without what an earlier case's application left.
    (void)sys::removePath(paths_.DBFile());
    (void)sys::removePath(paths_.SyncInstallScript());
    paths_.LetsEncryptOptions = root_.file("etc/letsencrypt/options-ssl-apache.conf");
    paths_.QGISSidecar.clear();
    paths_.ListenAddr = "127.0.0.1:8080";
    for (const std::string& dir :
         {paths_.ConfigDir, paths_.DataDir, paths_.ApacheSitesAvailable, paths_.ApacheSitesEnabled})
      ASSERT_TRUE(sys::mkdirAll(dir, 0750));
    pins_ = DefaultPins();

    answers_.Hostname = kHost;
    answers_.RasterPreview = true;
    // An existing certificate brings the run to TLS state "active", the only state in which
    // runHostStages probes the public HTTPS address.
    answers_.TLS = std::string(kTLSExisting);
    const testing::TestCertificate pair = testing::makeCertificate({.names = {kHost}});
    answers_.TLSCert = root_.write("tls/cert.pem", pair.certPEM);
    answers_.TLSKey = root_.write("tls/key.pem", pair.keyPEM, 0600);

    // Reaches the stages twice: as the file on disk and as the `written` map of the input. A case
    // that changes an entry writes the file again so that the two agree. The three bootstrap
    // entries are the ones a successful run takes out of the file.
    env_ = {
        {"QUELTO_DEPLOYMENT", "dedicated"},
        {"QUELTO_LISTEN_ADDR", "127.0.0.1:8080"},
        {"QUELTO_DATA_DIR", paths_.DataDir},
        {"QUELTO_PUBLIC_URL", "https://" + kHost},
        {"QUELTO_SECRET_KEY", std::string(64, 'a')},
        {"QUELTO_QGIS_SERVER_URL", "http://127.0.0.1:8090/ows/"},
        {"QUELTO_QGIS_DATA_DIR", paths_.DataDir},
        {"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
        {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "long enough password"},
        {"QUELTO_BOOTSTRAP_ADMIN_NAME", "Admin"},
    };
    ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env_), 0640));

    for (const char* program :
         {"docker", "runuser", "apache2ctl", "a2enmod", "a2ensite", "a2dissite"})
      host_.addProgram(program);
    host_.users.insert("quelto");
    host_.memberships.insert({"quelto", "docker"});
    // The newline is part of the program's output; result_.GDAL is expected without it.
    reply("docker run --rm --network none --name " + gdalCheckContainer() + " " + pins_.GDALImage +
              " gdalinfo --version",
          {"GDAL 3.13.3, released 2026/01/05\n", std::nullopt});
    reply(kPortsInspect, {"8090/tcp=127.0.0.1:8090;", std::nullopt});
    // The last field is the image of the container. It has the same id, sha256:qgis, as the reply
    // for the pinned image below, so the container and the pin agree.
    reply(
        "docker inspect -f {{.HostConfig.NetworkMode}} {{.HostConfig.PublishAllPorts}} "
        "{{.Image}} quelto-qgis",
        {"default false sha256:qgis", std::nullopt});
    reply(
        "docker inspect -f {{range .Mounts}}{{json .Destination}} {{json .Source}} "
        "rw={{.RW}};{{end}} quelto-qgis",
        {"\"/data\" \"" + paths_.DataDir + "/qgis\" rw=false;", std::nullopt});
    reply("docker image inspect -f {{.Id}} " + pins_.QGISImage, {"sha256:qgis", std::nullopt});
    host_.httpReplies.emplace("http://127.0.0.1:8090/ows/", 200);
    for (const auto& [site, file] :
         {std::pair{"quelto", paths_.HTTPSite()}, std::pair{"quelto-le-ssl", paths_.SSLSite()}}) {
      const std::string enabled =
          base::joinPath({paths_.ApacheSitesEnabled, std::string(site) + ".conf"});
      // Does what the real a2ensite does, link the site into the enabled directory, so that later
      // steps find it there. A link left by an earlier case is kept, since a second symlink call
      // on the same path would fail. The paths are captured by value because the action runs long
      // after this loop has ended.
      reply(std::string("a2ensite ") + site, {"", std::nullopt, [file, enabled] {
                                                if (!sys::lstatPath(enabled))
                                                  (void)::symlink(file.c_str(), enabled.c_str());
                                              }});
    }
    // One user stands for the bootstrap administrator; with none, the check after the start fails
    // the run.
    startCreatesUsers(1);
    // This dial is the readiness check: the start succeeds once the address answers.
    host_.dialReplies.emplace("127.0.0.1:8080", base::Status{});
    host_.httpReplies.emplace("https://" + kHost + "/", 200);
  }

  // What the application does when the unit starts: its database with this
  // many users, and optionally more.
  void startCreatesUsers(int users, std::function<void()> also = {}) {
    // The database is written when the fake host runs the start command, not here, so the stages
    // before the start do not see it. A later call replaces an earlier one because both store
    // their reply under kStartUnit; that is how a case overrides the single user of SetUp.
    reply(kStartUnit, {"", std::nullopt, [this, users, also] {
                         writeDatabase(paths_.DBFile(), users);
                         if (also) also();
                       }});
  }

  // The reply for one command line, replacing the healthy one.
  void reply(const std::string& command, FakeHost::Reply r) { replies_[command] = std::move(r); }

  // Paths, answers, state, pins, host and env are passed by reference, while the switches and the
  // timeout are copied, so run() builds the input afresh after a case has made its changes.
  // NonInteractive keeps the Docker stage from asking; a null prompter would otherwise mean a
  // terminal on standard input.
  HostStageInput input() {
    return HostStageInput{.paths = paths_,
                          .answers = answers_,
                          .state = state_,
                          .pins = pins_,
                          .host = host_,
                          .out = &out_,
                          .SkipDocker = skipDocker_,
                          .SkipApache = skipApache_,
                          .SkipStart = skipStart_,
                          .NonInteractive = true,
                          .prompter = nullptr,
                          .ReadyTimeout = readyTimeout_,
                          .EnvChanged = envChanged_,
                          .written = env_};
  }

  // Replies reach the host only here, so reply() has to be called before run(). The result stays
  // in result_ even when the run fails, which lets the tests check what was filled in before the
  // failure.
  base::Status run(const sys::Context& ctx = sys::Context::background()) {
    for (const auto& [command, r] : replies_)
      host_.onRun(command, r);
    return runHostStages(ctx, input(), result_);
  }

  // The pipeline's own progress lines, in the order printed.
  std::vector<std::string> stageLines() const {
    std::vector<std::string> lines;
    // Needs a name of its own: the views from split point into it and would dangle if they were
    // taken from a temporary.
    const std::string text = out_.str();
    // The stages called by the pipeline print lines too, such as "Restarting Quelto to apply the
    // new settings..."; these are dropped here.
    for (std::string_view line : base::split(text, "\n"))
      if (std::ranges::find(kStageLines, line) != kStageLines.end()) lines.emplace_back(line);
    return lines;
  }

  // Compares whole command lines. A prefix would not do: kStartUnit is the beginning of
  // kStartSidecar, so starts of the sidecar would be counted as starts of the application.
  int count(std::string_view command) const {
    auto commands = host_.commands();
    return static_cast<int>(std::ranges::count(commands, std::string(command)));
  }
  // For commands whose arguments vary. A space at the end of the prefix, as in "docker ", limits
  // the match to that one program.
  bool ranAny(std::string_view prefix) const {
    for (const std::string& c : host_.commands())
      if (c.starts_with(prefix)) return true;
    return false;
  }

  // A file that cannot be read gives the empty text, so a check that an entry is gone should be
  // paired with one that another entry is still there, as AWholeInstallation does with the secret
  // key.
  std::string envText() const {
    auto text = sys::readFile(paths_.EnvFile());
    return text ? *text : "";
  }

  TempDir root_{"quelto-host-stages"};
  Paths paths_;
  Answers answers_;
  State state_;
  Pins pins_;
  config::EnvMap env_;
  StageHost host_;
  // By command line, one reply each. A command that must answer differently on its second run
  // needs an extra onRun on the host itself.
  std::map<std::string, FakeHost::Reply> replies_;
  std::ostringstream out_;
  Result result_;
  bool skipDocker_ = false, skipApache_ = false, skipStart_ = false;
  bool envChanged_ = false;
  // Zero would select the default of 120 s. A case in which the service never listens shortens it,
  // since such a run waits the time out.
  std::chrono::nanoseconds readyTimeout_ = 5s;
};

TEST_F(HostStagesTest, AWholeInstallation) {
  auto st = run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(stageLines(), kStageLines);
  EXPECT_TRUE(result_.Started);
  EXPECT_EQ(result_.GDAL, "GDAL 3.13.3, released 2026/01/05");
  EXPECT_TRUE(result_.QGISStarted);
  EXPECT_TRUE(result_.ApacheConfigured);
  EXPECT_EQ(result_.TLSState, "active");
  EXPECT_TRUE(result_.BootstrapStripped);
  EXPECT_THAT(result_.Warnings, ::testing::IsEmpty());
  EXPECT_THAT(envText(), Not(HasSubstr("QUELTO_BOOTSTRAP_")));
  EXPECT_THAT(envText(), HasSubstr("QUELTO_SECRET_KEY=" + std::string(64, 'a')));

  // The sidecar started by its stage is enabled once more just before the
  // application; Apache is configured before the service user's checks.
  const std::string gdal = "docker run --rm --network none --name " + gdalCheckContainer() + " " +
                           pins_.GDALImage + " gdalinfo --version";
  // The plain inspect, a different command from the "-f {{.Id}}" query answered in SetUp, so that
  // query does not count as a milestone.
  const std::string qgisImage = "docker image inspect " + pins_.QGISImage;
  const std::string writeCheck = "runuser -u quelto -- test -w " + paths_.DataDir;
  std::vector<std::string> milestones;
  for (const std::string& c : host_.commands())
    if (c == gdal || c == qgisImage || c == kStartSidecar || c.starts_with("a2ensite ") ||
        c == writeCheck || c == kStartUnit)
      milestones.push_back(c);
  // Other commands may come in between, but the milestones must match in order and number; the
  // sidecar's start is expected twice.
  EXPECT_EQ(milestones, (std::vector<std::string>{gdal, qgisImage, kStartSidecar, "a2ensite quelto",
                                                  "a2ensite quelto-le-ssl", writeCheck,
                                                  kStartSidecar, kStartUnit}));
  // `calls` also holds dials and HTTP requests, each entry beginning with its kind ("run", "dial",
  // "httpget"), while commands() gives bare command lines. The HTTPS probe must be the very last
  // thing the run does.
  EXPECT_EQ(host_.calls.back(), "httpget https://" + kHost + "/");
}

TEST_F(HostStagesTest, Switches) {
  struct Case {
    std::string name;
    // What the case sets; the fields from `lines` on are what it expects.
    bool skipDocker, skipApache, skipStart, rasterPreview;
    std::vector<std::string> lines;
    bool docker, apache, started, qgisStarted;
    // Two when all goes well: once in the sidecar's own stage and once just before the application
    // starts. With Docker off QGISStarted stays false, so the second does not happen either,
    // although Raster Preview is on.
    int sidecarEnables;
  } cases[] = {
      {"Docker off",
       true,
       false,
       false,
       true,
       {kStageLines[1], kStageLines[2], kStageLines[3]},
       false,
       true,
       true,
       false,
       0},
      {"Apache off", false, true, false, true, kStageLines, true, false, true, true, 2},
      {"start off: the sidecar is only prepared",
       false,
       false,
       true,
       true,
       {kStageLines[0]},
       true,
       true,
       false,
       false,
       0},
      {"Raster Preview off", false, false, false, false, kStageLines, true, true, true, false, 0},
      {"container mode", true, true, true, true, {}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the switches are set, because it puts them back to false.
    SetUp();
    skipDocker_ = c.skipDocker;
    skipApache_ = c.skipApache;
    skipStart_ = c.skipStart;
    answers_.RasterPreview = c.rasterPreview;
    auto st = run();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(stageLines(), c.lines);
    EXPECT_EQ(ranAny("docker "), c.docker);
    EXPECT_EQ(result_.GDAL.empty(), !c.docker);
    EXPECT_EQ(ranAny("a2ensite "), c.apache);
    EXPECT_EQ(result_.ApacheConfigured, c.apache);
    EXPECT_EQ(result_.TLSState, c.apache ? "active" : "");
    EXPECT_EQ(count(kStartUnit), c.started ? 1 : 0);
    EXPECT_EQ(result_.Started, c.started);
    // Follows the start, because the healthy application creates one user and the credentials are
    // then no longer needed.
    EXPECT_EQ(result_.BootstrapStripped, c.started);
    EXPECT_EQ(result_.QGISStarted, c.qgisStarted);
    EXPECT_EQ(count(kStartSidecar), c.sidecarEnables);
    // Without Apache the TLS state is unknown, so HTTPS is not probed.
    EXPECT_EQ(std::ranges::count(host_.calls, "httpget https://" + kHost + "/"),
              c.apache && c.started ? 1 : 0);
    // True for the start-off case alone, since container mode runs no docker command. The
    // sidecar's image is still looked up there, although the sidecar is never enabled.
    if (c.skipStart && c.rasterPreview && c.docker) {
      EXPECT_TRUE(ranAny("docker image inspect " + pins_.QGISImage));
    }
  }
}

// Warnings never stop the run; they are listed in the order the stages ran.
TEST_F(HostStagesTest, WarningsInStageOrder) {
  const std::string sidecar = "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only";
  const std::string sync =
      "native Sync runtime install failed (Convert still works): exit status 2 (no compiler)";
  // Stops at the colon because the reader's own message follows.
  const std::string strip = "bootstrap credentials were left in quelto.env: ";
  const std::string https =
      "public HTTPS check: Get \"https://" + kHost + "/\": connection refused";
  struct Case {
    std::string name;
    bool sidecarFails, syncFails, stripFails, httpsFails, rasterPreview;
    std::vector<std::string> want;  // each warning begins so
  } cases[] = {
      {"all four", true, true, true, true, true, {sidecar, sync, strip, https}},
      {"sidecar only", true, false, false, false, true, {sidecar}},
      {"Sync without Raster Preview", false, true, false, false, false, {sync}},
      {"strip and HTTPS", false, false, true, true, true, {strip, https}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answers_.RasterPreview = c.rasterPreview;
    if (c.sidecarFails) {
      reply(kPortsInspect, {"8090/tcp=127.0.0.1:8090;8090/tcp=0.0.0.0:8090;", std::nullopt});
    }
    if (c.syncFails) {
      // SetUp removed the script, and the installer runs only when it exists. Its text is not
      // executed here: the reply below decides the outcome.
      root_.write("usr/lib/quelto/install-sync-runtime.sh", "exit 2\n");
      // The warning puts the output in brackets after the error, giving "exit status 2 (no
      // compiler)".
      reply("bash " + paths_.SyncInstallScript(), {"no compiler\n", base::Err("exit status 2")});
    }
    if (c.stripFails) {
      // The application leaves quelto.env in a state the reader refuses.
      const std::string env = paths_.EnvFile();
      // The bad line is added while the unit starts, so the file is intact for the stages before
      // and refused only when the check after the start wants to strip it.
      startCreatesUsers(1, [env] {
        auto text = sys::readFile(env);
        ASSERT_TRUE(text);
        ASSERT_TRUE(sys::writeFileSync(env, *text + "not an assignment\n", 0640));
      });
    }
    // Without a canned answer the fake host reports a refused connection.
    if (c.httpsFails) host_.httpReplies.erase("https://" + kHost + "/");
    auto st = run();
    ASSERT_TRUE(st) << st.error().message();
    // An ASSERT, because the loop below indexes the warnings by the length of `want`.
    ASSERT_EQ(result_.Warnings.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_THAT(result_.Warnings[i], StartsWith(c.want[i]));
    EXPECT_TRUE(result_.Started);
    EXPECT_EQ(result_.BootstrapStripped, !c.stripFails);
    if (c.stripFails) {
      EXPECT_THAT(envText(), HasSubstr("QUELTO_BOOTSTRAP_ADMIN_PASSWORD"));
    }
    // A sidecar that failed its checks is not enabled a second time.
    EXPECT_EQ(result_.QGISStarted, c.rasterPreview && !c.sidecarFails);
    EXPECT_EQ(count(kStartSidecar), c.rasterPreview ? (c.sidecarFails ? 1 : 2) : 0);
  }
}

// With kTLSExternal the TLS state ends as "pending". The run still succeeds and lists what is left
// to do in RemainingActions, but the public address is not requested, as it is only for "active".
TEST_F(HostStagesTest, PendingTLSIsNotProbed) {
  answers_.TLS = std::string(kTLSExternal);
  auto st = run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(result_.TLSState, "pending");
  EXPECT_FALSE(result_.RemainingActions.empty());
  EXPECT_TRUE(result_.Started);
  EXPECT_EQ(std::ranges::count(host_.calls, "httpget https://" + kHost + "/"), 0);
}

// An interrupt while a stage whose failure is only a warning runs ends the
// run as a cancellation; nothing after it happens.
TEST_F(HostStagesTest, CancellationDuringWarningStages) {
  struct Case {
    std::string name;
    std::string command;  // the command during which the operator interrupts
    // Empty when the command succeeds although the interrupt came while it ran, so that the
    // context alone tells of the cancellation.
    std::optional<base::Err> err;
    bool again = false;  // at its second run, just before the application starts
  };
  // Its text says "signal: killed", yet the message expected below is "context canceled":
  // canceledRun prefers the context's own error to the one of the command.
  const base::Err killed("signal: killed", base::Err::canceled());
  // Built from the pins and paths of the first SetUp; later calls yield the same values because
  // root_ does not change.
  const Case cases[] = {
      {"sidecar image check", "docker image inspect " + pins_.QGISImage, std::nullopt},
      {"sidecar start", kStartSidecar, killed},
      {"sidecar checks", kPortsInspect, killed},
      {"sidecar enabled again", kStartSidecar, killed, true},
      {"Sync installer", "bash " + paths_.SyncInstallScript(), killed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    root_.write("usr/lib/quelto/install-sync-runtime.sh", "true\n");
    auto [ctx, cancel] = sys::withCancel(sys::Context::background());
    // Queued ahead of the cancelling reply, so the sidecar's first start succeeds and the
    // interrupt falls on the second. It goes straight to the host because replies_ has room for
    // one reply per command.
    if (c.again) host_.onRun(c.command, {});
    // The fake host calls cancel while it runs the command, so the context is already cancelled
    // when the stage gets the result.
    reply(c.command, {"", c.err, [&cancel] { cancel(); }});
    auto st = run(ctx);
    ASSERT_FALSE(st);
    // The same text whichever command noticed the interrupt.
    EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
    EXPECT_EQ(st.error().component(), "Setup canceled");
    EXPECT_THAT(result_.Warnings, ::testing::IsEmpty());
    // Apache is configured between the two starts of the sidecar, so only the case that interrupts
    // the second gets that far.
    EXPECT_EQ(ranAny("a2ensite"), c.again);
    EXPECT_EQ(count(kStartUnit), 0);
  }
}

// A sidecar that fails its checks is stopped; one that cannot be stopped is
// not reported as not running.
TEST_F(HostStagesTest, ASidecarThatFailsItsChecksIsStopped) {
  for (bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails ? "the stop fails" : "stopped");
    SetUp();
    // The template joins address and port with a colon, so the IPv6 wildcard "::" with port 8091
    // reads ":::8091"; the warning writes it as [::]:8091.
    reply(kPortsInspect, {"8090/tcp=127.0.0.1:8090;8090/tcp=:::8091;", std::nullopt});
    if (stopFails) reply("docker stop -t 3 quelto-qgis", {"cannot stop", kExit1});
    auto st = run();
    ASSERT_TRUE(st) << st.error().message();
    // One attempt in both cases: a stop that fails is not repeated.
    EXPECT_EQ(count("docker stop -t 3 quelto-qgis"), 1);
    ASSERT_EQ(result_.Warnings.size(), 1u);
    EXPECT_THAT(result_.Warnings[0],
                HasSubstr(stopFails ? "exposed on [::]:8091, could not be stopped"
                                    : "exposed on [::]:8091, has been stopped"));
    EXPECT_FALSE(result_.QGISStarted);
    EXPECT_EQ(result_.QGISLeftRunning, stopFails);
    // QGISStarted is false either way, so the summary can tell the two apart only by
    // QGISLeftRunning.
    std::ostringstream summary;
    WriteSummary(&summary, result_);
    EXPECT_THAT(summary.str(), HasSubstr(stopFails ? "QGIS Server: running (failed its checks)\n"
                                                   : "QGIS Server: not running\n"));
  }
}

TEST_F(HostStagesTest, StopsAtTheFirstFatalStage) {
  struct Case {
    std::string name;
    // Applied after SetUp, which would undo it; the fixture is a parameter because these lambdas
    // capture nothing.
    std::function<void(HostStagesTest&)> change;
    std::string want;
    bool started;
  };
  const Case cases[] = {
      {"GDAL version",
       [](HostStagesTest& t) {
         t.reply("docker run --rm --network none --name " + gdalCheckContainer() + " " +
                     t.pins_.GDALImage + " gdalinfo --version",
                 {"GDAL 3.9.0, released 2024/05/07", std::nullopt});
       },
       "GDAL image pull failed: pinned GDAL 3.13.3 not found in \"GDAL 3.9.0, released "
       "2024/05/07\"",
       false},
      {"pre-start validation",
       [](HostStagesTest& t) {
         // Changed in the map and on disk, since the stages are given both.
         t.env_.insert_or_assign("QUELTO_LISTEN_ADDR", "0.0.0.0:8080");
         ASSERT_TRUE(sys::writeFileSync(t.paths_.EnvFile(), renderEnvFile(t.env_), 0640));
       },
       "Quelto configuration invalid: Quelto must listen on 127.0.0.1, not 0.0.0.0:8080", false},
      {"no administrator created", [](HostStagesTest& t) { t.startCreatesUsers(0); },
       "Quelto failed to start: bootstrap administrator was not created", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(*this);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // runHostStages sets Started before it checks for the administrator, so the last case fails
    // with Started true.
    EXPECT_EQ(result_.Started, c.started);
    // Even the application without an administrator is left running, unlike one that never
    // listens, which is stopped (AFailedStartHidesTheRunsSecrets).
    EXPECT_EQ(count("systemctl stop quelto"), 0);
    EXPECT_EQ(count(kStartUnit), c.started ? 1 : 0);
  }
}

// Users that could not be counted at detection may exist: the start needs
// no bootstrap administrator, and nothing is stripped unless users are
// counted after the start.
TEST_F(HostStagesTest, UsersThatCouldNotBeCounted) {
  struct Case {
    std::string name;
    int usersAfterStart;
    bool stripped;
  } cases[] = {{"none counted after the start", 0, false}, {"counted after the start", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // With this set, a start that leaves no users passes, while the same start fails in
    // StopsAtTheFirstFatalStage.
    state_.UsersUnknown = true;
    env_.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "short");  // not looked at
    ASSERT_TRUE(sys::writeFileSync(paths_.EnvFile(), renderEnvFile(env_), 0640));
    startCreatesUsers(c.usersAfterStart);
    auto st = run();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(result_.Started);
    EXPECT_EQ(result_.BootstrapStripped, c.stripped);
    // The file and the result must agree: the password is gone exactly when the run reports it as
    // stripped.
    EXPECT_EQ(envText().find("QUELTO_BOOTSTRAP_ADMIN_PASSWORD") == std::string::npos, c.stripped);
  }
}

// A rerun that changed quelto.env restarts a service that is already
// running, since "enable --now" leaves it on its old process; one that
// changed nothing, or finds the service stopped, restarts nothing.
TEST_F(HostStagesTest, ChangedSettingsReachARunningService) {
  // Asked before the start command, since after "enable --now" the unit would be active in either
  // case. An unchanged quelto.env makes the question needless, so it is not asked.
  const std::string isActive = "systemctl is-active --quiet quelto";
  const std::string restart = "systemctl restart quelto";
  const std::string line = "Restarting Quelto to apply the new settings...";
  struct Case {
    std::string name;
    bool changed;
    // The error of the is-active query: none means the unit is running, and exit status 3 is how
    // systemctl reports an inactive one.
    std::optional<base::Err> inactive;
    std::vector<std::string> commands;  // of the unit, in order
  } cases[] = {
      {"changed, running", true, std::nullopt, {isActive, kStartUnit, restart}},
      {"changed, stopped", true, base::Err("exit status 3"), {isActive, kStartUnit}},
      {"unchanged, running", false, std::nullopt, {kStartUnit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    envChanged_ = c.changed;
    reply(isActive, {"", c.inactive});
    auto st = run();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(result_.Started);
    std::vector<std::string> unit;
    for (const std::string& command : host_.commands())
      if (command == isActive || command == kStartUnit || command == restart)
        unit.push_back(command);
    EXPECT_EQ(unit, c.commands);
    // Readiness is checked after the restart, not before.
    EXPECT_EQ(host_.calls.back(), "httpget https://" + kHost + "/");
    auto restarted = std::ranges::find(host_.calls, "run " + restart);
    if (restarted != host_.calls.end()) {
      // Searches from the restart onwards, so a dial made before it would not count.
      EXPECT_NE(std::find(restarted, host_.calls.end(), "dial tcp 127.0.0.1:8080 2000ms"),
                host_.calls.end());
    }
    const std::string out = out_.str();
    // Taken from the expected commands: the line is to be printed exactly when a restart is
    // expected.
    const bool announced = c.commands.back() == restart;
    EXPECT_EQ(out.find(line) != std::string::npos, announced);
    if (announced) {
      EXPECT_LT(out.find("Starting Quelto..."), out.find(line));
      EXPECT_LT(out.find(line), out.find("Verifying installation..."));
    }
  }
}

// A failed start's report hides every secret the run knows: the answers
// (the SMTP password is not in quelto.env here), those quelto.env held
// before the run, which a service started earlier may have logged, and those
// the run wrote (the key).
TEST_F(HostStagesTest, AFailedStartHidesTheRunsSecrets) {
  const std::string oldSMTP = "canary-old-smtp-4b1";
  const std::string newSMTP = "canary-new-smtp-9e2";
  const std::string google = "canary-google-c07";
  state_.EnvFound = true;
  // Found at detection only; env_ has no SMTP password, so this value is known through the state
  // alone.
  state_.Env = {{"QUELTO_SMTP_PASSWORD", oldSMTP}};
  auto smtp = std::make_shared<SMTPConfig>();
  smtp->Password = newSMTP;
  answers_.SMTP = smtp;
  answers_.Google = std::make_shared<GoogleConfig>(GoogleConfig{"id", google});
  // The same text as QUELTO_BOOTSTRAP_ADMIN_PASSWORD in env_, so the run can know it from two
  // sources; the report is to show one replacement all the same.
  answers_.AdminPassword = "long enough password";
  // With no answer to the dial the service never seems to listen, and the start fails once the 50
  // ms below have passed.
  host_.dialReplies.clear();
  readyTimeout_ = 50ms;
  // The last entry is the key from env_, 64 times "a". StageHost hands the lines out newest first
  // and the report puts them back in this order.
  host_.journal = "smtp " + oldSMTP + " refused\nnew smtp " + newSMTP + "\ngoogle " + google +
                  "\nadmin long enough password\nkey " + std::string(64, 'a') + "\n";
  auto st = run();
  ASSERT_FALSE(st);
  const std::string report = st.error().message();
  EXPECT_THAT(report, StartsWith("Quelto failed to start: "));
  // Compares the journal in full, so the words around a secret must survive its replacement.
  EXPECT_THAT(report, ::testing::EndsWith("smtp [redacted] refused\nnew smtp [redacted]\n"
                                          "google [redacted]\nadmin [redacted]\nkey [redacted]"));
  // Looks at the whole report, including the part ahead of the journal that the comparison above
  // leaves out.
  for (const std::string& secret : {oldSMTP, newSMTP, google})
    EXPECT_THAT(report, Not(HasSubstr(secret)));
  EXPECT_EQ(count("systemctl stop quelto"), 1);
}

}  // namespace
}  // namespace quelto::setup
