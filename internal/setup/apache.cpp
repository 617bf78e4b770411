#include "internal/setup/apache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/build_config.h"
#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

constexpr std::string_view kLiveDir = "/etc/letsencrypt/live/";

constexpr mode_t kSiteMode = 0644;
// Far above any site the templates give; a larger file is not one of ours.
constexpr size_t kMaxSiteBytes = 4 * 1024 * 1024;

bool isRewriteLine(std::string_view line) {
  std::string_view t = base::trimSpace(line);
  return t.starts_with("RewriteEngine") || t.starts_with("RewriteCond") ||
         t.starts_with("RewriteRule");
}

}  // namespace

base::Expected<ApacheTemplates> loadApacheTemplates(const std::string& dir) {
  auto http = sys::readFile(base::joinPath({dir, "quelto.conf"}));
  if (!http) return base::fail(base::errorf("Apache template quelto.conf: {}", http.error()));
  auto ssl = sys::readFile(base::joinPath({dir, "quelto-le-ssl.conf"}));
  if (!ssl) return base::fail(base::errorf("Apache template quelto-le-ssl.conf: {}", ssl.error()));
  return ApacheTemplates{std::move(*http), std::move(*ssl)};
}

std::string instantiateHostname(std::string_view tmpl, std::string_view host) {
  return base::replaceAll(tmpl, build::kApachePlaceholder, host);
}

std::string httpVhost(std::string_view tmpl, std::string_view host, bool keepRedirect) {
  std::string text = instantiateHostname(tmpl, host);
  if (keepRedirect) return text;
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : base::split(text, "\n")) {
    if (isRewriteLine(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::string sslVhost(std::string_view tmpl, std::string_view host, std::string_view certPath,
                     std::string_view keyPath, const std::string& certbotOptions) {
  std::string text = instantiateHostname(tmpl, host);
  const CertificatePaths le = letsEncryptLive(host);
  // A path given here is the operator's: quoted, so that it stays one
  // argument whatever it holds. A template that quotes the path already keeps
  // one pair of quotes.
  auto usePath = [&](const std::string& from, std::string_view to) {
    if (to == from) return;
    const std::string quoted = apacheQuote(to);
    text = base::replaceAll(text, "\"" + from + "\"", quoted);
    text = base::replaceAll(text, from, quoted);
  };
  usePath(le.cert, certPath);
  usePath(le.key, keyPath);
  if (sys::nonDirectoryExists(certbotOptions)) return text;
  // Without Certbot's options file the include would break the configuration
  // test; SSLEngine on is the one directive of it the site cannot do without.
  // Only the two forms the templates use are rewritten, each a whole line
  // ended by LF: the include at the start of a line or after one tab.
  const std::string_view include =
      kCertbotOptionsInclude.substr(0, kCertbotOptionsInclude.size() - 1);
  std::vector<std::string_view> lines = base::split(text, "\n");
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool terminated = i + 1 < lines.size();
    std::string_view line = lines[i];
    if (terminated && line == include) {
      out += "SSLEngine on";
    } else if (terminated && line.starts_with('\t') && line.substr(1) == include) {
      out += "\tSSLEngine on";
    } else {
      out += line;
    }
    if (terminated) out += '\n';
  }
  return out;
}

CertificatePaths letsEncryptLive(std::string_view host) {
  std::string dir = std::string(kLiveDir) + std::string(host);
  return {dir + "/fullchain.pem", dir + "/privkey.pem"};
}

std::string apacheQuote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

// The first argument of a directive line as Apache's own reader splits it:
// a double- or single-quoted word (a backslash escapes the quote and itself)
// or a word up to the next blank.
std::string firstArgument(std::string_view rest) {
  rest = base::trimSpace(rest);
  if (rest.empty()) return "";
  const char q = rest.front();
  if (q != '"' && q != '\'') {
    const size_t end = rest.find_first_of(" \t");
    return std::string(rest.substr(0, end));
  }
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == q || rest[i + 1] == '\\')) {
      out += rest[++i];
    } else if (c == q) {
      return out;
    } else {
      out += c;
    }
  }
  return "";  // no closing quote: Apache would refuse the line
}

}  // namespace

