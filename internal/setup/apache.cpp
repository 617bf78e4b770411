#include "internal/setup/apache.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/build_config.h"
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

// The path exists as something other than a directory, links followed.
bool nonDirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  auto info = sys::statPath(path);
  return info && !info->isDir;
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
  text = base::replaceAll(text, le.cert, certPath);
  text = base::replaceAll(text, le.key, keyPath);
  if (nonDirectoryExists(certbotOptions)) return text;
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
  (void)host.Run(ctx, "a2dissite", {std::string(name)});
}

bool defaultSiteEnabled(const sys::Context& ctx, Host& host, const std::string& enabledFile) {
  if (!commandExists(host, {"a2query"}).empty())
    return host.Run(ctx, "a2query", {"-s", std::string(kDefaultSiteName)}).ok();
  return nonDirectoryExists(enabledFile);
}

base::Status reloadApache(const sys::Context& ctx, Host& host) {
  QUELTO_TRY(errIfCanceled(ctx));
  CommandResult r = host.Run(ctx, "systemctl", {"reload", "apache2"});
  if (!r.ok())
    return base::fail(Failf(kApacheReloadFailed, "systemctl reload apache2: {} ({})", *r.err,
                            truncate(r.output, 400)));
  return {};
}

base::Status writeSiteAtomic(const std::string& path, std::string_view content) {
  QUELTO_TRY(sys::mkdirAll(sys::dirName(path), 0755));
  QUELTO_TRY(sys::replaceFile(path, content, {.mode = kSiteMode}));
  // The fixed-name temporary file of an earlier build is of no use now.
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

void restoreFile(const std::string& path, const std::string& backup) {
  if (backup.empty()) {
    (void)sys::removePath(path);
    return;
  }
  auto data = sys::readRegularFile(backup, kMaxSiteBytes);
  if (!data || !*data) return;
  // The rollback replaces the live site as a whole, like the write it undoes.
  (void)sys::replaceFile(path, **data, {.mode = kSiteMode});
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
  if (!nonDirectoryExists(paths.HTTPSiteEnabled()))
    return base::fail(base::errorf("Quelto HTTP site {} is not enabled", kHTTPSiteName));
  return {};
}

}  // namespace quelto::setup
