#include "internal/setup/apply.h"
#include "internal/setup/errors.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/errorf.h"
#include "internal/config/env_reader.h"
#include "internal/setup/pins.h"
#include "internal/setup/setup.h"
#include "internal/setup/testing/database.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using ::testing::Contains;
using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->users.insert("quelto");
    opts_.Host = host_;
    opts_.Paths = testing::sandboxPaths(root_.path());
    opts_.Out = &out_;
    opts_.Container = true;
    prepared_.Pins = DefaultPins();
    prepared_.Answers.Hostname = "quelto.example.org";
    prepared_.Answers.AdminUsername = "admin";
    prepared_.Answers.AdminPassword = "long enough password";
  }

  config::EnvMap written() const {
    auto env = config::ParseEnvFile(opts_.Paths.EnvFile());
    return env ? *env : config::EnvMap{};
  }

  TempDir root_{"quelto-apply"};
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::ostringstream out_;
  Options opts_;
  Prepared prepared_;
};

TEST_F(ApplyTest, ContainerModeMovesOnlyTheDefaultListenAddress) {
  struct Case {
    std::string listen, want;
  } cases[] = {{"127.0.0.1:8080", "0.0.0.0:8080"},
               {"", "0.0.0.0:8080"},
               {"127.0.0.1:9090", "127.0.0.1:9090"},
               {"10.0.0.5:8080", "10.0.0.5:8080"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    opts_.Paths.ListenAddr = c.listen;
    Result result;
    auto st = Apply(sys::Context::background(), opts_, prepared_, result);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(written().at("QUELTO_LISTEN_ADDR"), c.want);
    EXPECT_EQ(result.TLSState, "external");
    EXPECT_TRUE(result.Container);
    EXPECT_FALSE(result.Started || result.QGISStarted || result.ApacheConfigured);
    EXPECT_EQ(out_.str(), "");  // no progress line of the host stages
  }
  // Nothing reached the host but the ownership changes and the user lookup.
  for (const std::string& call : host_->calls)
    EXPECT_TRUE(call.starts_with("chown ") || call.starts_with("userexists ")) << call;
}

TEST_F(ApplyTest, MissingServiceUserWhenCalledOnItsOwn) {
  host_->users.clear();
  Result result;
  auto st = Apply(sys::Context::background(), opts_, prepared_, result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Required directories: user quelto not found; run deploy/install.sh first");
  EXPECT_FALSE(sys::statPath(opts_.Paths.ConfigDir));
}

TEST_F(ApplyTest, FirstRunChangesNoRuntimeFile) {
  Result result;
  ASSERT_TRUE(Apply(sys::Context::background(), opts_, prepared_, result));
  // The new configuration directory (root's, with the service group), the
  // three data directories, then the env file's temporary file: no secret
  // file or database was created or given away.
  int chowns = 0, groupOnly = 0;
  for (const std::string& call : host_->calls) {
    chowns += call.starts_with("chown ");
    groupOnly += call.starts_with("chown ") && call.ends_with(" root quelto");
  }
  EXPECT_EQ(chowns, 1 + 3 + 1);  // the env writer sets the owner on the new file's descriptor
  EXPECT_EQ(groupOnly, 1);
  EXPECT_FALSE(sys::statPath(opts_.Paths.DBFile()));
  EXPECT_FALSE(sys::statPath(opts_.Paths.SecretFile()));
  EXPECT_TRUE(result.SecretGenerated);
  EXPECT_EQ(result.URL, "https://quelto.example.org");
  EXPECT_EQ(result.GDAL, "3.13.3");
}

TEST_F(ApplyTest, ResultFromTheWrittenFileAndTheEarlierOne) {
  // An SMTP host without a sender is no configuration.
  ASSERT_TRUE(sys::mkdirAll(opts_.Paths.ConfigDir, 0750));
  ASSERT_TRUE(
      sys::writeFileSync(opts_.Paths.EnvFile(), "QUELTO_SMTP_HOST=mail.example.org\n", 0640));
  prepared_.Answers.AdminUsername = "  ";
  prepared_.Answers.AdminPassword.clear();
  prepared_.State.HasUsers = true;
  prepared_.State.Env.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_USERNAME", " earlier ");
  auto google = std::make_shared<GoogleConfig>(GoogleConfig{"id", "secret"});
  prepared_.Answers.Google = google;
  ASSERT_TRUE(sys::mkdirAll(opts_.Paths.DataDir, 0750));
  ASSERT_TRUE(sys::writeFileSync(opts_.Paths.SecretFile(), std::string(64, 'b'), 0644));
  Result result;
  auto st = Apply(sys::Context::background(), opts_, prepared_, result);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(result.SMTPConfigured);
  EXPECT_TRUE(result.GoogleConfigured);
  EXPECT_EQ(result.AdminUsername, "earlier");
  EXPECT_FALSE(result.SecretGenerated);
  auto info = sys::statPath(opts_.Paths.SecretFile());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0600u);
}

TEST_F(ApplyTest, StopsAtACancelledContext) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  cancel();
  Result result;
  auto st = Apply(ctx, opts_, prepared_, result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
  EXPECT_TRUE(host_->calls.empty());
}

// An interrupt while a configuration stage runs ends the run at the next
// check: the written env file stays, but no later stage and no summary follow.
TEST_F(ApplyTest, InterruptDuringTheEnvFileWriteEndsTheRun) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  int chowns = 0;
  host_->chownHook = [&, cancel = cancel](const std::string&, const std::string&,
                                          const std::string&) -> base::Status {
    if (++chowns == 5) cancel();  // the env file's, after the four directories
    return {};
  };
  Options opts = opts_;
  std::ostringstream summary;
  opts.Out = &summary;
  auto st = Finish(ctx, opts, prepared_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
  EXPECT_EQ(summary.str(), "") << "no summary after an interrupt";
  EXPECT_EQ(written().count("QUELTO_SECRET_KEY"), 1u) << "the file was written whole";
}

// With the container runtime and Apache switched off, a run still validates,
// starts and verifies the service on the env file it has just written.
TEST_F(ApplyTest, StartsTheServiceOnTheWrittenEnvFile) {
  opts_.Container = false;
  opts_.SkipDocker = opts_.SkipApache = true;
  opts_.ReadyTimeout = std::chrono::seconds(5);
  host_->addProgram("runuser");
  host_->dialReplies.emplace("127.0.0.1:8080", base::Status{});
  host_->onRun("systemctl is-active --quiet quelto", {"inactive\n", base::Err("exit status 3")});
  const std::string db = opts_.Paths.DBFile();
  host_->onRun("systemctl enable --now quelto",
               {"", std::nullopt, [db] { testing::writeDatabase(db, 1); }});
  Result result;
  auto st = Apply(sys::Context::background(), opts_, prepared_, result);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out_.str(),
            "Validating Quelto configuration...\nStarting Quelto...\nVerifying installation...\n");
  EXPECT_TRUE(result.Started);
  EXPECT_TRUE(result.BootstrapStripped);
  EXPECT_FALSE(written().contains("QUELTO_BOOTSTRAP_ADMIN_PASSWORD"));
  EXPECT_EQ(written().at("QUELTO_LISTEN_ADDR"), "127.0.0.1:8080");
  EXPECT_THAT(host_->commands(), Contains("runuser -u quelto -- test -w " + opts_.Paths.DataDir));
  EXPECT_EQ(result.GDAL, "3.13.3");  // the pinned version when the image stage did not run
}