std::optional<CertificatePaths> siteCertificatePaths(const std::string& site) {
  auto text = sys::readRegularFile(site, kMaxSiteBytes);
  if (!text || !*text) return std::nullopt;
  CertificatePaths found;
  for (std::string_view line : base::split(**text, "\n")) {
    line = base::trimSpace(line);
    const size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    const std::string_view directive = line.substr(0, space);
    std::string* into = nullptr;
    // Directive names are case-insensitive to Apache.
    if (base::equalFoldASCII(directive, "SSLCertificateFile")) into = &found.cert;
    if (base::equalFoldASCII(directive, "SSLCertificateKeyFile")) into = &found.key;
    if (into == nullptr || !into->empty()) continue;
    *into = firstArgument(line.substr(space));
  }
  if (found.cert.empty() || found.key.empty()) return std::nullopt;
  return found;
}

std::vector<std::string> requiredApacheModules(std::string_view httpTemplate,
                                               std::string_view sslTemplate) {
  struct Rule {
    std::vector<std::string_view> texts;
    std::vector<std::string_view> modules;
  };
  static const Rule kRules[] = {
      {{"RewriteEngine"}, {"rewrite"}},
      {{"ProxyPass", "ProxyPreserveHost"}, {"proxy", "proxy_http"}},
      {{"RequestHeader"}, {"headers"}},
      {{"SSLCertificate", "mod_ssl"}, {"ssl"}},
      {{"SetEnv "}, {"env"}},
  };
  std::vector<std::string> modules{"rewrite", "proxy", "proxy_http", "headers", "ssl"};
  std::string both = std::string(httpTemplate) + "\n" + std::string(sslTemplate);
  for (const Rule& rule : kRules) {
    bool found = false;
    for (std::string_view t : rule.texts)
      found = found || both.find(t) != std::string::npos;
    if (!found) continue;
    for (std::string_view m : rule.modules)
      if (std::find(modules.begin(), modules.end(), m) == modules.end()) modules.emplace_back(m);
  }
  return modules;
}

base::Status enableApacheModules(const sys::Context& ctx, Host& host,
                                 const std::vector<std::string>& modules) {
  QUELTO_TRY(errIfCanceled(ctx));
  if (commandExists(host, {"a2enmod"}).empty())
    return base::fail(Failf(kApacheModuleEnableFailed, "a2enmod not found"));
  CommandResult r = host.Run(ctx, "a2enmod", modules);
  if (!r.ok())
    return base::fail(Failf(kApacheModuleEnableFailed, "a2enmod {}: {} ({})",
                            base::join(modules, " "), *r.err, truncate(r.output, 400)));
  return {};
}

std::string apacheCtl(Host& host) {
  return commandExists(host, {"apache2ctl", "apachectl"});
}

base::Status apacheConfigTest(const sys::Context& ctx, Host& host) {
  QUELTO_TRY(errIfCanceled(ctx));
  const std::string ctl = apacheCtl(host);
  if (ctl.empty()) return base::fail(Failf(kApacheConfigurationInvalid, "apachectl not found"));
  CommandResult r = host.Run(ctx, ctl, {"configtest"});
  if (!r.ok())
    return base::fail(Failf(kApacheConfigurationInvalid, "{} configtest: {} ({})", ctl, *r.err,
                            truncate(r.output, 800)));
  return {};
}

base::Status enableSite(const sys::Context& ctx, Host& host, std::string_view name) {
  QUELTO_TRY(errIfCanceled(ctx));
  if (commandExists(host, {"a2ensite"}).empty())
    return base::fail(Failf(kApacheSiteEnableFailed, "a2ensite not found"));
  CommandResult r = host.Run(ctx, "a2ensite", {std::string(name)});
  if (!r.ok())
    return base::fail(Failf(kApacheSiteEnableFailed, "a2ensite {}: {} ({})", name, *r.err,
                            truncate(r.output, 400)));
  return {};
}

void disableSite(const sys::Context& ctx, Host& host, std::string_view name) {
  if (commandExists(host, {"a2dissite"}).empty()) return;
  // Best effort by contract: a default site that stays enabled is noted in
  // the outcome, not a failure.
  (void)host.Run(ctx, "a2dissite", {std::string(name)});
}

