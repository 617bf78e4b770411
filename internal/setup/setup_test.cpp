#include "internal/setup/setup.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/collect.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using testing::FakeHost;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->users.insert("quelto");
    opts_.Host = host_;
    opts_.Paths = testing::sandboxPaths(root_.path());
    opts_.PinFiles = {root_.file("no-manifest.env")};
    opts_.Out = &out_;
    opts_.NonInteractive = true;
    opts_.SkipRootCheck = true;
    opts_.Env = Environment{{"QUELTO_SETUP_HOSTNAME", "quelto.example.org"},
                            {"QUELTO_SETUP_ADMIN_USERNAME", "admin"},
                            {"QUELTO_SETUP_ADMIN_PASSWORD", "long enough password"}};
  }

  TempDir root_{"quelto-prepare"};
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::ostringstream out_;
  Options opts_;
};

TEST_F(PrepareTest, TLSDefaultsByMode) {
  opts_.SkipApache = true;
  auto plain = Prepare(nullptr, opts_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Answers.TLS, "letsencrypt");
  EXPECT_EQ(out_.str(), "");  // a clean host prints no notice
  plain->Lock.reset();        // the run is over: the next one may take the lock

  opts_.Container = true;
  auto container = Prepare(nullptr, opts_);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->Answers.TLS, "external");
  EXPECT_TRUE(container->Answers.Container);
}

TEST_F(PrepareTest, EnvFileAndHTTPSiteWithoutUsersIsComplete) {
  opts_.SkipApache = true;
  root_.write("etc/quelto/quelto.env", "QUELTO_PUBLIC_URL=https://quelto.example.org\n");
  root_.write("etc/apache2/sites-available/quelto.conf", "ServerName quelto.example.org\n");
  auto p = Prepare(nullptr, opts_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(out_.str(), "Existing Quelto installation detected.\n");
}

TEST_F(PrepareTest, IncompleteNotices) {
  opts_.SkipApache = true;
  root_.write("etc/quelto/quelto.env",
              "QUELTO_SMTP_HOST=mail.example.org\nQUELTO_GOOGLE_CLIENT_ID=id\n");
  ASSERT_TRUE(Prepare(nullptr, opts_));
  EXPECT_EQ(out_.str(),
            "Incomplete Quelto installation detected; resuming setup.\n"
            "QUELTO_SECRET_KEY is missing or invalid; a new key will be generated.\n"
            "Google Drive configuration is incomplete.\n"
            "SMTP configuration is incomplete.\n");
}

TEST_F(PrepareTest, RasterPreviewKeepsTheStoredSettingUnlessTheVariableIsSet) {
  opts_.SkipApache = true;
  root_.write("etc/quelto/quelto.env", "QUELTO_RASTER_PROCESSING_ENABLED=false\n");
  auto kept = Prepare(nullptr, opts_);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Answers.RasterPreview);
  kept->Lock.reset();
  opts_.Env.set("QUELTO_SETUP_RASTER_PREVIEW", "");  // present, even if empty
  auto won = Prepare(nullptr, opts_);
  ASSERT_TRUE(won);
  EXPECT_TRUE(won->Answers.RasterPreview);
}

// A database that cannot be read may hold users: the run warns with the
// database error and asks for no bootstrap administrator.
TEST_F(PrepareTest, UncountableUsersWarnAndNeedNoAdministrator) {
  opts_.SkipApache = true;
  root_.write("etc/quelto/quelto.env", "QUELTO_PUBLIC_URL=https://quelto.example.org\n");
  const std::string db = root_.write("var/lib/quelto/quelto.db", std::string(4096, 'x'));
  opts_.Env.unset("QUELTO_SETUP_ADMIN_USERNAME");
  opts_.Env.unset("QUELTO_SETUP_ADMIN_PASSWORD");
  auto p = Prepare(nullptr, opts_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->State.UsersUnknown);
  EXPECT_THAT(out_.str(), HasSubstr("Warning: the users in the database could not be counted "
                                    "(count users in " +
                                    db +
                                    ": file is not a database); setup treats the installation "
                                    "as one that may have users.\n"));
}