// The configuration directory gets the service group only when this run
// creates it; one that exists keeps its owner.
TEST_F(ApplyTest, ANewConfigurationDirectoryGetsTheServiceGroup) {
  auto groupChanges = [&] {
    int n = 0;
    for (const std::string& call : host_->calls)
      n += call.starts_with("chown /proc/self/fd/") && call.ends_with(" root quelto");
    return n;
  };
  ASSERT_TRUE(ensureDirs(*host_, opts_.Paths));
  EXPECT_EQ(groupChanges(), 1);
  auto info = sys::statPath(opts_.Paths.ConfigDir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0750u);
  // Directories above it that the run made let the service user through.
  auto parent = sys::statPath(sys::dirName(opts_.Paths.ConfigDir));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->mode & 0005, 0005u);
  host_->calls.clear();
  ASSERT_TRUE(ensureDirs(*host_, opts_.Paths));
  EXPECT_EQ(groupChanges(), 0) << "an existing directory keeps its owner";
}

// Sets or clears the immutable flag: then not even root can change the mode.
void setImmutable(const std::string& path, bool on) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  int flags = 0;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << path;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << path;
}

TEST_F(ApplyTest, AModeChangeThatFailsIsReported) {
  const Paths& p = opts_.Paths;
  const std::string jobs = p.DataDir + "/jobs";
  for (const std::string& dir : {p.ConfigDir, jobs})
    ASSERT_TRUE(sys::mkdirAll(dir, 0700));
  ASSERT_TRUE(sys::writeFileSync(p.SecretFile(), std::string(64, 'a'), 0644));
  for (const std::string& dir : {p.ConfigDir, p.DataDir, jobs, p.SecretFile()}) {
    SCOPED_TRACE(dir);
    setImmutable(dir, true);
    auto st = ensureRuntimeDataOwnership(*host_, p);
    setImmutable(dir, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Required directories: chmod " + dir + ": Operation not permitted");
  }
}

// However the owner change fails, the message names the directory.
TEST_F(ApplyTest, AnOwnerChangeThatFailsNamesTheDirectory) {
  host_->chownHook = [](const std::string&, const std::string&,
                        const std::string& group) -> base::Status {
    return base::fail(base::errorf("group {}: no such group", group));
  };
  opts_.Paths.Group = "nosuchgroup";
  ASSERT_TRUE(sys::mkdirAll(opts_.Paths.ConfigDir, 0750));
  auto st = ensureDirs(*host_, opts_.Paths);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Required directories: chown " + opts_.Paths.DataDir +
                                      ": group nosuchgroup: no such group");
}

