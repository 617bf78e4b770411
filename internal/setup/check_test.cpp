#include "internal/setup/check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/pins.h"
#include "internal/setup/proxy.h"
#include "internal/setup/qgis.h"
#include "internal/setup/testing/database.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/tls_files.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::says;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kSMTPPassword[] = "smtp-canary-password";
constexpr char kHost[] = "quelto.example.org";
// The Docker daemon's proxy, its password percent-encoded ("pr0xy-canary!").
constexpr char kProxyPassword[] = "pr0xy-canary%21";
constexpr char kProxyURL[] = "http://ops:pr0xy-canary%21@proxy.example:3128";

ProxySettings daemonProxy(const std::string& url = kProxyURL) {
  auto proxy = proxyFromEnv(Environment{{"https_proxy", url}, {"no_proxy", "localhost"}});
  EXPECT_TRUE(proxy) << proxy.error().message();
  return proxy ? *proxy : ProxySettings{};
}

// A process environment as /proc/PID/environ holds it.
std::string environOf(const ProxySettings& proxy) {
  std::string out = std::string("PATH=/usr/bin") + '\0';
  for (const auto& [key, value] : dockerProxyEnvValues(dockerProxyEnvFile(proxy)))
    out += key + "=" + value + '\0';
  return out + "NOTIFY_SOCKET=/run/systemd/notify" + '\0';
}

std::string me() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string myGroup() {
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return "root";
  struct group* gr = ::getgrgid(pw->pw_gid);
  return gr != nullptr ? gr->gr_name : "root";
}

const char kHTTPSite[] =
    "<VirtualHost *:80>\n"
    "  ServerName quelto.example.org\n"
    "  ProxyPass / http://127.0.0.1:8080/\n"
    "  ProxyPassReverse / http://127.0.0.1:8080/\n"
    "</VirtualHost>\n";

// A healthy Dedicated installation in a sandbox, and a host that answers as
// a healthy one does. Each case breaks one thing.
class CheckFixture {
 public:
  CheckFixture() {
    paths.ConfigDir = root.file("etc/quelto");
    paths.DataDir = root.file("var/lib/quelto");
    paths.ApacheSitesAvailable = root.file("sites-available");
    paths.ApacheSitesEnabled = root.file("sites-enabled");
    paths.User = me();
    paths.Group = myGroup();
    paths.ListenAddr = "127.0.0.1:8080";
    pins = DefaultPins();
    env = {{"QUELTO_SECRET_KEY", kKey},
           {"QUELTO_PUBLIC_URL", std::string("https://") + kHost},
           {"QUELTO_RASTER_PROCESSING_ENABLED", "true"},
           {"QUELTO_QGIS_CONTAINER", "quelto-qgis"},
           {"QUELTO_SMTP_PASSWORD", kSMTPPassword},
           {"GDAL_IMAGE", pins.GDALImage}};
    dbUsers = 2;
    httpSite = kHTTPSite;
    certificate = testing::makeCertificate({.names = {kHost}});
    const std::string ping = "8090/tcp=127.0.0.1:8090;";
    replies = {
        {"systemctl is-enabled quelto", says("enabled\n")},
        {"systemctl is-active quelto", says("active\n")},
        {"apache2ctl configtest", says("Syntax OK\n")},
        {"systemctl is-active apache2", says("active\n")},
        {"systemctl is-active certbot.timer", says("active\n")},
        {"runuser -u " + paths.User + " -- docker info", says("Server: ok\n")},
        {"docker image inspect -f {{.Id}} " + pins.GDALImage, says("sha256:gdal\n")},
        {"docker image inspect -f {{.Id}} " + pins.QGISImage, says("sha256:qgis\n")},
        {"docker inspect -f {{.State.Running}} quelto-qgis", says("true\n")},
        {"docker inspect -f " + std::string(kQGISPortsTemplate) + " quelto-qgis", says(ping)},
        {"docker inspect -f " + std::string(kQGISMountsTemplate) + " quelto-qgis",
         says("\"/data\" \"" + paths.DataDir + "/qgis\" rw=false;")},
        {"docker inspect -f {{.Image}} quelto-qgis", says("sha256:qgis\n")},
    };
    in.FailFreeBytes = 0;
    in.WarnFreeBytes = 0;
  }