TEST_F(PrepareTest, OneRunAtATime) {
  opts_.SkipApache = true;
  auto first = Prepare(nullptr, opts_);
  ASSERT_TRUE(first) << first.error().message();
  out_.str("");
  // The lock comes before anything is read: a manifest the second run would
  // refuse is not even opened.
  Options late = opts_;
  late.PinFiles = {root_.write("bad-runtime.env", "GDAL_IMAGE\n")};
  auto second = Prepare(nullptr, late);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(),
              ::testing::MatchesRegex("Another quelto-setup run \\(PID [0-9]+\\) is configuring "
                                      "this installation; wait for it to finish, then run "
                                      "quelto-setup again"));
  EXPECT_EQ(out_.str(), "") << "the second run reads nothing and prints no notice";
  first->Lock.reset();
  EXPECT_TRUE(Prepare(nullptr, opts_));
}

TEST_F(PrepareTest, PreflightChecksApacheUnlessSkipped) {
  auto missing = Prepare(nullptr, opts_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Apache is not installed: apache2 is not installed");

  host_->addProgram("apachectl");
  auto noTemplates = Prepare(nullptr, opts_);
  ASSERT_FALSE(noTemplates);
  EXPECT_THAT(noTemplates.error().message(),
              HasSubstr("Apache configuration invalid: Apache template quelto.conf: "));

  opts_.Paths.ApacheTemplates.clear();
  auto unset = Prepare(nullptr, opts_);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(),
            "Apache configuration invalid: Apache templates directory is not set");

  opts_.SkipApache = true;
  EXPECT_TRUE(Prepare(nullptr, opts_));
}

TEST_F(PrepareTest, ExistingCertificateMustBeAFile) {
  opts_.SkipApache = true;
  const std::string cert = root_.write("fullchain.pem", "");
  opts_.Env.set("QUELTO_SETUP_TLS", "existing");
  opts_.Env.set("QUELTO_SETUP_TLS_CERT", cert);
  auto p = Prepare(nullptr, opts_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "TLS provisioning failed: TLS certificate " + cert + " is empty");
}

// Prepare and Finish read the run's environment only: variables the process
// has, and the run's copy has not (or has otherwise), change nothing.
TEST_F(PrepareTest, TheRunReadsOnlyItsOwnEnvironment) {
  opts_.Container = true;
  root_.write("etc/quelto/quelto.env", "QUELTO_RASTER_PROCESSING_ENABLED=false\n");
  const std::string wanted = root_.file("result.json");
  const std::string stray = root_.file("stray.json");
  opts_.Env.set("QUELTO_SETUP_RESULT_FILE", wanted);
  opts_.Env.set("QUELTO_HOST_DATA_DIR", "/srv/quelto-data");
  ScopedEnv hostname("QUELTO_SETUP_HOSTNAME", "process.example.net");
  ScopedEnv user("QUELTO_SETUP_ADMIN_USERNAME", "process-admin");
  ScopedEnv raster("QUELTO_SETUP_RASTER_PREVIEW", "1");
  ScopedEnv result("QUELTO_SETUP_RESULT_FILE", stray);
  ScopedEnv hostData("QUELTO_HOST_DATA_DIR", "/process/data");

  auto prepared = Prepare(nullptr, opts_);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->Answers.Hostname, "quelto.example.org");
  EXPECT_EQ(prepared->Answers.AdminUsername, "admin");
  EXPECT_FALSE(prepared->Answers.RasterPreview) << "the stored setting stays";

  auto finished = Finish(sys::Context::background(), opts_, *prepared);
  ASSERT_TRUE(finished) << finished.error().message();
  auto written = sys::readFile(opts_.Paths.EnvFile());
  ASSERT_TRUE(written);
  EXPECT_THAT(*written, HasSubstr("QUELTO_PUBLIC_URL=https://quelto.example.org\n"));
  EXPECT_THAT(*written, HasSubstr("QUELTO_HOST_DATA_DIR=/srv/quelto-data\n"));
  EXPECT_THAT(*written, HasSubstr("QUELTO_RASTER_PROCESSING_ENABLED=false\n"));
  EXPECT_TRUE(sys::lstatPath(wanted));
  EXPECT_FALSE(sys::lstatPath(stray));
}

