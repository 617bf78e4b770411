#include "internal/setup/plan.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/build_config.h"
#include "internal/base/text.h"
#include "internal/setup/apache.h"
#include "internal/setup/apply.h"
#include "internal/setup/docker.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/proxy.h"
#include "internal/setup/settings.h"
#include "internal/setup/setup.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/file_tree.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::HasSubstr;
using testing::kExit1;
using ::testing::Not;
using testing::TempDir;

const std::string kPassword = "first long password";

std::string packagedTemplate(const std::string& name) {
  auto text = sys::readFile(std::string(QUELTO_SOURCE_DIR) + "/tests/app/apache/" + name + ".in");
  return base::replaceAll(text ? *text : "", "@QUELTO_APACHE_PLACEHOLDER@",
                          build::kApachePlaceholder);
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->users.insert("quelto");
    host_->memberships.insert({"quelto", "docker"});
    for (const char* program : {"a2ensite", "a2enmod", "apache2ctl", "docker"})
      host_->addProgram(program);
    opts_.Host = host_;
    opts_.Paths = testing::sandboxPaths(root_.path());
    opts_.PinFiles = {root_.file("no-manifest.env")};
    opts_.Out = &out_;
    opts_.NonInteractive = true;
    opts_.SkipRootCheck = true;
    opts_.Env = Environment{{"QUELTO_SETUP_HOSTNAME", "quelto.example.org"},
                            {"QUELTO_SETUP_ADMIN_USERNAME", "admin"},
                            {"QUELTO_SETUP_ADMIN_PASSWORD", kPassword}};
    root_.write("usr/share/quelto/apache/quelto.conf", packagedTemplate("quelto.conf"));
    root_.write("usr/share/quelto/apache/quelto-le-ssl.conf",
                packagedTemplate("quelto-le-ssl.conf"));
    files_.letsEncryptLive = root_.file("letsencrypt/live");
    files_.defaultSiteEnabled = root_.file("etc/apache2/sites-enabled/000-default.conf");
    files_.modsEnabled = root_.file("etc/apache2/mods-enabled");
    files_.acmeFailures = root_.file("acme-failures");
  }

  // What a finished run leaves: the merged settings and the site the Apache
  // stage writes, enabled, its modules loaded, the default site gone.
  void install() {
    auto prepared = Prepare(nullptr, opts_);
    ASSERT_TRUE(prepared) << prepared.error().message();
    Paths paths = opts_.Paths;
    Answers answers = prepared->Answers;
    adjustRunInputs(false, paths, answers);
    ASSERT_TRUE(ensureDirs(*host_, paths));
    auto merged = mergeEnv(false, paths, answers, prepared->State, prepared->Pins, opts_.Env);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_TRUE(writeEnvFile(paths.EnvFile(), merged->env, "", "", *host_));
    auto templates = loadApacheTemplates(paths.ApacheTemplates);
    ASSERT_TRUE(templates);
    const ApacheSitePlan sites =
        planApacheSites(*templates, paths, answers, prepared->State, files_);
    root_.write("etc/apache2/sites-available/quelto.conf", sites.httpText);
    ASSERT_TRUE(sys::mkdirAll(paths.ApacheSitesEnabled, 0755));
    ASSERT_EQ(::symlink(paths.HTTPSite().c_str(), paths.HTTPSiteEnabled().c_str()), 0);
    for (const std::string& m : requiredApacheModules(templates->http, templates->ssl))
      root_.write("etc/apache2/mods-enabled/" + m + ".load", "LoadModule x\n");
  }

  base::Expected<RunPlan> plan() {
    out_.str("");
    auto prepared = Prepare(nullptr, opts_);
    if (!prepared) return base::fail(prepared.error());
    auto made = planRun(sys::Context::background(), opts_, *prepared, files_);
    if (made) writePlan(&out_, *made);
    return made;
  }

  std::string printed() const {
    const std::string all = out_.str();
    return all;
  }

  TempDir root_{"quelto-plan"};
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::ostringstream out_;
  Options opts_;
  ApacheHostFiles files_;
};