  // Writes the files as the fixture describes them and runs the checks.
  CheckReport run() {
    std::string text;
    for (const auto& [k, v] : env)
      text += k + "=" + v + "\n";
    if (envText) text = *envText;
    if (envMode) {
      root.write("etc/quelto/quelto.env", text, *envMode);
      ::chmod(paths.EnvFile().c_str(), *envMode);
    } else {
      sys::mkdirAll(paths.ConfigDir, 0750).value();
    }
    sys::mkdirAll(paths.DataDir, 0750).value();
    sys::mkdirAll(paths.DataDir + "/qgis", 0755).value();
    if (dbUsers >= 0) testing::writeDatabase(paths.DBFile(), dbUsers);
    if (secretFile) root.write("var/lib/quelto/quelto.secret", *secretFile, 0600);

    root.write("sites-available/quelto.conf", httpSite);
    sys::mkdirAll(paths.ApacheSitesEnabled, 0755).value();
    if (httpEnabled) ::symlink(paths.HTTPSite().c_str(), paths.HTTPSiteEnabled().c_str());
    if (ssl) {
      const std::string cert =
          root.write("live/" + std::string(kHost) + "/fullchain.pem", certificate.certPEM);
      const std::string key =
          root.write("live/" + std::string(kHost) + "/privkey.pem", certificate.keyPEM, 0600);
      root.write("sites-available/quelto-le-ssl.conf",
                 "<VirtualHost *:443>\n  ServerName quelto.example.org\n"
                 "  SSLCertificateFile " +
                     cert + "\n  SSLCertificateKeyFile " + key + "\n</VirtualHost>\n");
      ::symlink(paths.SSLSite().c_str(), paths.SSLSiteEnabled().c_str());
    }
    in.DockerDropIn = root.file("docker.service.d/quelto-setup-proxy.conf");
    in.DockerProxyEnv = root.file("etc/quelto-setup/docker-proxy.env");
    if (proxyDropIn) root.write("docker.service.d/quelto-setup-proxy.conf", *proxyDropIn);
    if (proxyEnv) {
      root.write("etc/quelto-setup/docker-proxy.env", *proxyEnv, proxyEnvMode);
      ::chmod(in.DockerProxyEnv.c_str(), proxyEnvMode);
    }
    if (dockerdEnviron) {
      replies.emplace("systemctl show -p MainPID --value docker", says("4242\n"));
      host.files["/proc/4242/environ"] = *dockerdEnviron;
    }
    in.LetsEncryptLive = root.file("live");
    in.CertbotCronFiles = {root.file("cron.d/certbot")};
    in.Paths = paths;
    in.Pins = pins;
    if (pinsError) in.Pins = base::fail(base::Err(*pinsError));

    for (const auto& [command, reply] : replies)
      host.onRun(command, reply);
    for (const char* p : {"systemctl", "apache2ctl", "docker", "runuser"})
      host.addProgram(p);
    for (const auto& p : missingPrograms)
      host.programs.erase(p);
    host.users.insert(paths.User);
    if (inDockerGroup) host.memberships.insert({paths.User, "docker"});
    if (listening) host.dialReplies["127.0.0.1:8080"] = {};
    host.httpReplies.emplace("https://quelto.example.org/", httpsStatus);
    return runChecks(sys::Context::background(), host, in);
  }

  // The daemon behind the proxy as a setup run leaves it: the drop-in, the
  // root-only environment file and dockerd running with its values.
  void behindProxy() {
    proxyDropIn = dockerProxyDropIn();
    proxyEnv = dockerProxyEnvFile(daemonProxy());
    dockerdEnviron = environOf(daemonProxy());
  }