// Warnings may quote what a command printed; the run's secrets never reach
// the summary or the result file through them.
TEST_F(ApplyTest, WarningsAreRedactedWithTheRunsSecrets) {
  opts_.Container = false;
  opts_.SkipDocker = opts_.SkipApache = true;
  opts_.ReadyTimeout = std::chrono::seconds(5);
  auto smtp = std::make_shared<SMTPConfig>();
  smtp->Host = "mail.example.org";
  smtp->From = "quelto@example.org";
  smtp->Username = "quelto";
  smtp->Password = "smtp-canary-pass";
  smtp->TLSMode = "starttls";
  prepared_.Answers.SMTP = smtp;
  const std::string resultFile = root_.file("result.json");
  opts_.Env.set("QUELTO_SETUP_RESULT_FILE", resultFile);
  host_->dialReplies.emplace("127.0.0.1:8080", base::Status{});
  const std::string db = opts_.Paths.DBFile();
  bool started = false;
  host_->onRun("systemctl enable --now quelto", {"", std::nullopt, [db, &started] {
                                                   started = true;
                                                   testing::writeDatabase(db, 1);
                                                 }});
  // The owner change of the stripped env file fails with a helper's output
  // that echoes the settings.
  std::string key;
  host_->chownHook = [&](const std::string&, const std::string&,
                         const std::string&) -> base::Status {
    if (!started) return {};
    key = written().at("QUELTO_SECRET_KEY");
    return base::fail(base::Err("helper said: QUELTO_SECRET_KEY=" + key +
                                " QUELTO_BOOTSTRAP_ADMIN_PASSWORD=long enough password"
                                " QUELTO_SMTP_PASSWORD=smtp-canary-pass"));
  };
  std::ostringstream summary;
  opts_.Out = &summary;
  auto st = Finish(sys::Context::background(), opts_, prepared_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(key.empty());
  auto json = sys::readFile(resultFile);
  ASSERT_TRUE(json);
  for (const std::string& text : {summary.str(), *json}) {
    EXPECT_THAT(text, HasSubstr("QUELTO_SECRET_KEY=[redacted] QUELTO_BOOTSTRAP_ADMIN_PASSWORD="
                                "[redacted] QUELTO_SMTP_PASSWORD=[redacted]"));
    for (const std::string& secret :
         {key, std::string("long enough password"), std::string("smtp-canary-pass")})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// The service reads quelto.env when it starts: a rerun that changes the file
// restarts a running service, and one that writes the same settings leaves
// it on its process.
TEST_F(ApplyTest, ARerunRestartsTheServiceOnlyWhenItChangedTheEnvFile) {
  opts_.Container = false;
  opts_.SkipDocker = opts_.SkipApache = true;
  opts_.ReadyTimeout = std::chrono::seconds(5);
  host_->dialReplies.emplace("127.0.0.1:8080", base::Status{});
  const std::string restart = "systemctl restart quelto";
  // The first run finds the service stopped, and its start creates the
  // administrator; later runs find it running.
  host_->onRun("systemctl is-active --quiet quelto", {"inactive\n", base::Err("exit status 3")});
  host_->onRun("systemctl is-active --quiet quelto", {"active\n"});
  const std::string db = opts_.Paths.DBFile();
  host_->onRun("systemctl enable --now quelto",
               {"", std::nullopt, [db] { testing::writeDatabase(db, 1); }});
  Result result;
  ASSERT_TRUE(Apply(sys::Context::background(), opts_, prepared_, result));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Restarting Quelto")));
  prepared_.State.DBFound = prepared_.State.HasUsers = true;

  struct Case {
    std::string name, hostname;
    bool restarted;
  } cases[] = {{"the same answers", "quelto.example.org", false},
               {"a new host name", "maps.example.org", true},
               {"that host name again", "maps.example.org", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What detection finds: the file the last run left.
    prepared_.State.EnvFound = true;
    prepared_.State.Env = written();
    prepared_.Answers.Hostname = c.hostname;
    host_->calls.clear();
    out_.str("");
    auto st = Apply(sys::Context::background(), opts_, prepared_, result);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(written().at("QUELTO_PUBLIC_URL"), "https://" + c.hostname);
    auto commands = host_->commands();
    EXPECT_EQ(std::ranges::count(commands, restart), c.restarted ? 1 : 0);
    EXPECT_EQ(out_.str().find("Restarting Quelto") != std::string::npos, c.restarted);
  }
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// A pull through the proxy that fails quotes the proxy's URL: the run's error
// never shows its password, as given or decoded, and the daemon's proxy file
// went through the Host with the password only in the root-only file.
TEST_F(ApplyTest, TheProxyPasswordLeavesNoTraceInTheRunsError) {
  auto proxy = proxyFromEnv(Environment{{"https_proxy", "http://ops:pw-canary%21@proxy:3128"}});
  ASSERT_TRUE(proxy);
  prepared_.Proxy = *proxy;
  opts_.Container = false;
  opts_.SkipApache = true;
  opts_.SkipStart = true;
  host_->addProgram("docker");
  host_->addProgram("runuser");
  host_->memberships.insert({"quelto", "docker"});
  const std::string image = prepared_.Pins.GDALImage;
  host_->onRun("docker image inspect " + image, {"", base::Err("exit status 1")});
  host_->onRun("docker pull " + image,
               {"Error response from daemon: proxyconnect tcp: http://ops:pw-canary%21@proxy:3128 "
                "refused (user ops, password pw-canary!)\n",
                base::Err("exit status 1")});
  auto st = Finish(sys::Context::background(), opts_, prepared_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("http://ops:[redacted]@proxy:3128"));
  EXPECT_THAT(st.error().message(), HasSubstr("password [redacted])"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("pw-canary")));
  EXPECT_EQ(asError(st.error())->Component, kGDALImagePullFailed);
  for (const auto& [path, text] : host_->written)
    if (path != kDockerProxyEnvPath) {
      EXPECT_THAT(text, Not(HasSubstr("pw-canary"))) << path;
    }
  EXPECT_THAT(host_->written[std::string(kDockerProxyEnvPath)], HasSubstr("pw-canary%21"));
}

}  // namespace
}  // namespace quelto::setup