TEST_F(PlanTest, AnUnchangedInstallationHasNothingToDo) {
  install();
  const testing::FileTree before = testing::snapshotTree(root_.path());
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->changes()) << printed();
  EXPECT_TRUE(printed().ends_with("\nNo changes.\n")) << printed();
  EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(root_.path())),
              ::testing::IsEmpty());
}

TEST_F(PlanTest, ANewHostNameChangesTheKeyTheSiteAndRestartsTheService) {
  install();
  opts_.Env.set("QUELTO_SETUP_HOSTNAME", "maps.example.net");
  const testing::FileTree before = testing::snapshotTree(root_.path());
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Env.size(), 1u) << printed();
  EXPECT_EQ(p->Env[0].key, "QUELTO_PUBLIC_URL");
  EXPECT_EQ(p->Env[0].after, "https://maps.example.net");
  ASSERT_EQ(p->Sites.size(), 1u);
  EXPECT_EQ(p->Sites[0].path, opts_.Paths.HTTPSite());
  EXPECT_THAT(p->Sites[0].diff, HasSubstr("\n-\tServerName quelto.example.org\n"));
  EXPECT_THAT(p->Sites[0].diff, HasSubstr("\n+\tServerName maps.example.net\n"));
  EXPECT_THAT(p->UnitsToRestart, ElementsAre("quelto"));
  EXPECT_THAT(p->UnitsToReload, ElementsAre("apache2"));
  EXPECT_THAT(printed(), HasSubstr("  change QUELTO_PUBLIC_URL: https://quelto.example.org -> "
                                   "https://maps.example.net\n"));
  EXPECT_THAT(printed(), HasSubstr("Apache site " + opts_.Paths.HTTPSite() + ":\n--- "));
  EXPECT_THAT(printed(), HasSubstr("Units to restart: quelto\n"));
  EXPECT_TRUE(printed().ends_with("\n4 changes.\n")) << printed();
  EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(root_.path())),
              ::testing::IsEmpty());
  EXPECT_THAT(host_->commands(), Not(::testing::Contains(HasSubstr("restart"))));
}

TEST_F(PlanTest, AChangedSecretIsShownRedacted) {
  install();
  const std::string second = "second long password";
  opts_.Env.set("QUELTO_SETUP_ADMIN_PASSWORD", second);
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Env.size(), 1u) << printed();
  EXPECT_EQ(p->Env[0].key, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
  EXPECT_THAT(printed(), HasSubstr("  change QUELTO_BOOTSTRAP_ADMIN_PASSWORD: [redacted] -> "
                                   "[redacted]\n"));
  EXPECT_THAT(printed(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(printed(), Not(HasSubstr(second)));
}

TEST_F(PlanTest, AFreshHostListsEverything) {
  host_->programs.erase("docker");
  host_->onRun("systemctl is-active --quiet quelto", {.output = "", .err = kExit1});
  host_->onRun("systemctl is-enabled --quiet quelto", {.output = "", .err = kExit1});
  host_->onRun("systemctl is-active --quiet apache2", {.output = "", .err = kExit1});
  root_.write("etc/apache2/sites-enabled/000-default.conf", "<VirtualHost *:80>\n");
  const testing::FileTree before = testing::snapshotTree(root_.path());
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  const std::string text = printed();
  EXPECT_THAT(text, HasSubstr("  add QUELTO_PUBLIC_URL=https://quelto.example.org\n"));
  EXPECT_THAT(text, HasSubstr("  add QUELTO_SECRET_KEY=[redacted]\n"));
  EXPECT_THAT(text, HasSubstr("  add QUELTO_BOOTSTRAP_ADMIN_PASSWORD=[redacted]\n"));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, HasSubstr("--- /dev/null\n+++ " + opts_.Paths.HTTPSite() + "\n@@ -0,0 +1,"));
  EXPECT_THAT(text, HasSubstr("Apache modules to enable: rewrite proxy proxy_http headers ssl"));
  EXPECT_THAT(text, HasSubstr("Apache sites to enable: quelto\n"));
  EXPECT_THAT(text, HasSubstr("Apache sites to disable: 000-default\n"));
  EXPECT_THAT(text, HasSubstr("Packages to install: Docker Engine\n"));
  EXPECT_THAT(text, HasSubstr("Images to pull: " + base::join(p->Images, " ") + "\n"));
  EXPECT_THAT(text, HasSubstr("Units to enable and start: docker quelto\n"));
  EXPECT_THAT(text, HasSubstr("Units to reload: apache2 (start)\n"));
  EXPECT_EQ(p->Images.size(), 2u) << "GDAL and, with Raster Preview, QGIS Server";
  EXPECT_TRUE(p->UnitsToRestart.empty());
  EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(root_.path())),
              ::testing::IsEmpty());
}

