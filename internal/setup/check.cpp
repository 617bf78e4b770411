#include "internal/setup/check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/apache.h"
#include "internal/setup/detect.h"
#include "internal/setup/docker.h"
#include "internal/setup/errors.h"
#include "internal/setup/qgis.h"
#include "internal/setup/secret.h"
#include "internal/setup/tls_pair.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"
#include "internal/sys/user.h"

namespace quelto::setup {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kDockerGroupName = "docker";
constexpr std::string_view kCertbotTimer = "certbot.timer";
constexpr seconds kCommandLimit{15};
constexpr seconds kHTTPSLimit{10};
constexpr milliseconds kDialLimit{2000};
// The proxy files are a few hundred bytes, a process environment a few
// kilobytes.
constexpr size_t kProxyFileLimit = 64 << 10;
constexpr size_t kEnvironLimit = 1 << 20;

// The variables that carry a proxy, as the daemon's environment file sets
// them.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                "https_proxy", "NO_PROXY",   "no_proxy"};

std::string ownerName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

std::string octal(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

std::string commandError(const CommandResult& r, size_t limit) {
  std::string text = r.err ? r.err->message() : std::string("failed");
  std::string output = truncate(r.output, limit);
  if (!output.empty()) text += " (" + output + ")";
  return text;
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

bool loopbackAddress(std::string_view addr) {
  return addr.starts_with("127.0.0.1:") || addr.starts_with("localhost:");
}

// The checks of one report, with what they share: the env file as read, the
// secrets to keep out of every reason, and the host.
class Checker {
 public:
  Checker(const sys::Context& ctx, Host& host, const CheckInput& in)
      : ctx_(ctx), host_(host), in_(in) {
    report_.Container = in.Container;
  }

  CheckReport run() && {
    checkEnvFile();
    if (!in_.Container) readDockerProxy();
    checkSecretKey();
    checkDatabase();
    if (!in_.Container) {
      checkUnit();
      checkListen();
      checkApache();
      checkSites();
      checkVhost();
      checkTLS();
      checkPins();
      const bool docker = checkDocker();
      checkDockerProxy(docker);
      checkGDAL(docker);
      checkQGIS(docker);
    }
    checkDataSpace();
    return std::move(report_);
  }

 private:
  void add(CheckStatus status, std::string name, std::string_view reason) {
    // Command output and names from quelto.env reach the terminal: no
    // escape sequence, and no secret value of the env file even if a
    // program echoed one.
    std::string text = base::escapeControl(Redact(reason, secrets_));
    report_.Lines.push_back({status, std::move(name), std::move(text)});
  }
  void ok(std::string name, std::string_view reason) {
    add(CheckStatus::kOk, std::move(name), reason);
  }
  void warn(std::string name, std::string_view reason) {
    add(CheckStatus::kWarning, std::move(name), reason);
  }
  void fail(std::string name, std::string_view reason) {
    add(CheckStatus::kFailed, std::move(name), reason);
  }

  CommandResult command(const std::string& program, const std::vector<std::string>& args,
                        seconds limit = kCommandLimit) {
    auto [c, release] = sys::withTimeout(ctx_, limit);
    CommandResult r = host_.Run(c, program, args);
    release();
    return r;
  }

  std::string envValue(std::string_view key) const {
    return base::trimmed(config::lookup(env_, key));
  }

  void checkEnvFile() {
    const std::string name = "quelto.env";
    const std::string path = in_.Paths.EnvFile();
    // The mode and owner come from the descriptor the file is opened by,
    // without following a link the service user may have put there.
    auto dir = sys::openDir(sys::dirName(path));
    if (!dir) return fail(name, dir.error().message());
    auto opened = sys::openRegularAt(*dir, path.substr(path.find_last_of('/') + 1));
    if (!opened) return fail(name, opened.error().message());
    if (!*opened) return fail(name, path + " is missing (run quelto-setup)");
    const struct stat st = (*opened)->info();
    // Read from the same descriptor: the file the facts are of.
    auto parsed = config::ParseEnvFile(**opened, path);
    opened->reset();
    if (!parsed) return fail(name, "does not parse: " + parsed.error().message());
    env_ = std::move(*parsed);
    envParsed_ = true;
    secrets_ = secretsFromEnv(env_);
    if (in_.OnSecrets) in_.OnSecrets(secrets_);

    const mode_t mode = st.st_mode & 07777;
    const std::string owner = ownerName(st.st_uid) + ":" + groupName(st.st_gid);
    const std::string facts = fmt::format("parses, {} {}", owner, octal(mode));
    if ((mode & 0007) != 0)
      return fail(name, facts +
                            ": other users may read it, and it holds the secret key "
                            "(chmod 0640)");
    if ((mode & 0022) != 0) return fail(name, facts + ": others than its owner may change it");
    auto user = sys::lookupUser(in_.Paths.User);
    auto group = sys::lookupGroup(in_.Paths.Group);
    const bool ownerRight = user && group && st.st_uid == user->uid && st.st_gid == group->gid;
    if (!ownerRight || mode != 0640)
      return warn(name, facts + ", expected " + in_.Paths.User + ":" + in_.Paths.Group + " 0640");
    ok(name, facts);
  }

  // The Docker daemon's proxy files as they are now, read before any
  // command runs so that the log hides the passwords they hold. The
  // environment file is opened once, without following a link, and its mode
  // and owner come from that descriptor.
  void readDockerProxy() {
    auto dropIn = sys::readRegularFile(in_.DockerDropIn, kProxyFileLimit);
    if (!dropIn) proxyReadErr_ = dropIn.error().message();
    if (dropIn) proxyDropIn_ = std::move(*dropIn);
    const std::string& path = in_.DockerProxyEnv;
    auto dir = sys::openDir(sys::dirName(path));
    if (!dir) {
      if (!dir.error().isNotExist()) proxyReadErr_ = dir.error().message();
    } else if (auto opened = sys::openRegularAt(*dir, path.substr(path.find_last_of('/') + 1));
               !opened) {
      proxyReadErr_ = opened.error().message();
    } else if (*opened) {
      proxyEnvInfo_ = (*opened)->info();
      auto text = sys::readBounded((*opened)->fd(), path, kProxyFileLimit);
      if (!text) proxyReadErr_ = text.error().message();
      if (text) proxyEnvText_ = std::move(*text);
    }
    std::vector<std::string> found;
    if (proxyEnvText_) found = dockerProxyEnvSecrets(*proxyEnvText_);
    if (in_.Proxy)
      for (std::string& secret : in_.Proxy->secrets())
        found.push_back(std::move(secret));
    if (found.empty()) return;
    if (in_.OnSecrets) in_.OnSecrets(found);
    secrets_.insert(secrets_.end(), found.begin(), found.end());
  }

  void checkSecretKey() {
    const std::string name = "secret key";
    if (envParsed_) {
      const std::string key = envValue("QUELTO_SECRET_KEY");
      if (validSecretKey(key)) return ok(name, "QUELTO_SECRET_KEY is valid");
    }
    auto content = readSecretFile(in_.Paths.SecretFile());
    const bool fileValid = content && *content && validSecretKey(**content);
    const std::string where = envParsed_ ? "QUELTO_SECRET_KEY in quelto.env is missing or invalid"
                                         : "quelto.env could not be read";
    if (fileValid)
      return warn(name, where + "; " + in_.Paths.SecretFile() +
                            " holds a valid key (a setup run copies it into quelto.env)");
    std::string why =
        !content ? content.error().message() : (*content ? "holds no valid key" : "is missing");
    if (!content) return fail(name, where + "; " + why);
    fail(name, where + "; " + in_.Paths.SecretFile() + " " + why);
  }

  void checkDatabase() {
    const std::string name = "database";
    const std::string path = in_.Paths.DBFile();
    auto info = sys::lstatPath(path);
    const bool bootstrap = !envValue("QUELTO_BOOTSTRAP_ADMIN_USERNAME").empty() &&
                           !envValue("QUELTO_BOOTSTRAP_ADMIN_PASSWORD").empty();
    const std::string noUsers =
        bootstrap ? "the application creates the bootstrap administrator at its first start"
                  : "quelto.env names no bootstrap administrator";
    if (!info) {
      if (info.error().isNotExist()) return warn(name, path + " not found; " + noUsers);
      return fail(name, info.error().message());
    }
    if (info->isDir) return fail(name, path + " is a directory");
    auto n = countUsers(path);
    if (!n) return fail(name, "users cannot be counted: " + n.error().message());
    if (*n == 0) return warn(name, "no users yet; " + noUsers);
    ok(name, plural(static_cast<size_t>(*n), "user", "users"));
  }

  void checkUnit() {
    const std::string name = "quelto unit";
    if (commandExists(host_, {"systemctl"}).empty()) return fail(name, "systemctl not found");
    // is-enabled and is-active exit non-zero for "disabled" and "inactive";
    // their word is the answer either way.
    const std::string enabled =
        truncate(command("systemctl", {"is-enabled", "quelto"}).output, 200);
    const std::string active = truncate(command("systemctl", {"is-active", "quelto"}).output, 200);
    const std::string facts = fmt::format("{}, {}", enabled.empty() ? "unknown" : enabled,
                                          active.empty() ? "unknown" : active);
    if (active != "active")
      return fail(name,
                  facts + " (sudo systemctl start quelto; journalctl -u quelto -n 50 --no-pager)");
    if (enabled != "enabled")
      return warn(name, facts + ": it does not start at boot (sudo systemctl enable quelto)");
    ok(name, facts);
  }

  void checkListen() {
    const std::string name = "listen address";
    std::string addr = envValue("QUELTO_LISTEN_ADDR");
    if (addr.empty())
      addr = in_.Paths.ListenAddr.empty() ? kDefaultListenAddr : in_.Paths.ListenAddr;
    if (!loopbackAddress(addr))
      return fail(name, addr + " is not on 127.0.0.1; Apache proxies to the loopback address");
    if (auto st = host_.Dial("tcp", addr, kDialLimit); !st)
      return fail(name, "nothing listens on " + addr + ": " + st.error().message());
    ok(name, "listening on " + addr);
  }

  void checkApache() {
    const std::string name = "Apache configuration";
    const std::string ctl = apacheCtl(host_);
    if (ctl.empty()) return fail(name, "apache2ctl not found");
    CommandResult test = command(ctl, {"configtest"});
    if (!test.ok()) return fail(name, ctl + " configtest: " + commandError(test, 400));
    const std::string active = base::trimmed(command("systemctl", {"is-active", "apache2"}).output);
    if (active != "active")
      return fail(name, ctl + " configtest passes, but apache2 is " +
                            (active.empty() ? std::string("not active") : active) +
                            " (sudo systemctl start apache2)");
    ok(name, ctl + " configtest: Syntax OK, apache2 active");
  }

  void checkSites() {
    const std::string name = "Apache sites";
    const Paths& p = in_.Paths;
    if (!sys::nonDirectoryExists(p.HTTPSite()))
      return fail(name, p.HTTPSite() + " is missing (run quelto-setup)");
    if (!sys::nonDirectoryExists(p.HTTPSiteEnabled()))
      return fail(name,
                  "site quelto is not enabled (sudo a2ensite quelto && sudo systemctl "
                  "reload apache2)");
    if (sys::nonDirectoryExists(p.SSLSite()) && !sys::nonDirectoryExists(p.SSLSiteEnabled()))
      return warn(name, "quelto enabled; quelto-le-ssl exists but is not enabled");
    ok(name, sys::nonDirectoryExists(p.SSLSiteEnabled()) ? "quelto, quelto-le-ssl enabled"
                                                         : "quelto enabled");
  }

  void checkVhost() {
    const std::string name = "HTTP vhost";
    hostname_ = hostnameFromPublicURL(envValue("QUELTO_PUBLIC_URL"));
    if (hostname_.empty()) return fail(name, "QUELTO_PUBLIC_URL in quelto.env names no host name");
    if (auto st = requireHTTPReverseProxy(hostname_, in_.Paths); !st)
      return fail(name, st.error().message());
    ok(name, "ServerName " + hostname_ + ", proxies / to http://127.0.0.1:8080/");
  }

  void checkTLS() {
    const Paths& p = in_.Paths;
    const std::string host = hostname_.empty() ? std::string("HOST") : hostname_;
    if (!sys::nonDirectoryExists(p.SSLSite()) && !sys::nonDirectoryExists(p.SSLSiteEnabled()))
      return warn("TLS", "no HTTPS site: TLS is pending (sudo certbot --apache -d " + host + ")");
    auto paths = siteCertificatePaths(p.SSLSite());
    if (!paths) return fail("TLS certificate", p.SSLSite() + " names no certificate and key");
    if (auto pair = checkCertificatePair(paths->cert, paths->key, hostname_, in_.Now); !pair)
      return fail("TLS certificate", pair.error().message());
    ok("TLS certificate", paths->cert + " with its key " + paths->key);

    auto facts = certificateFacts(paths->cert, hostname_);
    if (!facts) return fail("TLS expiry", facts.error().message());
    const auto left = facts->notAfter - in_.Now;
    const auto days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
    const std::string until = formatUTCDate(facts->notAfter);
    if (left <= std::chrono::system_clock::duration::zero())
      fail("TLS expiry", "expired on " + until);
    else if (days < in_.WarnCertificateDays)
      warn("TLS expiry",
           fmt::format("{} until {}", plural(static_cast<size_t>(days), "day", "days"), until));
    else
      ok("TLS expiry",
         fmt::format("{} until {}", plural(static_cast<size_t>(days), "day", "days"), until));

    if (facts->coversHost)
      ok("TLS host name", "covers " + hostname_);
    else
      fail("TLS host name", paths->cert + " does not cover " + host);

    checkRenewal(paths->cert, until);
    checkPublicHTTPS(host);
  }

  void checkRenewal(const std::string& cert, const std::string& until) {
    const std::string name = "TLS renewal";
    if (!cert.starts_with(in_.LetsEncryptLive + "/"))
      return ok(name, "not a Certbot certificate: renew it before " + until);
    const std::string timer =
        truncate(command("systemctl", {"is-active", std::string(kCertbotTimer)}).output, 200);
    if (timer == "active") return ok(name, "certbot.timer is active");
    for (const std::string& file : in_.CertbotCronFiles) {
      auto text = sys::readRegularFile(file, 1024 * 1024);
      if (text && *text && (*text)->find("certbot") != std::string::npos)
        return ok(name, "cron entry in " + file);
    }
    warn(name, "nothing renews the certificate: certbot.timer is " +
                   (timer.empty() ? std::string("unknown") : timer) +
                   " and no cron entry runs certbot");
  }

  void checkPublicHTTPS(const std::string& host) {
    const std::string name = "public HTTPS";
    if (hostname_.empty()) return fail(name, "no host name to fetch");
    const std::string url = "https://" + host + "/";
    auto [c, release] = sys::withTimeout(ctx_, kHTTPSLimit);
    auto status = host_.HTTPGet(c, url);
    release();
    // As after a run: a server that cannot reach its own public name is not
    // broken for its visitors.
    if (!status) return warn(name, url + ": " + status.error().message());
    ok(name, fmt::format("{} answered with HTTP {}", url, *status));
  }

  void checkPins() {
    if (!in_.Pins) return fail("runtime pins", in_.Pins.error().message());
  }

  bool checkDocker() {
    const std::string name = "Docker access";
    if (!dockerClientPresent(host_)) {
      fail(name, "docker not found");
      return false;
    }
    if (auto st = dockerDaemonReachable(ctx_, host_); !st) {
      fail(name, st.error().message());
      return false;
    }
    const std::string& user = in_.Paths.User;
    if (!host_.UserExists(user)) {
      fail(name, "user " + user + " not found");
      return true;
    }
    if (!host_.UserInGroup(user, std::string(kDockerGroupName))) {
      fail(name, user + " is not in the docker group (sudo usermod -aG docker " + user + ")");
      return true;
    }
    if (!commandExists(host_, {"runuser"}).empty()) {
      CommandResult r = command("runuser", {"-u", user, "--", "docker", "info"});
      if (!r.ok()) {
        fail(name, user + " cannot use Docker: " + commandError(r, 400));
        return true;
      }
    }
    ok(name, user + " can use Docker");
    return true;
  }

  // The variable the check was given a proxy in, for its messages.
  std::string givenProxyVariable() const {
    if (!in_.Proxy || !in_.Proxy->any()) return {};
    return in_.Proxy->https ? "https_proxy" : "http_proxy";
  }

  // The facts of the environment file's mode and owner: what is wrong with
  // them, and whether that is a failure; nothing for root's 0600.
  std::optional<std::pair<CheckStatus, std::string>> proxyEnvModeProblem() const {
    const std::string& path = in_.DockerProxyEnv;
    const mode_t mode = proxyEnvInfo_.st_mode & 07777;
    const std::string facts = fmt::format("{} is {}:{} {}", path, ownerName(proxyEnvInfo_.st_uid),
                                          groupName(proxyEnvInfo_.st_gid), octal(mode));
    // The check runs as root: root's own file.
    if (proxyEnvInfo_.st_uid != ::geteuid())
      return std::pair{CheckStatus::kFailed,
                       facts +
                           ": only root may own it, the proxy URLs in it may hold a "
                           "password (sudo chown root:root " +
                           path + ")"};
    if ((mode & 0077) != 0)
      return std::pair{CheckStatus::kFailed,
                       facts +
                           ": others than root may read or change it, and the proxy URLs "
                           "in it may hold a password (sudo chmod 0600 " +
                           path + ")"};
    if (mode != 0600) return std::pair{CheckStatus::kWarning, facts + ", expected root 0600"};
    return std::nullopt;
  }

  void checkDockerProxy(bool docker) {
    const std::string name = "Docker proxy";
    const std::string& dropInPath = in_.DockerDropIn;
    const std::string& envPath = in_.DockerProxyEnv;
    if (proxyReadErr_) return fail(name, *proxyReadErr_);
    // A file holding proxy settings is root's alone, with or without the
    // drop-in that names it.
    const auto modeProblem = proxyEnvText_ ? proxyEnvModeProblem()
                                           : std::optional<std::pair<CheckStatus, std::string>>();
    if (!proxyDropIn_) {
      if (modeProblem) return add(modeProblem->first, name, modeProblem->second);
      if (!in_.Proxy) return warn(name, in_.Proxy.error().message());
      if (in_.Proxy->any())
        return warn(name, givenProxyVariable() + " is set, but the Docker daemon has no proxy: " +
                              dropInPath + " is missing (a setup run with it writes it)");
      return ok(name, "not used (no proxy variable is set and " + dropInPath + " is absent)");
    }
    if (!proxyEnvText_)
      return fail(name, envPath + " is missing, and " + dropInPath +
                            " names it: the Docker daemon does not start (run quelto-setup)");

    // The proxy named as the file holds it; the password is redacted with
    // every reason.
    const Environment wanted(dockerProxyEnvValues(*proxyEnvText_));
    auto proxy = proxyFromEnv(wanted);
    std::vector<std::string> named;
    if (proxy && proxy->https) named.push_back("https_proxy " + proxy->https->text);
    if (proxy && proxy->http) named.push_back("http_proxy " + proxy->http->text);
    if (proxy && !proxy->noProxy.empty()) named.push_back("no_proxy " + proxy->noProxy);
    const std::string facts = base::join(named, ", ");
    const auto withFacts = [&](const std::string& text) {
      return facts.empty() ? text : facts + "; " + text;
    };
    if (modeProblem) return add(modeProblem->first, name, withFacts(modeProblem->second));
    if (!proxy) return warn(name, envPath + ": " + proxy.error().message());
    if (!proxy->any()) return warn(name, envPath + " names no proxy");
    if (*proxyDropIn_ != dockerProxyDropIn())
      return warn(name, facts + "; " + dropInPath +
                            " differs from what quelto-setup writes (a setup run puts it back)");
    if (!in_.Proxy) return warn(name, facts + "; " + in_.Proxy.error().message());
    if (in_.Proxy->any() && dockerProxyEnvFile(*in_.Proxy) != *proxyEnvText_)
      return warn(name, facts + "; the proxy variables given to this check differ from " + envPath +
                            " (a setup run with them rewrites it)");
    if (!docker) return warn(name, facts + "; not compared with dockerd: Docker is unavailable");

    // What the daemon runs with: the environment of its main process.
    CommandResult shown = command("systemctl", {"show", "-p", "MainPID", "--value", "docker"});
    const std::string pid = truncate(shown.output, 40);
    int64_t n = 0;
    if (!shown.ok() || pid.find_first_not_of("0123456789") != std::string::npos ||
        !base::parseInt64(pid, n) || n <= 0)
      return warn(name, facts + "; not compared with dockerd: docker has no main process");
    auto daemonEnv = host_.ReadFile("/proc/" + pid + "/environ", kEnvironLimit);
    if (!daemonEnv)
      return warn(name,
                  facts + "; dockerd's environment cannot be read: " + daemonEnv.error().message());
    const Environment running = Environment::fromBlock(*daemonEnv);
    std::vector<std::string> differ;
    for (std::string_view variable : kProxyVariables)
      if (wanted.get(variable) != running.get(variable)) differ.emplace_back(variable);
    if (!differ.empty())
      return warn(name, facts + "; dockerd runs with other values of " + base::join(differ, ", ") +
                            " than " + envPath +
                            " (sudo systemctl daemon-reload && sudo systemctl restart docker)");
    ok(name, facts + "; dockerd runs with " + envPath + ", root 0600");
  }

  // The image's ID, or nothing when the engine does not have it.
  std::optional<std::string> imageID(const std::string& image) {
    CommandResult r = command("docker", {"image", "inspect", "-f", "{{.Id}}", image});
    if (!r.ok()) return std::nullopt;
    return base::trimmed(r.output);
  }

  void checkGDAL(bool docker) {
    const std::string name = "GDAL image";
    if (!in_.Pins) return;
    const std::string image = in_.Pins->GDALImage;
    if (!docker) return fail(name, "not checked: Docker is unavailable");
    if (!imageID(image)) return fail(name, image + " is not present (a setup run pulls it)");
    const std::string named = envValue("GDAL_IMAGE");
    if (!named.empty() && named != image)
      return warn(name, image + " is present, but quelto.env names " + named);
    ok(name, image + " is present");
  }

  void checkQGIS(bool docker) {
    if (!truthy(config::lookup(env_, "QUELTO_RASTER_PROCESSING_ENABLED")))
      return ok("QGIS sidecar", "not used (Raster Preview is off)");
    if (!in_.Pins) return;
    std::string container = envValue("QUELTO_QGIS_CONTAINER");
    if (container.empty()) container = in_.Pins->QGISContainer;
    if (container.empty()) container = "quelto-qgis";
    if (!docker) return fail("QGIS sidecar", "not checked: Docker is unavailable");

    CommandResult running = command("docker", {"inspect", "-f", "{{.State.Running}}", container});
    if (!running.ok())
      return fail("QGIS sidecar", "no container " + container + ": " + commandError(running, 200));
    if (base::trimmed(running.output) != "true")
      fail("QGIS sidecar", container + " is not running (sudo systemctl start quelto-qgis)");
    else
      ok("QGIS sidecar", container + " is running");

    CommandResult ports =
        command("docker", {"inspect", "-f", std::string(kQGISPortsTemplate), container});
    if (!ports.ok())
      fail("QGIS ports", "inspect ports: " + commandError(ports, 400));
    else if (auto st = checkQGISBindings(ports.output); !st)
      fail("QGIS ports", st.error().message());
    else
      ok("QGIS ports", "published on 127.0.0.1 only (" + base::trimmed(ports.output) + ")");

    CommandResult mounts =
        command("docker", {"inspect", "-f", std::string(kQGISMountsTemplate), container});
    if (!mounts.ok())
      fail("QGIS data mount", "inspect mounts: " + commandError(mounts, 400));
    else if (auto st = checkQGISMounts(mounts.output, in_.Paths); !st)
      fail("QGIS data mount", st.error().message());
    else
      ok("QGIS data mount", "/data is the QGIS data folder, read-only");

    const std::string& pinned = in_.Pins->QGISImage;
    auto pinnedID = imageID(pinned);
    if (!pinnedID) return fail("QGIS image", pinned + " is not present (a setup run pulls it)");
    CommandResult image = command("docker", {"inspect", "-f", "{{.Image}}", container});
    const std::string runs = base::trimmed(image.output);
    if (!image.ok()) return fail("QGIS image", "inspect image: " + commandError(image, 400));
    if (runs != *pinnedID)
      return warn("QGIS image", container + " runs " + runs + ", not the pinned " + pinned +
                                    " (sudo systemctl restart quelto-qgis)");
    ok("QGIS image", container + " runs the pinned " + pinned);
  }

  void checkDataSpace() {
    const std::string name = "data directory";
    const std::string& dirPath = in_.Paths.DataDir;
    // Opened once as a directory (a link root made to another disk is
    // followed, as everywhere), and measured through that descriptor.
    auto dir = sys::openDir(dirPath);
    if (!dir) return fail(name, dir.error().message());
    struct statvfs vfs {};
    if (::fstatvfs(dir->fd(), &vfs) != 0)
      return fail(name, base::Err::fromErrno("statvfs " + dirPath, errno).message());
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * unit;
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    const auto gib = [](uint64_t bytes) {
      return static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    };
    const std::string facts =
        fmt::format("{:.1f} GiB free of {:.1f} GiB in {}", gib(free), gib(total), dirPath);
    if (free < in_.FailFreeBytes) return fail(name, facts);
    if (free < in_.WarnFreeBytes) return warn(name, facts);
    ok(name, facts);
  }

  const sys::Context& ctx_;
  Host& host_;
  const CheckInput& in_;
  CheckReport report_;
  config::EnvMap env_;
  bool envParsed_ = false;
  std::vector<std::string> secrets_;
  std::string hostname_;
  // The Docker proxy files: the drop-in's and the environment file's text
  // (nothing when missing), the latter's facts, and why one could not be read.
  std::optional<std::string> proxyDropIn_;
  std::optional<std::string> proxyEnvText_;
  struct stat proxyEnvInfo_ {};
  std::optional<std::string> proxyReadErr_;
};

}  // namespace

std::string_view checkStatusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "ok";
    case CheckStatus::kWarning:
      return "warning";
    case CheckStatus::kFailed:
      return "failed";
  }
  return "failed";
}

size_t CheckReport::count(CheckStatus status) const {
  size_t n = 0;
  for (const CheckLine& line : Lines)
    if (line.status == status) ++n;
  return n;
}

CheckStatus CheckReport::overall() const {
  if (count(CheckStatus::kFailed) > 0) return CheckStatus::kFailed;
  if (count(CheckStatus::kWarning) > 0) return CheckStatus::kWarning;
  return CheckStatus::kOk;
}

CheckReport runChecks(const sys::Context& ctx, Host& host, const CheckInput& in) {
  return Checker(ctx, host, in).run();
}

void writeCheckReport(std::ostream* out, const CheckReport& report) {
  if (out == nullptr) return;
  for (const CheckLine& line : report.Lines)
    *out << fmt::format("{:<9}{}: {}\n", checkStatusWord(line.status), line.name, line.reason);
  *out << fmt::format("{}: {} ok, {}, {} failed\n", plural(report.Lines.size(), "check", "checks"),
                      report.count(CheckStatus::kOk),
                      plural(report.count(CheckStatus::kWarning), "warning", "warnings"),
                      report.count(CheckStatus::kFailed))
       << std::flush;
}

}  // namespace quelto::setup
