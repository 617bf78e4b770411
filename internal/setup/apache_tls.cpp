#include "internal/setup/apache_tls.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kActive = "active";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kCertbotFailedNote =
    "TLS provisioning failed: certbot could not issue a certificate.";
constexpr std::string_view kCertbotRollbackNote =
    "Apache configuration invalid after Certbot; previous site restored.";

// A rollback must finish even when the run was cancelled in the middle of
// the stage: a half-restored Apache is worse than a late stop.
constexpr auto kRollbackTimeout = 2min;

// The path exists as something other than a directory, links followed.
bool nonDirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  auto info = sys::statPath(path);
  return info && !info->isDir;
}

std::string defaultSiteNote(std::string_view host) {
  return "Apache site 000-default is still enabled after setup tried to disable it. Quelto uses "
         "ServerName " +
         std::string(host) + ".";
}

void appendRemainingCertbot(std::vector<std::string>& actions, std::string_view host) {
  const std::string h(host);
  actions.push_back("HTTP site quelto is enabled and reverse-proxies " + h +
                    " to http://127.0.0.1:8080/. The HTTPS site was not enabled because "
                    "certificate files are not present.");
  actions.push_back("Remaining TLS action: sudo certbot --apache -d " + h);
  actions.push_back(
      "After certificates exist: sudo a2ensite quelto-le-ssl && sudo apache2ctl configtest && "
      "sudo systemctl reload apache2");
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// What a site file was before the run beyond its bytes. The backup keeps
// only the bytes; the rollback also puts back the mode and owner, and a
// symbolic link as the link it was.
struct SiteOrigin {
  bool exists = false;
  std::optional<std::string> linkTarget;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

SiteOrigin siteOrigin(const std::string& path) {
  SiteOrigin origin;
  auto info = sys::lstatPath(path);
  if (!info) return origin;
  origin.exists = true;
  origin.mode = info->mode & 07777;
  origin.uid = info->uid;
  origin.gid = info->gid;
  if (info->isSymlink) origin.linkTarget = readLink(path);
  return origin;
}

// restoreFile, then whatever of the file's standing the bytes do not carry.
void restoreSite(const std::string& path, const std::string& backup, const SiteOrigin& origin) {
  if (origin.linkTarget) {
    // The run may have replaced the link by a file of its own; the link's
    // target was never written, so putting the link back restores both.
    if (readLink(path) == origin.linkTarget) return;
    (void)sys::removePath(path);
    (void)::symlink(origin.linkTarget->c_str(), path.c_str());
    return;
  }
  restoreFile(path, backup);
  if (!origin.exists) return;
  auto now = sys::lstatPath(path);
  if (!now || !now->isRegular) return;
  if ((now->mode & 07777) != origin.mode) (void)sys::chmodPath(path, origin.mode);
  if (now->uid != origin.uid || now->gid != origin.gid)
    (void)::lchown(path.c_str(), origin.uid, origin.gid);
}

}  // namespace

base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                              std::ostream* out, const Paths& paths,
                                              const Prepared& prepared) {
  return configureApache(ctx, host, out, paths, prepared, ApacheHostFiles{});
}