base::Status disableSiteChecked(const sys::Context& ctx, Host& host, std::string_view name,
                                const std::string& enabledLink) {
  // Nothing is enabled: nothing to undo (a2dissite would even fail on a site
  // whose file is gone).
  auto info = sys::lstatPath(enabledLink);
  if (!info) return {};
  if (commandExists(host, {"a2dissite"}).empty()) {
    if (!info->isSymlink)
      return base::fail(base::errorf("a2dissite not found and {} is not a link", enabledLink));
    return sys::removePath(enabledLink);
  }
  CommandResult r = host.Run(ctx, "a2dissite", {std::string(name)});
  if (!r.ok())
    return base::fail(base::errorf("a2dissite {}: {} ({})", name, *r.err, truncate(r.output, 400)));
  return {};
}

bool defaultSiteEnabled(const sys::Context& ctx, Host& host, const std::string& enabledFile) {
  if (!commandExists(host, {"a2query"}).empty())
    return host.Run(ctx, "a2query", {"-s", std::string(kDefaultSiteName)}).ok();
  return sys::nonDirectoryExists(enabledFile);
}

namespace {

constexpr std::string_view kApacheUnit = "apache2";

bool runningState(std::string_view state) {
  return state == "active" || state == "reloading";
}

// The identity of Apache's pid file: absent when there is none (or the name
// is not a regular file; the file is looked at, never followed).
struct PidFileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;

  bool operator==(const PidFileStamp&) const = default;
};

PidFileStamp pidFileStamp(const std::string& path) {
  if (path.empty()) return {};
  auto info = sys::lstatPath(path);
  if (!info || !info->isRegular) return {};
  return {.present = true, .dev = info->dev, .ino = info->ino, .mtimeNs = info->mtimeNs};
}

// What the wait compares with: the main process, its children and the pid
// file before the command.
struct BeforeReload {
  MainProcess main;
  PidFileStamp pidFile;
};

// Waits, at most settle, until Apache has processed the command. A graceful
// restart keeps the main process: it reads the configuration again, loads the
// sites' certificates, writes its pid file anew and only then forks the
// children of the new generation, or exits when it cannot load them; a
// start's main process does the same before its first children. So the wait
// ends at the pid file rewritten, at a child of the main process that was not
// among before's children (when the pid file cannot tell), at the main
// process gone (another pid, none, or the unit no longer running) and at a
// question the service manager cannot answer; the checks after it decide in
// each case. The bound passing without any of them leaves it to those checks
// as well: a slow Apache is not a failure. Only cancellation is an error here.
base::Status awaitReloaded(const sys::Context& ctx, Host& host, const ApacheLiveness& live,
                           bool running, const BeforeReload& before) {
  const auto deadline = sys::Clock::now() + live.settle;
  // A pid file there before a reload is Apache's own word that it has loaded
  // the configuration once it is rewritten; a new child would also be seen
  // for one of the old generation forked just before the signal. Without one
  // (a start, or the file elsewhere) a new child or a new pid file counts.
  const bool pidFileOnly = running && before.pidFile.present;
  pid_t watched = before.main.pid;
  for (int attempt = 0;; ++attempt) {
    auto now = host.UnitMainProcess(ctx, std::string(kApacheUnit));
    QUELTO_TRY(errIfCanceled(ctx));
    if (!now || !runningState(now->activeState)) return {};
    if (watched == 0) watched = now->pid;
    if (now->pid != watched) return {};
    const PidFileStamp stamp = pidFileStamp(live.pidFile);
    if (stamp.present && stamp != before.pidFile) return {};
    if (!pidFileOnly) {
      const std::vector<pid_t>& old =
          before.main.pid == now->pid ? before.main.children : std::vector<pid_t>{};
      for (pid_t child : now->children)
        if (std::find(old.begin(), old.end(), child) == old.end()) return {};
    }
    const auto left = deadline - sys::Clock::now();
    if (left <= sys::Clock::duration::zero()) return {};
    const sys::Clock::duration pause = sys::pollPause(attempt);
    if (!sys::sleepFor(ctx, std::min(pause, left))) return errIfCanceled(ctx);
  }
}

}  // namespace