  testing::TempDir root{"quelto-check"};
  Paths paths;
  Pins pins;
  CheckInput in;
  std::map<std::string, std::string> env;
  std::optional<std::string> envText;
  std::optional<mode_t> envMode = 0640;
  std::optional<std::string> secretFile;
  std::optional<std::string> pinsError;
  int dbUsers = 2;
  std::string httpSite;
  bool httpEnabled = true;
  bool ssl = true;
  testing::TestCertificate certificate;
  std::map<std::string, FakeHost::Reply> replies;
  std::vector<std::string> missingPrograms;
  bool inDockerGroup = true;
  bool listening = true;
  base::Expected<int> httpsStatus = 200;
  std::optional<std::string> proxyDropIn;
  std::optional<std::string> proxyEnv;
  mode_t proxyEnvMode = 0600;
  std::optional<std::string> dockerdEnviron;
  FakeHost host;
};

const CheckLine* find(const CheckReport& r, const std::string& name) {
  for (const CheckLine& line : r.Lines)
    if (line.name == name) return &line;
  return nullptr;
}

std::string render(const CheckReport& r) {
  std::ostringstream out;
  writeCheckReport(&out, r);
  return out.str();
}

TEST(Check, AHealthyInstallationIsAllOk) {
  CheckFixture f;
  CheckReport r = f.run();
  const std::string text = render(r);
  EXPECT_FALSE(r.failed()) << text;
  EXPECT_EQ(r.overall(), CheckStatus::kOk) << text;
  std::vector<std::string> names;
  for (const CheckLine& line : r.Lines)
    names.push_back(line.name);
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "quelto.env", "secret key", "database", "quelto unit", "listen address",
                         "Apache configuration", "Apache sites", "HTTP vhost", "TLS certificate",
                         "TLS expiry", "TLS host name", "TLS renewal", "public HTTPS",
                         "Docker access", "Docker proxy", "GDAL image", "QGIS sidecar",
                         "QGIS ports", "QGIS data mount", "QGIS image", "data directory"));
  const std::string owner = f.paths.User + ":" + f.paths.Group;
  EXPECT_THAT(text, HasSubstr("ok       quelto.env: parses, " + owner + " 0640\n"));
  EXPECT_THAT(text, HasSubstr("ok       secret key: QUELTO_SECRET_KEY is valid\n"));
  EXPECT_THAT(text, HasSubstr("ok       database: 2 users\n"));
  EXPECT_THAT(text, HasSubstr("ok       quelto unit: enabled, active\n"));
  EXPECT_THAT(text, HasSubstr("ok       listen address: listening on 127.0.0.1:8080\n"));
  EXPECT_THAT(text, HasSubstr("ok       Apache sites: quelto, quelto-le-ssl enabled\n"));
  EXPECT_THAT(text, HasSubstr("ok       TLS renewal: certbot.timer is active\n"));
  EXPECT_THAT(text, HasSubstr("ok       public HTTPS: https://quelto.example.org/ answered with "
                              "HTTP 200\n"));
  EXPECT_THAT(text, HasSubstr("ok       Docker proxy: not used (no proxy variable is set and " +
                              f.in.DockerDropIn + " is absent)\n"));
  EXPECT_THAT(text, ::testing::EndsWith("21 checks: 21 ok, 0 warnings, 0 failed\n"));
  // Reads only: nothing of the host changes, nothing is started or pulled.
  for (const std::string& c : f.host.calls) {
    EXPECT_THAT(c, Not(HasSubstr("writefile")));
    EXPECT_THAT(c, Not(HasSubstr(" start")));
    EXPECT_THAT(c, Not(HasSubstr(" restart")));
    EXPECT_THAT(c, Not(HasSubstr("docker pull")));
    EXPECT_THAT(c, Not(HasSubstr("chown")));
  }
}

