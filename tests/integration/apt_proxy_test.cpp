// A real apt-get, run the way the Docker Engine installation runs it, reaches
// an https repository on this machine through the recording proxy: the
// proxy comes from the root-only configuration file the installation writes,
// so it reaches apt also when the operator gave only an upper-case variable,
// which apt itself does not read.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/docker.h"
#include "internal/setup/host.h"
#include "internal/setup/proxy.h"
#include "internal/setup/testing/background.h"
#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/recording_proxy.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/setup/testing/tls_files.h"
#include "internal/sys/process.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingProxy;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kRepoHost = "quelto-apt.test";

class AptProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemHost probe;
    for (const char* program : {"apt-get", "python3"})
      if (!probe.LookPath(program)) QUELTO_SKIP() << program << " is not installed";
    // The repository: one empty package index, served over https under a
    // name that only the proxy resolves (to 127.0.0.1).
    dir_.write("repo/Packages", "");
    const auto cert = testing::makeCertificate({.names = {std::string(kRepoHost)}});
    certPath_ = dir_.write("tls/cert.pem", cert.certPEM);
    const std::string key = dir_.write("tls/key.pem", cert.keyPEM, 0600);
    port_ = testing::closedLocalPort();
    server_ = std::make_unique<BackgroundProcess>(
        "python3",
        std::vector<std::string>{QUELTO_SOURCE_DIR "/tests/e2e/https_serve.py", dir_.file("repo"),
                                 "127.0.0.1", std::to_string(port_), certPath_, key});
    ASSERT_TRUE(server_->waitListening(fmt::format("127.0.0.1:{}", port_), 30s))
        << server_->stop().output;
    // A scratch apt root: its own sources, lists, cache and dpkg status.
    for (const char* d : {"root/etc/apt/apt.conf.d", "root/etc/apt/preferences.d",
                          "root/etc/apt/sources.list.d", "root/var/lib/apt/lists/partial",
                          "root/var/cache/apt/archives/partial", "root/var/log/apt"})
      std::filesystem::create_directories(dir_.file(d));
    dir_.write("root/var/lib/dpkg/status", "");
    dir_.write("root/etc/apt/sources.list",
               fmt::format("deb [trusted=yes] https://{}:{}/ ./\n", kRepoHost, port_));
  }

  // apt-get update through aptGet with the configuration file, in the scratch
  // root; no proxy variable is in its environment.
  CommandResult update(const ProxySettings& proxy) {
    // The repository is a host the run knows apt asks, as Docker's is.
    const std::string conf =
        dir_.write("apt-proxy.conf", aptProxyConf(proxy, {std::string(kRepoHost)}), 0600);
    const std::string root = dir_.file("root");
    SystemHost host;
    return aptGet(
        sys::Context::background(), host,
        {"-o", "Dir=" + root, "-o", "Dir::State::status=" + root + "/var/lib/dpkg/status", "-o",
         "Acquire::https::CaInfo=" + certPath_, "-o", "Acquire::AllowInsecureRepositories=true",
         "-o", "APT::Sandbox::User=root", "-o", "Acquire::Retries=0", "update"},
        conf);
  }

  TempDir dir_{"quelto-apt-proxy"};
  std::string certPath_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> server_;
  // apt reads the lower-case variables itself: none is set, so only the
  // configuration file can send it through the proxy.
  ScopedEnv http_{"http_proxy", std::nullopt};
  ScopedEnv https_{"https_proxy", std::nullopt};
  ScopedEnv noProxy_{"no_proxy", std::nullopt};
  ScopedEnv upperHTTP_{"HTTP_PROXY", std::nullopt};
  ScopedEnv upperHTTPS_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv upperNoProxy_{"NO_PROXY", std::nullopt};
};

TEST_F(AptProxyTest, AnHTTPSSourceIsReachedThroughTheProxyWithItsCredentials) {
  RecordingProxy proxy("ops:s3cr@t");
  auto settings = proxyFromEnv(Environment{{"HTTPS_PROXY", proxy.url("ops:s3cr%40t")}});
  ASSERT_TRUE(settings) << settings.error().message();
  const CommandResult r = update(*settings);
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string tunnel = fmt::format("CONNECT {}:{}", kRepoHost, port_);
  ASSERT_FALSE(proxy.requests().empty()) << r.output;
  for (size_t i = 0; i < proxy.requests().size(); ++i) {
    EXPECT_EQ(proxy.requests()[i], tunnel);
    EXPECT_EQ(proxy.credentials()[i], "ops:s3cr@t");
  }
}

TEST_F(AptProxyTest, NoProxyAndAnHTTPOnlyProxyLeaveTheHTTPSSourceDirect) {
  RecordingProxy proxy;
  struct Case {
    std::string name;
    Environment env;
  };
  const std::vector<Case> cases = {
      {"no_proxy names the host",
       {{"https_proxy", proxy.url()}, {"NO_PROXY", "localhost," + std::string(kRepoHost)}}},
      {"no_proxy names its domain", {{"https_proxy", proxy.url()}, {"no_proxy", ".test"}}},
      {"only an http proxy", {{"http_proxy", proxy.url()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = proxyFromEnv(c.env);
    ASSERT_TRUE(settings) << settings.error().message();
    const CommandResult r = update(*settings);
    // Direct, the name resolves nowhere.
    EXPECT_THAT(r.output, HasSubstr(std::string(kRepoHost))) << r.output;
    EXPECT_THAT(proxy.requests(), IsEmpty()) << r.output;
  }
}

}  // namespace
}  // namespace quelto::setup