base::Status reloadApache(const sys::Context& ctx, Host& host, const ApacheLiveness& live) {
  QUELTO_TRY(errIfCanceled(ctx));
  const bool running = host.Run(ctx, "systemctl", {"is-active", "apache2"}).ok();
  QUELTO_TRY(errIfCanceled(ctx));
  bool wait = live.settle.count() > 0;
  // The main process and its children before the command; a stopped unit has
  // none that count. Without that answer no child can be told new.
  BeforeReload before;
  if (wait) before.pidFile = pidFileStamp(live.pidFile);
  if (wait && running) {
    auto seen = host.UnitMainProcess(ctx, std::string(kApacheUnit));
    QUELTO_TRY(errIfCanceled(ctx));
    if (seen && runningState(seen->activeState)) {
      before.main = std::move(*seen);
    } else {
      wait = false;
    }
  }
  const std::string verb = running ? "reload" : "start";
  CommandResult r = host.Run(ctx, "systemctl", {verb, "apache2"});
  if (!r.ok())
    return base::fail(Failf(kApacheReloadFailed, "systemctl {} apache2: {} ({})", verb, *r.err,
                            truncate(r.output, 400)));
  if (wait) QUELTO_TRY(awaitReloaded(ctx, host, live, running, before));
  CommandResult active = host.Run(ctx, "systemctl", {"is-active", "apache2"});
  if (!active.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    const std::string state = base::trimmed(active.output);
    return base::fail(Failf(kApacheReloadFailed,
                            "apache2 is not active after systemctl {} apache2 ({})", verb,
                            state.empty() ? active.err->message() : truncate(state, 200)));
  }
  if (live.loopback) {
    if (auto st = host.Dial("tcp", std::string(kApacheLoopback), std::chrono::seconds(2)); !st)
      return base::fail(Failf(kApacheReloadFailed,
                              "apache2 does not answer on {} after systemctl {} apache2: {}",
                              kApacheLoopback, verb, st.error()));
  }
  return {};
}

base::Status writeSiteAtomic(const std::string& path, std::string_view content) {
  QUELTO_TRY(sys::mkdirAll(sys::dirName(path), 0755));
  QUELTO_TRY(sys::replaceFile(path, content, {.mode = kSiteMode}));
  // The fixed-name temporary file of an earlier build is of no use now; one
  // that cannot be removed harms nothing (Apache reads only the sites that
  // sites-enabled links, and never a name ending in .tmp there).
  (void)::unlink((path + std::string(kSiteTempSuffix)).c_str());
  return {};
}

base::Expected<std::string> backupFile(const std::string& path) {
  auto data = QUELTO_TRY(sys::readRegularFile(path, kMaxSiteBytes));
  if (!data) return std::string();
  const std::string backup = path + std::string(kSiteBackupSuffix);
  QUELTO_TRY(sys::replaceFile(backup, *data, {.mode = kSiteMode}));
  return backup;
}

base::Status restoreSiteFile(const std::string& path, const std::string& backup) {
  if (backup.empty()) {
    if (auto st = sys::removePath(path); !st && !st.error().isNotExist()) return st;
    return {};
  }
  auto data = QUELTO_TRY(sys::readRegularFile(backup, kMaxSiteBytes));
  if (!data) return base::fail(base::Err::fromErrno("open " + backup, ENOENT));
  // The rollback replaces the live site as a whole, like the write it undoes.
  return sys::replaceFile(path, *data, {.mode = kSiteMode});
}

void restoreFile(const std::string& path, const std::string& backup) {
  // Its callers have no rollback report to put a failure in; a site that
  // stays as the run wrote it is what they accept.
  (void)restoreSiteFile(path, backup);
}

base::Status requireHTTPReverseProxy(std::string_view host, const Paths& paths) {
  auto text = sys::readFile(paths.HTTPSite());
  if (!text) return base::fail(base::errorf("Quelto HTTP vhost missing: {}", text.error()));
  if (text->find("ServerName " + std::string(host)) == std::string::npos)
    return base::fail(base::errorf("Quelto HTTP vhost missing ServerName {}", host));
  if (text->find("ProxyPass        / http://127.0.0.1:8080/") == std::string::npos &&
      text->find("ProxyPass / http://127.0.0.1:8080/") == std::string::npos)
    return base::fail(base::Err("Quelto HTTP vhost missing ProxyPass to 127.0.0.1:8080"));
  if (text->find("ProxyPassReverse / http://127.0.0.1:8080/") == std::string::npos)
    return base::fail(base::Err("Quelto HTTP vhost missing ProxyPassReverse to 127.0.0.1:8080"));
  if (!sys::nonDirectoryExists(paths.HTTPSiteEnabled()))
    return base::fail(base::errorf("Quelto HTTP site {} is not enabled", kHTTPSiteName));
  return {};
}

}  // namespace quelto::setup