base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                              std::ostream* out, const Paths& paths,
                                              const Prepared& prepared,
                                              const ApacheHostFiles& files) {
  const Answers& answers = prepared.Answers;
  const State& state = prepared.State;
  const std::string& hostname = answers.Hostname;

  // Preparation.
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Configuring Apache...");
  if (apacheCtl(host).empty() && commandExists(host, {"a2ensite"}).empty())
    return base::fail(Failf(kApacheNotInstalled, "install apache2"));
  auto templates = loadApacheTemplates(paths.ApacheTemplates);
  if (!templates) return base::fail(Fail(kApacheConfigurationInvalid, templates.error()));
  const std::vector<std::string> modules = requiredApacheModules(templates->http, templates->ssl);
  progress(out, "Enabling Apache modules...");
  QUELTO_TRY(enableApacheModules(ctx, host, modules));

  // The TLS plan: which certificate the HTTPS site names and whether it is
  // written and enabled in this run (then the HTTP site keeps its redirect).
  const std::string liveDir = base::joinPath({files.letsEncryptLive, hostname});
  const CertificatePaths le{liveDir + "/fullchain.pem", liveDir + "/privkey.pem"};
  auto leFilesExist = [&] { return nonDirectoryExists(le.cert) && nonDirectoryExists(le.key); };
  std::string certPath = le.cert;
  std::string keyPath = le.key;
  bool sslReady = false;
  std::string_view unchangedState;
  if (answers.TLS == kTLSExisting) {
    certPath = answers.TLSCert;
    keyPath = answers.TLSKey;
    sslReady = true;
  } else if (answers.TLS == kTLSUnchanged) {
    sslReady = state.CertificateFound || leFilesExist() ||
               (state.SSLSiteFound && nonDirectoryExists(paths.SSLSiteEnabled()));
    unchangedState = sslReady ? kActive : kPending;
  } else {
    sslReady = leFilesExist();
  }

  // Writing and enabling.
  const std::string httpText = httpVhost(templates->http, hostname, sslReady);
  const std::string sslText =
      sslVhost(templates->ssl, hostname, certPath, keyPath, paths.LetsEncryptOptions);
  const std::string httpSite = paths.HTTPSite();
  const std::string sslSite = paths.SSLSite();
  const SiteOrigin httpOrigin = siteOrigin(httpSite);
  const SiteOrigin sslOrigin = siteOrigin(sslSite);
  auto httpBackup = backupFile(httpSite);
  if (!httpBackup) return base::fail(Fail(kApacheConfigurationInvalid, httpBackup.error()));
  auto sslBackup = backupFile(sslSite);
  if (!sslBackup) return base::fail(Fail(kApacheConfigurationInvalid, sslBackup.error()));
  auto restoreBoth = [&] {
    restoreSite(httpSite, *httpBackup, httpOrigin);
    restoreSite(sslSite, *sslBackup, sslOrigin);
  };

  if (auto st = writeSiteAtomic(httpSite, httpText); !st) {
    restoreBoth();
    return base::fail(Fail(kApacheConfigurationInvalid, st.error()));
  }
  if (sslReady) {
    if (auto st = writeSiteAtomic(sslSite, sslText); !st) {
      restoreBoth();
      return base::fail(Fail(kApacheConfigurationInvalid, st.error()));
    }
  }
  if (auto st = enableSite(ctx, host, kHTTPSiteName); !st) {
    restoreBoth();
    return base::fail(st.error());
  }
  const bool sslWasEnabled = nonDirectoryExists(paths.SSLSiteEnabled());
  if (sslReady) {
    if (auto st = enableSite(ctx, host, kSSLSiteName); !st) {
      restoreBoth();
      auto [rctx, release] = sys::withTimeout(sys::Context::background(), kRollbackTimeout);
      disableSite(rctx, host, kSSLSiteName);
      release();
      return base::fail(st.error());
    }
  }
  const bool defaultWasEnabled = defaultSiteEnabled(ctx, host, files.defaultSiteEnabled);
  disableSite(ctx, host, kDefaultSiteName);
  disableSite(ctx, host, kDefaultSSLSiteName);

  // After a failed reload or proxy check Apache may already serve the new
  // files: it is tested and reloaded once more with the restored ones.
  auto rollbackAndReload = [&] {
    restoreBoth();
    auto [rctx, release] = sys::withTimeout(sys::Context::background(), kRollbackTimeout);
    if (defaultWasEnabled) (void)enableSite(rctx, host, kDefaultSiteName);
    (void)apacheConfigTest(rctx, host);
    (void)reloadApache(rctx, host);
    release();
  };

  progress(out, "Validating Apache configuration...");
  if (auto st = apacheConfigTest(ctx, host); !st) {
    restoreBoth();
    auto [rctx, release] = sys::withTimeout(sys::Context::background(), kRollbackTimeout);
    if (!(sslReady && sslWasEnabled)) disableSite(rctx, host, kSSLSiteName);
    if (defaultWasEnabled) (void)enableSite(rctx, host, kDefaultSiteName);
    release();
    return base::fail(st.error());
  }
  if (auto st = reloadApache(ctx, host); !st) {
    rollbackAndReload();
    return base::fail(st.error());
  }
  progress(out, "Confirming HTTP vhost...");
  if (auto st = requireHTTPReverseProxy(hostname, paths); !st) {
    rollbackAndReload();
    return base::fail(Fail(kApacheConfigurationInvalid, st.error()));
  }

  // The TLS outcome. Nothing from here on stops the run, except an Apache
  // that cannot be brought back to the configuration validated above.
  progress(out, "Configuring TLS...");
  ApacheOutcome outcome;
  outcome.ApacheConfigured = true;
  if (defaultSiteEnabled(ctx, host, files.defaultSiteEnabled))
    outcome.RemainingActions.push_back(defaultSiteNote(hostname));
  auto finish = [&](std::string_view tlsState, bool remaining) {
    if (remaining) appendRemainingCertbot(outcome.RemainingActions, hostname);
    outcome.TLSState = std::string(tlsState);
    return outcome;
  };

  if (answers.TLS == kTLSUnchanged && unchangedState == kActive) return finish(kActive, false);
  if (answers.TLS == kTLSExisting) return finish(kActive, false);
  if (answers.TLS != kTLSLetsEncrypt) return finish(sslReady ? kActive : kPending, !sslReady);

  if (leFilesExist() && nonDirectoryExists(paths.SSLSiteEnabled())) return finish(kActive, false);
  if (commandExists(host, {"certbot"}).empty() || base::trimSpace(answers.TLSEmail).empty())
    return finish(kPending, true);
  CommandResult certbot = host.Run(ctx, "certbot",
                                   {"--apache", "-d", hostname, "--non-interactive", "--agree-tos",
                                    "-m", answers.TLSEmail, "--redirect"});
  if (!certbot.ok()) {
    outcome.RemainingActions.emplace_back(kCertbotFailedNote);
    return finish(kPending, true);
  }
  if (!leFilesExist()) return finish(kPending, true);

  // Certbot edited the sites in its own way; the sites are written from the
  // templates again, now with the certificate it obtained.
  (void)writeSiteAtomic(httpSite, httpVhost(templates->http, hostname, true));
  (void)writeSiteAtomic(
      sslSite, sslVhost(templates->ssl, hostname, le.cert, le.key, paths.LetsEncryptOptions));
  auto enabled = enableSite(ctx, host, kSSLSiteName);
  if (enabled) {
    if (apacheConfigTest(ctx, host)) {
      (void)reloadApache(ctx, host);
      return finish(kActive, false);
    }
  }

  // The sites after Certbot are not usable. Going back to the files of
  // before the run would drop the HTTP site that was validated, reloaded and
  // confirmed above; the sites go back to exactly that state instead (the
  // HTTPS site as it was before Certbot, enabled only if it was before the
  // run), and Apache is tested and reloaded with them, so that what the
  // remaining actions say holds.
  auto [rctx, release] = sys::withTimeout(sys::Context::background(), kRollbackTimeout);
  if (auto st = writeSiteAtomic(httpSite, httpText); !st) {
    release();
    return base::fail(Fail(kApacheConfigurationInvalid, st.error()));
  }
  if (sslReady) {
    if (auto st = writeSiteAtomic(sslSite, sslText); !st) {
      release();
      return base::fail(Fail(kApacheConfigurationInvalid, st.error()));
    }
  } else {
    restoreSite(sslSite, *sslBackup, sslOrigin);
  }
  if (!sslWasEnabled) disableSite(rctx, host, kSSLSiteName);
  auto tested = apacheConfigTest(rctx, host);
  if (tested) tested = reloadApache(rctx, host);
  release();
  if (!tested) return base::fail(tested.error());
  if (enabled) outcome.RemainingActions.emplace_back(kCertbotRollbackNote);
  return finish(kPending, true);
}

}  // namespace quelto::setup