TEST(Check, EachBrokenThingFailsOrWarnsOnItsOwnLine) {
  const auto fail = [](std::string reason) {
    return FakeHost::Reply{.output = std::move(reason), .err = testing::kExit1};
  };
  struct Case {
    const char* what;
    std::function<void(CheckFixture&)> breakIt;
    std::string line;
    CheckStatus status;
    std::string reason;  // a part of the reason
  } cases[] = {
      {"env file readable by others", [](CheckFixture& f) { f.envMode = 0644; }, "quelto.env",
       CheckStatus::kFailed, "other users may read it"},
      {"env file with another mode", [](CheckFixture& f) { f.envMode = 0600; }, "quelto.env",
       CheckStatus::kWarning, " 0600, expected "},
      {"env file missing", [](CheckFixture& f) { f.envMode.reset(); }, "quelto.env",
       CheckStatus::kFailed, "quelto.env is missing (run quelto-setup)"},
      {"env file malformed", [](CheckFixture& f) { f.envText = "QUELTO_SECRET_KEY\n"; },
       "quelto.env", CheckStatus::kFailed, "does not parse: "},
      {"key only in the secret file",
       [](CheckFixture& f) {
         f.env["QUELTO_SECRET_KEY"] = "short";
         f.secretFile = std::string(kKey) + "\n";
       },
       "secret key", CheckStatus::kWarning, "quelto.secret holds a valid key"},
      {"no valid key anywhere", [](CheckFixture& f) { f.env.erase("QUELTO_SECRET_KEY"); },
       "secret key", CheckStatus::kFailed, "quelto.secret is missing"},
      {"no database", [](CheckFixture& f) { f.dbUsers = -1; }, "database", CheckStatus::kWarning,
       "quelto.db not found"},
      {"no users", [](CheckFixture& f) { f.dbUsers = 0; }, "database", CheckStatus::kWarning,
       "no users yet"},
      {"database not countable",
       [](CheckFixture& f) {
         f.dbUsers = -1;
         f.root.write("var/lib/quelto/quelto.db", "not a database, though it has a name like one");
       },
       "database", CheckStatus::kFailed, "users cannot be counted"},
      {"unit stopped",
       [&](CheckFixture& f) { f.replies["systemctl is-active quelto"] = fail("inactive\n"); },
       "quelto unit", CheckStatus::kFailed, "enabled, inactive (sudo systemctl start quelto"},
      {"unit not enabled",
       [&](CheckFixture& f) { f.replies["systemctl is-enabled quelto"] = fail("disabled\n"); },
       "quelto unit", CheckStatus::kWarning, "disabled, active: it does not start at boot"},
      {"nothing listens", [](CheckFixture& f) { f.listening = false; }, "listen address",
       CheckStatus::kFailed, "nothing listens on 127.0.0.1:8080: "},
      {"listens on every interface",
       [](CheckFixture& f) { f.env["QUELTO_LISTEN_ADDR"] = "0.0.0.0:8080"; }, "listen address",
       CheckStatus::kFailed, "0.0.0.0:8080 is not on 127.0.0.1"},
      {"configtest fails",
       [&](CheckFixture& f) { f.replies["apache2ctl configtest"] = fail("AH00526: Syntax error"); },
       "Apache configuration", CheckStatus::kFailed,
       "apache2ctl configtest: exit status 1 (AH00526: Syntax error)"},
      {"apache stopped",
       [&](CheckFixture& f) { f.replies["systemctl is-active apache2"] = fail("failed\n"); },
       "Apache configuration", CheckStatus::kFailed, "but apache2 is failed"},
      {"no Apache", [](CheckFixture& f) { f.missingPrograms = {"apache2ctl"}; },
       "Apache configuration", CheckStatus::kFailed, "apache2ctl not found"},
      {"site disabled", [](CheckFixture& f) { f.httpEnabled = false; }, "Apache sites",
       CheckStatus::kFailed, "site quelto is not enabled (sudo a2ensite quelto"},
      {"vhost without ProxyPassReverse",
       [](CheckFixture& f) {
         f.httpSite = "ServerName quelto.example.org\nProxyPass / http://127.0.0.1:8080/\n";
       },
       "HTTP vhost", CheckStatus::kFailed, "missing ProxyPassReverse"},
      {"no HTTPS site", [](CheckFixture& f) { f.ssl = false; }, "TLS", CheckStatus::kWarning,
       "no HTTPS site: TLS is pending (sudo certbot --apache -d quelto.example.org)"},
      {"key of another certificate",
       [](CheckFixture& f) {
         f.certificate.keyPEM = testing::makeCertificate({.names = {kHost}}).keyPEM;
       },
       "TLS certificate", CheckStatus::kFailed,
       "the private key does not belong to the certificate"},
      {"certificate expired",
       [](CheckFixture& f) {
         f.certificate = testing::makeCertificate({.names = {kHost},
                                                   .notBefore = std::chrono::hours(-48),
                                                   .notAfter = std::chrono::hours(-2)});
       },
       "TLS expiry", CheckStatus::kFailed, "expired on "},
      {"certificate expiring soon",
       [](CheckFixture& f) {
         f.certificate = testing::makeCertificate(
             {.names = {kHost}, .notAfter = std::chrono::hours(24 * 5 + 2)});
       },
       "TLS expiry", CheckStatus::kWarning, "5 days until "},
      {"certificate for another name",
       [](CheckFixture& f) {
         f.certificate = testing::makeCertificate({.names = {"other.example"}});
       },
       "TLS host name", CheckStatus::kFailed, "does not cover quelto.example.org"},
      {"no renewal",
       [&](CheckFixture& f) {
         f.replies["systemctl is-active certbot.timer"] = fail("inactive\n");
       },
       "TLS renewal", CheckStatus::kWarning,
       "certbot.timer is inactive and no cron entry runs certbot"},
      {"renewal by cron",
       [&](CheckFixture& f) {
         f.replies["systemctl is-active certbot.timer"] = fail("inactive\n");
         f.root.write("cron.d/certbot", "0 */12 * * * root certbot -q renew\n");
       },
       "TLS renewal", CheckStatus::kOk, "cron entry in "},
      {"public HTTPS unreachable",
       [](CheckFixture& f) { f.httpsStatus = base::fail(base::Err("SSL certificate problem")); },
       "public HTTPS", CheckStatus::kWarning,
       "https://quelto.example.org/: SSL certificate problem"},
      {"docker daemon down",
       [&](CheckFixture& f) { f.replies["docker version"] = fail("Cannot connect"); },
       "Docker access", CheckStatus::kFailed, "daemon not reachable"},
      {"docker down leaves the image unchecked",
       [&](CheckFixture& f) { f.replies["docker version"] = fail("Cannot connect"); }, "GDAL image",
       CheckStatus::kFailed, "not checked: Docker is unavailable"},
      {"user outside the docker group", [](CheckFixture& f) { f.inDockerGroup = false; },
       "Docker access", CheckStatus::kFailed, "is not in the docker group"},
      {"user refused by the daemon",
       [&](CheckFixture& f) {
         f.replies["runuser -u " + f.paths.User + " -- docker info"] = fail("permission denied");
       },
       "Docker access", CheckStatus::kFailed,
       "cannot use Docker: exit status 1 (permission denied)"},
      {"GDAL image missing",
       [&](CheckFixture& f) {
         f.replies["docker image inspect -f {{.Id}} " + f.pins.GDALImage] = fail("No such image");
       },
       "GDAL image", CheckStatus::kFailed, "is not present (a setup run pulls it)"},
      {"pins unreadable",
       [](CheckFixture& f) { f.pinsError = "runtime.env:3: expected KEY=VALUE"; }, "runtime pins",
       CheckStatus::kFailed, "runtime.env:3: expected KEY=VALUE"},
      {"sidecar stopped",
       [](CheckFixture& f) {
         f.replies["docker inspect -f {{.State.Running}} quelto-qgis"] = says("false\n");
       },
       "QGIS sidecar", CheckStatus::kFailed, "quelto-qgis is not running"},
      {"sidecar on every interface",
       [](CheckFixture& f) {
         f.replies["docker inspect -f " + std::string(kQGISPortsTemplate) + " quelto-qgis"] =
             says("8090/tcp=0.0.0.0:8090;");
       },
       "QGIS ports", CheckStatus::kFailed, "QGIS is not bound only to loopback"},
      {"sidecar data writable",
       [](CheckFixture& f) {
         f.replies["docker inspect -f " + std::string(kQGISMountsTemplate) + " quelto-qgis"] =
             says("\"/data\" \"" + f.paths.DataDir + "/qgis\" rw=true;");
       },
       "QGIS data mount", CheckStatus::kFailed, "QGIS data mount must be read-only"},
      {"sidecar serving another folder",
       [](CheckFixture& f) {
         f.replies["docker inspect -f " + std::string(kQGISMountsTemplate) + " quelto-qgis"] =
             says("\"/data\" \"/etc\" rw=false;");
       },
       "QGIS data mount", CheckStatus::kFailed, "QGIS data mount /data comes from \"/etc\", not"},
      {"sidecar on a second binding on every interface",
       [](CheckFixture& f) {
         f.replies["docker inspect -f " + std::string(kQGISPortsTemplate) + " quelto-qgis"] =
             says("8090/tcp=127.0.0.1:8090;8090/tcp=0.0.0.0:8091;");
       },
       "QGIS ports", CheckStatus::kFailed, "QGIS published on 0.0.0.0; must be 127.0.0.1 only"},
      {"sidecar on an older image",
       [](CheckFixture& f) {
         f.replies["docker inspect -f {{.Image}} quelto-qgis"] = says("sha256:old\n");
       },
       "QGIS image", CheckStatus::kWarning, "runs sha256:old, not the pinned"},
      {"Raster Preview off",
       [](CheckFixture& f) { f.env["QUELTO_RASTER_PROCESSING_ENABLED"] = "false"; }, "QGIS sidecar",
       CheckStatus::kOk, "not used (Raster Preview is off)"},
      {"proxy variable given, daemon without a proxy",
       [](CheckFixture& f) { f.in.Proxy = daemonProxy(); }, "Docker proxy", CheckStatus::kWarning,
       "https_proxy is set, but the Docker daemon has no proxy: "},
      {"proxy variable that does not parse",
       [](CheckFixture& f) {
         f.in.Proxy = proxyFromEnv(Environment{{"https_proxy", "proxy:1"}});
       },
       "Docker proxy", CheckStatus::kWarning, "https_proxy is not a valid proxy URL"},
      {"proxy environment file edited since dockerd started",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnv = dockerProxyEnvFile(daemonProxy("http://ops:pr0xy-canary%21@other:3128"));
       },
       "Docker proxy", CheckStatus::kWarning,
       "dockerd runs with other values of HTTPS_PROXY, https_proxy than "},
      {"dockerd started before no_proxy was added",
       [](CheckFixture& f) {
         f.behindProxy();
         ProxySettings without = daemonProxy();
         without.noProxy.clear();
         f.dockerdEnviron = environOf(without);
       },
       "Docker proxy", CheckStatus::kWarning,
       "dockerd runs with other values of NO_PROXY, no_proxy than "},
      {"dockerd without the proxy (no daemon-reload)",
       [](CheckFixture& f) {
         f.behindProxy();
         f.dockerdEnviron = environOf(ProxySettings{});
       },
       "Docker proxy", CheckStatus::kWarning,
       "(sudo systemctl daemon-reload && sudo systemctl restart docker)"},
      {"proxy environment file readable by others",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnvMode = 0644;
       },
       "Docker proxy", CheckStatus::kFailed, " 0644: others than root may read or change it"},
      {"proxy environment file readable by its group",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnvMode = 0640;
       },
       "Docker proxy", CheckStatus::kFailed, " 0640: others than root may read or change it"},
      {"stray proxy environment file readable by others",
       [](CheckFixture& f) {
         f.proxyEnv = dockerProxyEnvFile(daemonProxy());
         f.proxyEnvMode = 0604;
       },
       "Docker proxy", CheckStatus::kFailed, " 0604: others than root may read or change it"},
      {"proxy environment file read-only for root",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnvMode = 0400;
       },
       "Docker proxy", CheckStatus::kWarning, " 0400, expected root 0600"},
      {"proxy environment file missing under the drop-in",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnv.reset();
       },
       "Docker proxy", CheckStatus::kFailed, "names it: the Docker daemon does not start"},
      {"proxy drop-in edited",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyDropIn = "[Service]\nEnvironment=HTTPS_PROXY=http://elsewhere:1\n";
       },
       "Docker proxy", CheckStatus::kWarning, "differs from what quelto-setup writes"},
      {"another proxy given to the check",
       [](CheckFixture& f) {
         f.behindProxy();
         f.in.Proxy = daemonProxy("http://next.example:8080");
       },
       "Docker proxy", CheckStatus::kWarning,
       "the proxy variables given to this check differ from "},
      {"proxy daemon not running",
       [&](CheckFixture& f) {
         f.behindProxy();
         f.replies["systemctl show -p MainPID --value docker"] = says("0\n");
       },
       "Docker proxy", CheckStatus::kWarning, "not compared with dockerd: docker has no main"},
      {"disk nearly full",
       [](CheckFixture& f) { f.in.FailFreeBytes = std::numeric_limits<uint64_t>::max(); },
       "data directory", CheckStatus::kFailed, " GiB free of "},
      {"disk getting full",
       [](CheckFixture& f) { f.in.WarnFreeBytes = std::numeric_limits<uint64_t>::max(); },
       "data directory", CheckStatus::kWarning, " GiB free of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f;
    c.breakIt(f);
    CheckReport r = f.run();
    const CheckLine* line = find(r, c.line);
    ASSERT_NE(line, nullptr) << render(r);
    EXPECT_EQ(line->status, c.status) << render(r);
    EXPECT_THAT(line->reason, HasSubstr(c.reason));
    EXPECT_EQ(r.failed(), c.status == CheckStatus::kFailed) << render(r);
  }
}

