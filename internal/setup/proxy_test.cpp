#include "internal/setup/proxy.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/docker.h"
#include "internal/setup/errors.h"
#include "internal/setup/testing/fake_host.h"

namespace quelto::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kPassword = "s3cr%40t";  // "s3cr@t", encoded

TEST(ProxyFromEnv, LowerCaseWinsAndEachVariableStandsAlone) {
  struct Case {
    std::string name;
    Environment env;
    std::string http, https, noProxy;  // "" for none
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "", "", ""},
      {"lower case only",
       {{"https_proxy", "http://proxy:3128"}, {"no_proxy", " localhost,.corp "}},
       "",
       "http://proxy:3128",
       "localhost,.corp"},
      {"upper case only",
       {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "https://up:2"}, {"NO_PROXY", "x"}},
       "http://up:1",
       "https://up:2",
       "x"},
      {"both forms: lower wins",
       {{"https_proxy", "http://low:1"},
        {"HTTPS_PROXY", "http://up:2"},
        {"no_proxy", "low"},
        {"NO_PROXY", "up"}},
       "",
       "http://low:1",
       "low"},
      {"empty lower case counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}},
       "",
       "http://up:2",
       ""},
      {"both empty: no proxy", {{"http_proxy", ""}, {"HTTP_PROXY", ""}}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proxyFromEnv(c.env);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->http ? got->http->text : "", c.http);
    EXPECT_EQ(got->https ? got->https->text : "", c.https);
    EXPECT_EQ(got->noProxy, c.noProxy);
    EXPECT_EQ(got->any(), !c.http.empty() || !c.https.empty());
  }
}