TEST(MergeAnswers, PresetWinsAndBootstrapFillsTheGaps) {
  Answers env;
  env.Hostname = "env.example.org";
  env.AdminName = "From Env";
  env.RasterPreview = true;
  Answers preset;
  preset.TLS = "existing";
  State state;
  state.EnvFound = true;
  state.Env = {{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", " boot "},
               {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", " pw kept as stored "},
               {"QUELTO_BOOTSTRAP_ADMIN_NAME", " Boot Admin "}};
  Answers r = mergeAnswers(env, preset, state, Environment{});
  EXPECT_EQ(r.Hostname, "env.example.org");
  EXPECT_EQ(r.TLS, "existing");
  EXPECT_EQ(r.AdminUsername, "boot");
  EXPECT_EQ(r.AdminPassword, " pw kept as stored ");
  EXPECT_EQ(r.AdminName, "From Env");

  state.HasUsers = true;
  Answers withUsers = mergeAnswers(Answers{}, preset, state, Environment{});
  EXPECT_EQ(withUsers.AdminUsername, "");

  State detected;
  detected.Hostname = "detected.example.org";
  EXPECT_EQ(mergeAnswers(Answers{}, Answers{}, detected, Environment{}).Hostname,
            "detected.example.org");
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// The run reads its proxy once: a valid one is in the prepared record, a bad
// one stops a Dedicated run before anything is read or written, and
// container mode, which starts nothing that uses it, ignores it.
TEST_F(PrepareTest, TheProxyIsReadOnceAndRefusedWhenInvalidOutsideContainerMode) {
  opts_.SkipApache = true;
  opts_.Env.set("HTTPS_PROXY", "http://ops:pw-canary@proxy:3128");
  auto good = Prepare(nullptr, opts_);
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_TRUE(good->Proxy.https);
  EXPECT_EQ(good->Proxy.https->host, "proxy");
  good->Lock.reset();

  host_->calls.clear();
  opts_.Env.set("https_proxy", "proxy:3128 pw-canary");
  auto bad = Prepare(nullptr, opts_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Proxy settings invalid: https_proxy is not a valid proxy URL: it holds a control "
            "character, a blank, a quote or a backslash");
  EXPECT_THAT(host_->calls, ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root_.file("etc/quelto/quelto.env")));

  opts_.Container = true;
  auto container = Prepare(nullptr, opts_);
  ASSERT_TRUE(container) << container.error().message();
  EXPECT_FALSE(container->Proxy.any());
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// The dialogue asks for no ACME server of the operator's own: an interactive
// run takes the directory URL and its CA bundle from the environment, as a
// non-interactive one does, and leaves every answer it asks to the dialogue.
TEST_F(PrepareTest, AnInteractiveRunTakesTheACMEServerFromTheEnvironment) {
  opts_.SkipApache = true;
  opts_.NonInteractive = false;
  const std::string bundle = root_.write("acme-ca.pem", "not read here\n");
  opts_.Env = Environment{{"QUELTO_SETUP_ACME_SERVER", " https://acme.internal/dir "},
                          {"QUELTO_SETUP_ACME_CA_BUNDLE", bundle},
                          {"QUELTO_SETUP_HOSTNAME", "from-env.example.org"}};
  sys::Pipe in = testing::makePipe();
  const std::string typed =
      "typed.example.org\nadmin\nlong enough password\nlong enough password\n\n1\n"
      "ops@example.org\nn\nn\n";
  ASSERT_EQ(::write(in.write.get(), typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  in.write.reset();
  auto prompter = NewIOPrompter(in.read.get(), &out_);
  auto prepared = Prepare(prompter.get(), opts_);
  ASSERT_TRUE(prepared) << prepared.error().message() << "\n" << out_.str();
  EXPECT_EQ(prepared->Answers.ACMEServer, "https://acme.internal/dir");
  EXPECT_EQ(prepared->Answers.ACMECABundle, bundle);
  EXPECT_EQ(prepared->Answers.Hostname, "typed.example.org") << "the dialogue's answer";
  EXPECT_EQ(prepared->Answers.TLS, "letsencrypt");
}

}  // namespace
}  // namespace quelto::setup