TEST(Check, TheDaemonsProxyIsNamedRedactedWhenDockerdRunsWithIt) {
  std::vector<std::string> told;
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "the same proxy given to the check" : "no proxy variable given");
    CheckFixture f;
    f.behindProxy();
    if (given) f.in.Proxy = daemonProxy();
    f.in.OnSecrets = [&told](const std::vector<std::string>& secrets) {
      told.insert(told.end(), secrets.begin(), secrets.end());
    };
    CheckReport r = f.run();
    const CheckLine* line = find(r, "Docker proxy");
    ASSERT_NE(line, nullptr) << render(r);
    EXPECT_EQ(line->status, CheckStatus::kOk) << render(r);
    EXPECT_EQ(line->reason,
              "https_proxy http://ops:[redacted]@proxy.example:3128, no_proxy localhost; dockerd "
              "runs with " +
                  f.in.DockerProxyEnv + ", root 0600");
    EXPECT_FALSE(r.failed()) << render(r);
    // The log learns the password, as written and decoded, before any command runs.
    EXPECT_THAT(told,
                ::testing::IsSupersetOf(std::vector<std::string>{kProxyPassword, "pr0xy-canary!"}));
    EXPECT_THAT(f.host.calls, ::testing::Contains("readfile /proc/4242/environ"));
  }
}