TEST(ParseProxyURL, TakesHTTPAndHTTPSURLsWithTheirParts) {
  struct Case {
    std::string url, scheme, user, password, host, port;
  };
  const std::vector<Case> cases = {
      {"http://proxy:3128", "http", "", "", "proxy", "3128"},
      {"HTTPS://Proxy.Example", "https", "", "", "Proxy.Example", ""},
      {"http://ops:s3cr%40t@10.0.0.1:8080/", "http", "ops", "s3cr%40t", "10.0.0.1", "8080"},
      {"http://ops@proxy", "http", "ops", "", "proxy", ""},
      {"http://a:b:c@proxy:1", "http", "a", "b:c", "proxy", "1"},
      {"http://u:p@w@proxy:1", "http", "u", "p@w", "proxy", "1"},
      {"http://[::1]:3128", "http", "", "", "::1", "3128"},
      {"http://[fd00::2]", "http", "", "", "fd00::2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseProxyURL("https_proxy", c.url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, c.url);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ProxyFromEnv, RefusesBadValuesNamingTheVariableNeverThePassword) {
  struct Case {
    std::string variable, value, reason;
  };
  const std::string pw(kPassword);
  const std::vector<Case> cases = {
      {"https_proxy", "proxy:3128", "it must start with http:// or https://"},
      {"HTTPS_PROXY", "socks5://u:" + pw + "@proxy", "it must start with http:// or https://"},
      {"http_proxy", "http://", "it names no host"},
      {"http_proxy", "http://u:" + pw + "@:3128", "it names no host"},
      {"http_proxy", "http://u:" + pw + "@proxy:0", "its port is not a number from 1 to 65535"},
      {"http_proxy", "http://proxy:65536", "its port is not a number from 1 to 65535"},
      {"http_proxy", "http://proxy:", "its port is not a number from 1 to 65535"},
      {"http_proxy", "http://proxy:+80", "its port is not a number from 1 to 65535"},
      {"http_proxy", "http://pr!oxy:1", "its host is not a host name"},
      {"http_proxy", "http://pr$oxy", "its host is not a host name"},
      {"http_proxy", "http://[::1:3128", "its IPv6 address has no closing bracket"},
      {"http_proxy", "http://[zz]:1", "its host is not an IPv6 address"},
      {"http_proxy", "http://[::1]x", "its host is not an IPv6 address"},
      {"https_proxy", "http://u:" + pw + "@proxy:1 ",
       "it holds a control character, a blank, a quote or a backslash"},
      {"https_proxy", "http://u:" + pw + "\n@proxy",
       "it holds a control character, a blank, a quote or a backslash"},
      {"https_proxy", "http://u:" + pw + "\"@proxy",
       "it holds a control character, a blank, a quote or a backslash"},
      {"https_proxy", "http://u:" + pw + "\\@proxy",
       "it holds a control character, a blank, a quote or a backslash"},
      {"https_proxy", "http://u:" + pw + "\x7f@proxy",
       "it holds a control character, a blank, a quote or a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.value);
    auto got = proxyFromEnv(Environment{{c.variable, c.value}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string(kProxySettingsInvalid) + ": " + c.variable +
                                         " is not a valid proxy URL: " + c.reason);
    EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cr")));
  }
  auto bad = proxyFromEnv(Environment{{"no_proxy", "a,\x1b[31m"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Proxy settings invalid: no_proxy holds a control character, a quote or a backslash");
}

TEST(ProxySettings, SecretsAndRedactionCoverThePasswordAsGivenAndDecoded) {
  auto proxy = proxyFromEnv(Environment{{"http_proxy", "http://ops:plain@p:1"},
                                        {"https_proxy", "http://ops:s3cr%40t@p:2"}});
  ASSERT_TRUE(proxy);
  EXPECT_THAT(proxy->secrets(), ElementsAre("plain", "s3cr%40t", "s3cr@t"));
  EXPECT_EQ(Redact("via http://ops:s3cr%40t@p:2 (s3cr@t) and plain", proxy->secrets()),
            "via http://ops:[redacted]@p:2 ([redacted]) and [redacted]");
  EXPECT_THAT(ProxySettings{}.secrets(), IsEmpty());
}

ProxySettings withPassword() {
  auto proxy = proxyFromEnv(Environment{{"HTTPS_PROXY", "http://ops:s3cr%40t@proxy:3128"},
                                        {"http_proxy", "http://proxy:3128"},
                                        {"NO_PROXY", "localhost,.corp.example,10.0.0.0/8,*.x"}});
  EXPECT_TRUE(proxy) << proxy.error().message();
  return *proxy;
}

TEST(ProxyFiles, DropInNamesTheRootOnlyFileThatHoldsTheVariables) {
  const ProxySettings proxy = withPassword();
  const std::string dropIn = dockerProxyDropIn();
  EXPECT_THAT(dropIn, HasSubstr("[Service]\nEnvironmentFile=/etc/quelto-setup/docker-proxy.env\n"));
  EXPECT_THAT(dropIn, Not(HasSubstr("Environment=")));
  EXPECT_THAT(dropIn, Not(HasSubstr("proxy:3128")));
  const std::string env = dockerProxyEnvFile(proxy);
  for (std::string_view line :
       {"HTTP_PROXY=\"http://proxy:3128\"\n", "http_proxy=\"http://proxy:3128\"\n",
        "HTTPS_PROXY=\"http://ops:s3cr%40t@proxy:3128\"\n",
        "https_proxy=\"http://ops:s3cr%40t@proxy:3128\"\n",
        "NO_PROXY=\"localhost,.corp.example,10.0.0.0/8,*.x\"\n"})
    EXPECT_THAT(env, HasSubstr(line));
  const std::string apt = aptProxyConf(proxy);
  EXPECT_THAT(apt, HasSubstr("Acquire::http::Proxy \"http://proxy:3128\";\n"));
  EXPECT_THAT(apt, HasSubstr("Acquire::https::Proxy \"http://ops:s3cr%40t@proxy:3128\";\n"));
  EXPECT_THAT(apt, HasSubstr("Acquire::https::Proxy::localhost \"DIRECT\";\n"));
  EXPECT_THAT(apt, HasSubstr("Acquire::https::Proxy::corp.example \"DIRECT\";\n"));
  EXPECT_THAT(apt, Not(HasSubstr("10.0.0.0")));
  EXPECT_THAT(apt, Not(HasSubstr("*.x")));

  ProxySettings httpOnly;
  httpOnly.http = *parseProxyURL("http_proxy", "http://proxy:3128");
  EXPECT_THAT(aptProxyConf(httpOnly), HasSubstr("Acquire::https::Proxy \"DIRECT\";\n"));
  ProxySettings everywhereDirect = withPassword();
  everywhereDirect.noProxy = "*";
  EXPECT_THAT(aptProxyConf(everywhereDirect), Not(HasSubstr("proxy:3128")));
}

const std::string kDropIn(kDockerDropInPath);
const std::string kEnvFile(kDockerProxyEnvPath);

TEST(ApplyDockerProxy, WritesChangesOrRemovesAndRestartsOnlyOnChange) {
  struct Case {
    std::string name;
    bool proxy;
    std::map<std::string, std::string> files;  // present before
    bool active;
    bool changed;
    std::vector<std::string> commands;
    std::string out;
  };
  const ProxySettings proxy = withPassword();
  const std::string envText = dockerProxyEnvFile(proxy);
  const std::string dropIn = dockerProxyDropIn();
  const std::vector<std::string> reloadRestart = {
      "systemctl daemon-reload", "systemctl is-active --quiet docker", "systemctl restart docker"};
  const std::vector<Case> cases = {
      {"first proxy, docker running",
       true,
       {},
       true,
       true,
       reloadRestart,
       "Restarting Docker to apply the proxy settings...\n"},
      {"first proxy, docker stopped",
       true,
       {},
       false,
       true,
       {"systemctl daemon-reload", "systemctl is-active --quiet docker"},
       ""},
      {"same proxy again", true, {{kDropIn, dropIn}, {kEnvFile, envText}}, true, false, {}, ""},
      {"proxy changed",
       true,
       {{kDropIn, dropIn}, {kEnvFile, "HTTPS_PROXY=\"http://old:1\"\n"}},
       true,
       true,
       reloadRestart,
       "Restarting Docker to apply the proxy settings...\n"},
      {"drop-in edited by hand is put back",
       true,
       {{kDropIn, "[Service]\n"}, {kEnvFile, envText}},
       true,
       true,
       reloadRestart,
       "Restarting Docker to apply the proxy settings...\n"},
      {"proxy gone",
       false,
       {{kDropIn, dropIn}, {kEnvFile, envText}},
       true,
       true,
       reloadRestart,
       "Restarting Docker to remove the proxy settings...\n"},
      {"no proxy, nothing of ours", false, {}, true, false, {}, ""},
      {"no proxy, only a stray environment file",
       false,
       {{kEnvFile, envText}},
       true,
       false,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.files = c.files;
    // An operator's own drop-in is never read or touched.
    host.files["/etc/systemd/system/docker.service.d/http-proxy.conf"] = "[Service]\n";
    if (!c.active)
      host.onRun("systemctl is-active --quiet docker", {"inactive\n", base::Err("exit status 3")});
    std::ostringstream out;
    auto got =
        applyDockerProxy(sys::Context::background(), host, c.proxy ? proxy : ProxySettings{}, &out);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.changed);
    EXPECT_THAT(host.commands(), ElementsAreArray(c.commands));
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(host.files.contains("/etc/systemd/system/docker.service.d/http-proxy.conf"));
    for (const std::string& call : host.calls)
      EXPECT_THAT(call, Not(HasSubstr("http-proxy.conf")));
    if (c.proxy) {
      EXPECT_EQ(host.written[kEnvFile], envText);
      EXPECT_EQ(host.written[kDropIn], dropIn);
      EXPECT_EQ(host.writtenModes[kEnvFile], 0600u);
      EXPECT_EQ(host.writtenModes[kDropIn], 0644u);
      // The file the drop-in names is in place before the drop-in.
      const auto at = [&](const std::string& call) {
        return std::find(host.calls.begin(), host.calls.end(), call) - host.calls.begin();
      };
      EXPECT_LT(at("mkdir /etc/quelto-setup 0700"), at("writefile " + kEnvFile));
      EXPECT_LT(at("writefile " + kEnvFile), at("writefile " + kDropIn));
    } else {
      EXPECT_THAT(host.written, IsEmpty());
      EXPECT_FALSE(host.files.contains(kDropIn));
      EXPECT_FALSE(host.files.contains(kEnvFile));
    }
  }
}

TEST(ApplyDockerProxy, FailuresAreDockerUnavailable) {
  const ProxySettings proxy = withPassword();
  struct Case {
    std::string name;
    std::string fileError;  // a FakeHost file call that fails
    std::string command;    // or a command that fails
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unreadable drop-in", "readfile " + kDropIn, "",
       "Docker unavailable: read " + kDropIn + ": denied"},
      {"environment file not written", "writefile " + kEnvFile, "",
       "Docker unavailable: write " + kEnvFile + ": denied"},
      {"reload fails", "", "systemctl daemon-reload",
       "Docker unavailable: systemctl daemon-reload: exit status 1 (no bus)"},
      {"restart fails", "", "systemctl restart docker",
       "Docker unavailable: systemctl restart docker: exit status 1 (no bus)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (!c.fileError.empty()) host.fileErrors.emplace(c.fileError, base::Err("denied"));
    if (!c.command.empty()) host.onRun(c.command, {"no bus\n", base::Err("exit status 1")});
    auto got = applyDockerProxy(sys::Context::background(), host, proxy, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

TEST(ProxySettings, NoProxyMatchesHostsAndTheirDomainsAsCurlDoes) {
  struct Case {
    std::string noProxy, host;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"", "download.docker.com", false},
      {"*", "download.docker.com", true},
      {"download.docker.com", "download.docker.com", true},
      {"Docker.COM", "download.docker.com", true},
      {".docker.com", "download.docker.com", true},
      {"localhost, .docker.com ", "download.docker.com", true},
      {"ker.com", "download.docker.com", false},
      {"download.docker.com", "docker.com", false},
      {"10.0.0.0/8", "10.1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.host);
    ProxySettings proxy;
    proxy.noProxy = c.noProxy;
    EXPECT_EQ(proxy.bypasses(c.host), c.bypass);
    proxy.https = *parseProxyURL("https_proxy", "http://p:1");
    const std::string conf = aptProxyConf(proxy, {c.host});
    EXPECT_EQ(
        conf.find("Acquire::https::Proxy::" + c.host + " \"DIRECT\";\n") != std::string::npos ||
            conf.find("Acquire::https::Proxy \"DIRECT\";\n") != std::string::npos,
        c.bypass)
        << conf;
  }
}

}  // namespace
}  // namespace quelto::setup
