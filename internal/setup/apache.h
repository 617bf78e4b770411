// Apache site operations: the packaged site templates, modules, site and
// control commands, atomic site writes, backups and the reverse-proxy check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

inline constexpr std::string_view kHTTPSiteName = "quelto";
inline constexpr std::string_view kSSLSiteName = "quelto-le-ssl";
inline constexpr std::string_view kDefaultSiteName = "000-default";
inline constexpr std::string_view kDefaultSSLSiteName = "000-default-ssl";
// Where Debian keeps the enabled default site; it does not follow Paths.
inline constexpr std::string_view kDefaultSiteEnabledFile =
    "/etc/apache2/sites-enabled/000-default.conf";
inline constexpr std::string_view kCertbotOptionsInclude =
    "Include /etc/letsencrypt/options-ssl-apache.conf\n";
inline constexpr std::string_view kSiteTempSuffix = ".quelto-setup.tmp";
inline constexpr std::string_view kSiteBackupSuffix = ".quelto-setup.bak";

struct ApacheTemplates {
  std::string http;  // quelto.conf
  std::string ssl;   // quelto-le-ssl.conf
};

// Both templates of the directory, or a plain error naming the one that failed.
base::Expected<ApacheTemplates> loadApacheTemplates(const std::string& dir);

// The template with every placeholder host name replaced by host.
std::string instantiateHostname(std::string_view tmpl, std::string_view host);

// The HTTP site; without keepRedirect the Rewrite* lines go, since they would
// send visitors to an HTTPS side that has no certificate yet.
std::string httpVhost(std::string_view tmpl, std::string_view host, bool keepRedirect);

// The HTTPS site with the operator's certificate paths, each written as a
// quoted Apache argument; Certbot's options include becomes "SSLEngine on"
// when that file is not there.
std::string sslVhost(std::string_view tmpl, std::string_view host, std::string_view certPath,
                     std::string_view keyPath, const std::string& certbotOptions);

struct CertificatePaths {
  std::string cert;  // fullchain.pem
  std::string key;   // privkey.pem
};
CertificatePaths letsEncryptLive(std::string_view host);

// A path as one double-quoted Apache argument ('\\' and '"' escaped), so
// blanks or quotes in it cannot split or end the directive.
std::string apacheQuote(std::string_view path);

// The certificate and key an HTTPS site names now (its first
// SSLCertificateFile and SSLCertificateKeyFile), read through a descriptor
// with a bound; nothing when the file is missing, unreadable or lacks one.
std::optional<CertificatePaths> siteCertificatePaths(const std::string& site);

// rewrite, proxy, proxy_http, headers, ssl, and env when "SetEnv " occurs.
std::vector<std::string> requiredApacheModules(std::string_view httpTemplate,
                                               std::string_view sslTemplate);

// One a2enmod call with every module; "Apache module enable failed".
base::Status enableApacheModules(const sys::Context& ctx, Host& host,
                                 const std::vector<std::string>& modules);

// apache2ctl or apachectl, whichever is found first, or the empty text.
std::string apacheCtl(Host& host);

// "<ctl> configtest"; "Apache configuration invalid".
base::Status apacheConfigTest(const sys::Context& ctx, Host& host);

// "a2ensite <name>"; "Apache site enable failed".
base::Status enableSite(const sys::Context& ctx, Host& host, std::string_view name);

// Best effort: "a2dissite <name>" when a2dissite exists, its result ignored.
void disableSite(const sys::Context& ctx, Host& host, std::string_view name);

// The undo of an a2ensite, whose result counts: "a2dissite <name>"; without
// a2dissite the link enabledLink itself is removed, which is all a2dissite
// does. Plain errors.
base::Status disableSiteChecked(const sys::Context& ctx, Host& host, std::string_view name,
                                const std::string& enabledLink);

// a2query's answer when it exists, else whether the enabled default site file
// exists (following links). The file is a parameter for tests.
bool defaultSiteEnabled(const sys::Context& ctx, Host& host,
                        const std::string& enabledFile = std::string(kDefaultSiteEnabledFile));

// What makes a reload a success beyond the exit status of systemctl.
struct ApacheLiveness {
  // A reload returns once Apache has been told to; Apache reads the sites and
  // loads their certificates afterwards, and exits if it cannot. The longest
  // wait for the evidence that it has done so (a new child of its main
  // process, or the main process gone); 0 waits for nothing.
  std::chrono::milliseconds settle{5000};
  // Apache answered on 127.0.0.1:80 before the run: it must answer after.
  bool loopback = false;
  // Apache's pid file, which it writes anew once it has loaded the
  // configuration and before the children of the new generation; empty when
  // unknown. When it is there before a reload, only its rewrite counts as the
  // evidence: a child forked between the look before and the signal may still
  // be of the old generation.
  std::string pidFile = {};
};
// Where Debian's apache2 writes its main process id (APACHE_PID_FILE of
// /etc/apache2/envvars).
inline constexpr std::string_view kApachePidFile = "/run/apache2/apache2.pid";
inline constexpr std::string_view kApacheLoopback = "127.0.0.1:80";
// What an operator runs when the tool could not bring Apache back itself.
inline constexpr std::string_view kReloadRepair =
    "apache2ctl configtest && systemctl reload-or-restart apache2";

// "systemctl reload apache2" when apache2 is active, "systemctl start
// apache2" when it is not (a stopped unit cannot be reloaded), then the wait
// for the reload to have been processed (at most the settle time), then
// "systemctl is-active apache2" and, when asked, a connection to
// 127.0.0.1:80. "Apache reload failed".
base::Status reloadApache(const sys::Context& ctx, Host& host, const ApacheLiveness& live = {});

// Creates the parent directories (0755) and replaces path through
// sys::replaceFile (mode 0644), so a crash leaves the old or the new site,
// whole.
base::Status writeSiteAtomic(const std::string& path, std::string_view content);

// Copies path to path + ".quelto-setup.bak" and returns the copy's path; the
// empty path when there was no file, which restoreFile turns into a removal.
base::Expected<std::string> backupFile(const std::string& path);

// Puts the backup back as an atomic replacement (or removes path for an
// empty backup); a file already gone is no failure.
base::Status restoreSiteFile(const std::string& path, const std::string& backup);
// restoreSiteFile for callers with nothing to do about a failure.
void restoreFile(const std::string& path, const std::string& backup);

// The written HTTP site names host, proxies / to 127.0.0.1:8080 and is
// enabled. Plain errors; the caller labels them.
base::Status requireHTTPReverseProxy(std::string_view host, const Paths& paths);

}  // namespace quelto::setup