TEST(Check, NoProxyPasswordReachesTheReportWhateverTheFilesHold) {
  const std::string named = "https_proxy http://ops:[redacted]@proxy.example:3128";
  struct Case {
    std::string what;
    std::function<void(CheckFixture&)> setup;
    bool namesProxy;  // the line names the proxy, redacted
  };
  const std::vector<Case> cases = {
      {"healthy", [](CheckFixture& f) { f.behindProxy(); }, true},
      {"readable by others",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnvMode = 0644;
       },
       true},
      {"edited by hand into a line the reader refuses",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnv = std::string("HTTPS_PROXY=\"http://ops:") + kProxyPassword +
                      "@proxy.example:3128\" \"\n";
       },
       false},
      {"a URL that is no proxy URL",
       [](CheckFixture& f) {
         f.behindProxy();
         f.proxyEnv = std::string("HTTPS_PROXY=ftp://ops:") + kProxyPassword + "@p:1\n";
       },
       false},
      {"a command echoes the proxy",
       [](CheckFixture& f) {
         f.behindProxy();
         f.replies["apache2ctl configtest"] = {.output = std::string("via ") + kProxyURL,
                                               .err = testing::kExit1};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f;
    c.setup(f);
    CheckReport r = f.run();
    const std::string text = render(r) + checkJSON(r);
    const CheckLine* line = find(r, "Docker proxy");
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->reason.find(named) != std::string::npos, c.namesProxy) << line->reason;
    EXPECT_THAT(text, Not(HasSubstr(kProxyPassword)));
    EXPECT_THAT(text, Not(HasSubstr("pr0xy-canary!")));
  }
}