TEST_F(PlanTest, CertbotIsListedOnlyWhenTheRunWouldCallIt) {
  install();
  host_->addProgram("certbot");
  auto without = plan();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->CertbotHost, "") << "no address for Certbot";
  opts_.Env.set("QUELTO_SETUP_TLS_EMAIL", "ops@example.org");
  auto with = plan();
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->CertbotHost, "quelto.example.org");
  EXPECT_THAT(printed(), HasSubstr("Certbot: would be called for quelto.example.org\n"));
  EXPECT_THAT(host_->commands(), Not(::testing::Contains(HasSubstr("certbot"))));
}

// The Docker daemon's proxy files and restart, planned as the run's proxy
// step decides them: each case plans, then runs that step on the same host
// and compares what it wrote, removed and restarted.
TEST_F(PlanTest, TheDockerProxyFilesAndRestartAreListedExactlyWhenTheRunMakesThem) {
  const std::string pw = "pl%40n-canary";  // "pl@n-canary", encoded
  const std::string url = "http://ops:" + pw + "@proxy.example:3128";
  const std::string oldPw = "old-canary";
  const std::string dropInPath(kDockerDropInPath);
  const std::string envPath(kDockerProxyEnvPath);
  ProxySettings proxy;
  proxy.https = *parseProxyURL("https_proxy", url);
  proxy.noProxy = "localhost";
  ProxySettings oldProxy;
  oldProxy.https = *parseProxyURL("https_proxy", "http://ops:" + oldPw + "@old.example:3128");
  struct Case {
    std::string name;
    bool proxy;                                // https_proxy and no_proxy set for the plan
    std::map<std::string, std::string> files;  // the daemon's proxy files before
    bool dockerActive;
    std::vector<std::string> listed;  // the files the plan lists, in order
    bool restart;
  };
  const std::string envText = dockerProxyEnvFile(proxy);
  const std::string dropIn = dockerProxyDropIn();
  const std::vector<Case> cases = {
      {"proxy set, nothing on disk", true, {}, true, {envPath, dropInPath}, true},
      {"proxy set, nothing on disk, docker stopped", true, {}, false, {envPath, dropInPath}, false},
      {"the same proxy on disk", true, {{envPath, envText}, {dropInPath, dropIn}}, true, {}, false},
      {"another proxy on disk",
       true,
       {{envPath, dockerProxyEnvFile(oldProxy)}, {dropInPath, dropIn}},
       true,
       {envPath},
       true},
      {"drop-in edited by hand",
       true,
       {{envPath, envText}, {dropInPath, "[Service]\n"}},
       true,
       {dropInPath},
       true},
      {"proxy unset, drop-in present",
       false,
       {{envPath, dockerProxyEnvFile(oldProxy)}, {dropInPath, dropIn}},
       true,
       {envPath, dropInPath},
       true},
      {"proxy unset, only a stray environment file",
       false,
       {{envPath, dockerProxyEnvFile(oldProxy)}},
       true,
       {envPath},
       false},
      {"proxy unset, nothing present", false, {}, true, {}, false},
  };
  install();
  const auto operatorsDropIn = "/etc/systemd/system/docker.service.d/http-proxy.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host and options for each case; the installation stays.
    host_ = std::make_shared<FakeHost>();
    SetUp();
    host_->files = c.files;
    host_->files[operatorsDropIn] = "[Service]\nEnvironment=HTTP_PROXY=http://other:1\n";
    if (!c.dockerActive) {
      host_->onRun("systemctl is-active --quiet docker", {.output = "", .err = kExit1});
      host_->onRun("docker version", {.output = "Cannot connect", .err = kExit1});
    }
    // The run log's redaction list: it must hold the passwords before any
    // command prints one.
    std::vector<std::string> told;
    opts_.OnSecrets = [&told](const std::vector<std::string>& secrets) {
      told.insert(told.end(), secrets.begin(), secrets.end());
    };
    if (c.proxy) {
      opts_.Env.set("https_proxy", url);
      opts_.Env.set("no_proxy", "localhost");
    }
    const testing::FileTree before = testing::snapshotTree(root_.path());
    auto p = plan();
    ASSERT_TRUE(p) << p.error().message();
    const std::string text = printed();
    std::vector<std::string> listed;
    for (const SiteFileChange& file : p->DockerProxyFiles) {
      listed.push_back(file.path);
      EXPECT_THAT(text, HasSubstr("Docker proxy file " + file.path + ":\n"));
    }
    EXPECT_EQ(listed, c.listed) << text;
    EXPECT_EQ(std::ranges::count(p->UnitsToRestart, "docker"), c.restart ? 1 : 0) << text;
    EXPECT_EQ(text.find("Units to restart: docker\n") != std::string::npos, c.restart) << text;
    if (c.listed.empty() && !c.restart) {
      EXPECT_TRUE(text.ends_with("\nNo changes.\n")) << text;
    }
    for (const std::string& secret : {pw, std::string("pl@n-canary"), oldPw})
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    const bool oldOnDisk =
        c.files.contains(envPath) && c.files.at(envPath).find(oldPw) != std::string::npos;
    EXPECT_EQ(std::ranges::count(told, oldPw) > 0, oldOnDisk);
    EXPECT_EQ(std::ranges::count(told, "pl@n-canary") > 0, c.proxy);
    if (c.proxy && !c.listed.empty() && c.listed[0] == envPath) {
      EXPECT_THAT(text, HasSubstr("+HTTPS_PROXY=\"http://ops:[redacted]@proxy.example:3128\"\n"));
    }
    // The plan only read.
    for (const std::string& call : host_->calls) {
      EXPECT_THAT(call, Not(HasSubstr("writefile")));
      EXPECT_THAT(call, Not(HasSubstr("removefile")));
      EXPECT_THAT(call, Not(HasSubstr("daemon-reload")));
      EXPECT_THAT(call, Not(HasSubstr("restart")));
      EXPECT_THAT(call, Not(HasSubstr("http-proxy.conf")));
    }
    EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(root_.path())),
                ::testing::IsEmpty());

    // The run's step on the same host changes exactly the listed files.
    std::ostringstream runOut;
    ASSERT_TRUE(applyDockerProxy(sys::Context::background(), *host_,
                                 c.proxy ? proxy : ProxySettings{}, &runOut));
    std::vector<std::string> changed;
    for (const std::string& path : {envPath, dropInPath}) {
      const bool wasThere = c.files.contains(path);
      const bool written = host_->written.contains(path);
      if ((written && (!wasThere || c.files.at(path) != host_->written[path])) ||
          (wasThere && !written && !host_->files.contains(path)))
        changed.push_back(path);
    }
    EXPECT_EQ(changed, c.listed);
    EXPECT_EQ(std::ranges::count(host_->commands(), "systemctl restart docker"), c.restart ? 1 : 0);
  }
}

TEST_F(PlanTest, AFreshHostBehindAProxyRestartsTheDaemonItsInstallationStarted) {
  host_->programs.erase("docker");
  opts_.Env.set("HTTPS_PROXY", "http://ops:fresh-canary@proxy.example:3128");
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->Packages, ElementsAre("Docker Engine"));
  ASSERT_EQ(p->DockerProxyFiles.size(), 2u) << printed();
  EXPECT_THAT(p->DockerProxyFiles[0].diff,
              HasSubstr("--- /dev/null\n+++ " + std::string(kDockerProxyEnvPath) + "\n"));
  EXPECT_THAT(p->UnitsToRestart, ::testing::Contains("docker"));
  EXPECT_THAT(printed(), Not(HasSubstr("fresh-canary")));
  EXPECT_THAT(printed(), HasSubstr("HTTPS_PROXY=\"http://ops:[redacted]@proxy.example:3128\""));
}

}  // namespace
}  // namespace quelto::setup