TEST(Check, ContainerModeChecksOnlyTheApplicationState) {
  CheckFixture f;
  f.in.Container = true;
  CheckReport r = f.run();
  std::vector<std::string> names;
  for (const CheckLine& line : r.Lines)
    names.push_back(line.name);
  EXPECT_THAT(names,
              ::testing::ElementsAre("quelto.env", "secret key", "database", "data directory"));
  EXPECT_FALSE(r.failed()) << render(r);
  EXPECT_TRUE(f.host.commands().empty()) << ::testing::PrintToString(f.host.commands());
}

TEST(Check, NoSecretReachesTheReportEvenWhenACommandEchoesOne) {
  CheckFixture f;
  f.replies["apache2ctl configtest"] = {
      .output = std::string("SetEnv PASS ") + kSMTPPassword + " key " + kKey,
      .err = testing::kExit1};
  CheckReport r = f.run();
  const std::string text = render(r) + checkJSON(r);
  EXPECT_THAT(text, Not(HasSubstr(kKey)));
  EXPECT_THAT(text, Not(HasSubstr(kSMTPPassword)));
  EXPECT_THAT(find(r, "Apache configuration")->reason, HasSubstr("SetEnv PASS [redacted]"));
}

TEST(Check, ReportTextAndJSON) {
  CheckReport r;
  r.Lines = {{CheckStatus::kOk, "quelto.env", "parses, quelto:quelto 0640"},
             {CheckStatus::kWarning, "database", "no \"users\" yet"},
             {CheckStatus::kFailed, "quelto unit", "disabled, inactive"}};
  EXPECT_EQ(render(r),
            "ok       quelto.env: parses, quelto:quelto 0640\n"
            "warning  database: no \"users\" yet\n"
            "failed   quelto unit: disabled, inactive\n"
            "3 checks: 1 ok, 1 warning, 1 failed\n");
  EXPECT_EQ(checkJSON(r),
            "{\n"
            "  \"schema\": \"quelto-setup-check/1\",\n"
            "  \"container_mode\": false,\n"
            "  \"status\": \"failed\",\n"
            "  \"counts\": {\"ok\": 1, \"warning\": 1, \"failed\": 1},\n"
            "  \"checks\": [\n"
            "    {\"name\": \"quelto.env\", \"status\": \"ok\", \"reason\": \"parses, "
            "quelto:quelto 0640\"},\n"
            "    {\"name\": \"database\", \"status\": \"warning\", \"reason\": \"no \\\"users\\\" "
            "yet\"},\n"
            "    {\"name\": \"quelto unit\", \"status\": \"failed\", \"reason\": \"disabled, "
            "inactive\"}\n"
            "  ]\n"
            "}\n");
  CheckReport empty;
  empty.Container = true;
  EXPECT_EQ(checkJSON(empty),
            "{\n"
            "  \"schema\": \"quelto-setup-check/1\",\n"
            "  \"container_mode\": true,\n"
            "  \"status\": \"ok\",\n"
            "  \"counts\": {\"ok\": 0, \"warning\": 0, \"failed\": 0},\n"
            "  \"checks\": []\n"
            "}\n");
}

TEST(Check, TheJSONFileIsPrivateAndReplacedWhole) {
  testing::TempDir dir{"quelto-check-json"};
  const std::string path = dir.write("check.json", "old", 0644);
  CheckReport r;
  r.Lines = {{CheckStatus::kOk, "database", "1 user"}};
  ASSERT_TRUE(writeCheckFileFromEnv(Environment{{"QUELTO_SETUP_RESULT_FILE", path}}, r));
  auto info = sys::lstatPath(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0600u);
  EXPECT_EQ(sys::readFile(path).value(), checkJSON(r));
  EXPECT_TRUE(writeCheckFileFromEnv(Environment{}, r));
  auto bad = writeCheckFileFromEnv(Environment{{"QUELTO_SETUP_RESULT_FILE", dir.path() + "/"}}, r);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("Result file not written: "));
}

}  // namespace
}  // namespace quelto::setup
