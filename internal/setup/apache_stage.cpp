#include "internal/setup/apache_stage.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/core.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/apache_undo.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/records.h"
#include "internal/setup/tls_pair.h"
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

// Something stands at the path, a dangling link included.
bool lexists(const std::string& path) {
  return sys::lstatPath(path).has_value();
}

std::string defaultSiteNote(std::string_view host) {
  return "Apache site 000-default is still enabled after setup tried to disable it. Quelto uses "
         "ServerName " +
         std::string(host) + ".";
}

void appendRemainingCertbot(std::vector<std::string>& actions, std::string_view host,
                            const ACMESettings& acme) {
  const std::string h(host);
  actions.push_back("HTTP site quelto is enabled and reverse-proxies " + h +
                    " to http://127.0.0.1:8080/. The HTTPS site was not enabled because "
                    "certificate files are not present.");
  // The command works as it is copied: the same server, and the CA bundle
  // in Certbot's environment.
  actions.push_back("Remaining TLS action: sudo " + certbotShellCommand(acme, "--apache -d " + h));
  actions.push_back(
      "After certificates exist: sudo a2ensite quelto-le-ssl && sudo apache2ctl configtest && "
      "sudo systemctl reload apache2");
}

std::string holdNote(const ACMEHold& hold, std::string_view host, const std::string& record) {
  if (!hold.retryAfter)
    return "TLS provisioning postponed: the record of certbot failures " + record +
           " cannot be read (" + hold.unreadable +
           "). Remove it, or tell setup to retry (QUELTO_SETUP_TLS_RETRY=1).";
  return fmt::format(
      "TLS provisioning postponed: certbot failed {} times for {} within the last hour. Setup "
      "runs it again after {}, or earlier when told to retry (QUELTO_SETUP_TLS_RETRY=1).",
      hold.failures, host, formatUTC(*hold.retryAfter));
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The modules enabled now: the names of the .load links in mods-enabled.
std::set<std::string> enabledModules(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".load")) names.emplace(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  return names;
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

// A site file as it was before the run: its bytes, mode and owner, or the
// link it was, or no file at all, and then no link to it in sites-enabled
// either (Apache would skip a dangling link, an operator would not).
struct SiteRestore {
  std::string path;
  std::string backup;
  SiteOrigin origin;
  std::string enabledLink;

  base::Status operator()(const sys::Context&) const {
    if (origin.linkTarget) {
      // The run may have replaced the link by a file of its own; the link's
      // target was never written, so putting the link back restores both.
      if (readLink(path) == origin.linkTarget) return {};
      if (auto st = sys::removePath(path); !st && !st.error().isNotExist()) return st;
      if (::symlink(origin.linkTarget->c_str(), path.c_str()) != 0)
        return base::fail(base::Err::fromErrno("symlink " + path, errno));
      return {};
    }
    QUELTO_TRY(restoreSiteFile(path, backup));
    if (!origin.exists) {
      if (auto link = sys::lstatPath(enabledLink);
          link && link->isSymlink && !sys::statPath(enabledLink))
        QUELTO_TRY(sys::removePath(enabledLink));
      return {};
    }
    auto now = QUELTO_TRY(sys::lstatPath(path));
    if (!now.isRegular) return {};
    if ((now.mode & 07777) != origin.mode) QUELTO_TRY(sys::chmodPath(path, origin.mode));
    if ((now.uid != origin.uid || now.gid != origin.gid) &&
        ::lchown(path.c_str(), origin.uid, origin.gid) != 0)
      return base::fail(base::Err::fromErrno("chown " + path, errno));
    return {};
  }

  std::string repair() const {
    const std::string p = shellWord(path);
    if (origin.linkTarget) return "ln -sfn " + shellWord(*origin.linkTarget) + " " + p;
    if (!origin.exists) return "rm -f " + p + " " + shellWord(enabledLink);
    std::string cmd = "cp " + shellWord(backup) + " " + p;
    if (origin.mode != 0644) cmd += fmt::format(" && chmod {:04o} {}", origin.mode, p);
    if (origin.uid != 0 || origin.gid != 0)
      cmd += fmt::format(" && chown {}:{} {}", origin.uid, origin.gid, p);
    return cmd;
  }
};

// The Apache stage as a short sequence of steps over one undo log: each step
// that changes a module, a site file or a site link registers its undo, a
// failure rolls them all back (newest first) and reports what could not be
// undone, and the confirmed HTTP site commits them.
class ApacheStage {
 public:
  ApacheStage(const sys::Context& ctx, Host& host, std::ostream* out, const Paths& paths,
              const Prepared& prepared, const ApacheHostFiles& files)
      : ctx_(ctx),
        host_(host),
        out_(out),
        paths_(paths),
        answers_(prepared.Answers),
        state_(prepared.State),
        files_(files),
        hostname_(prepared.Answers.Hostname) {
    if (answers_.TLS == kTLSLetsEncrypt) acme_ = {answers_.ACMEServer, answers_.ACMECABundle};
    const std::string liveDir = base::joinPath({files_.letsEncryptLive, hostname_});
    le_ = {liveDir + "/fullchain.pem", liveDir + "/privkey.pem"};
  }

  // Apache present, the templates, and whether Apache answers on loopback
  // now (then it must after every reload).
  base::Status prepare() {
    QUELTO_TRY(errIfCanceled(ctx_));
    progress(out_, "Configuring Apache...");
    if (apacheCtl(host_).empty() && commandExists(host_, {"a2ensite"}).empty())
      return base::fail(Failf(kApacheNotInstalled, "install apache2"));
    auto templates = loadApacheTemplates(paths_.ApacheTemplates);
    if (!templates) return base::fail(Fail(kApacheConfigurationInvalid, templates.error()));
    templates_ = std::move(*templates);
    live_.settle = files_.reloadSettle;
    live_.pidFile = files_.apachePidFile;
    live_.loopback = host_.Dial("tcp", std::string(kApacheLoopback), 1s).has_value();
    return {};
  }

  // Which certificate the HTTPS site names and whether it is written and
  // enabled in this run (then the HTTP site keeps its redirect). The
  // operator's pair is checked here, before anything changes: Apache's
  // configuration test does not load certificates, a reload does.
  base::Status plan() {
    ApacheSitePlan sites = planApacheSites(templates_, paths_, answers_, state_, files_);
    if (answers_.TLS == kTLSExisting) {
      auto warnings = checkCertificatePair(sites.certPath, sites.keyPath, hostname_);
      if (!warnings) return base::fail(Fail(kTLSProvisioningFailed, warnings.error()));
      outcome_.Warnings = std::move(*warnings);
    }
    certPath_ = std::move(sites.certPath);
    keyPath_ = std::move(sites.keyPath);
    sslReady_ = sites.sslReady;
    unchangedActive_ = sites.unchangedActive;
    httpText_ = std::move(sites.httpText);
    sslText_ = std::move(sites.sslText);
    return {};
  }

  base::Status enableModules() {
    const std::vector<std::string> modules = requiredApacheModules(templates_.http, templates_.ssl);
    progress(out_, "Enabling Apache modules...");
    const std::set<std::string> before = enabledModules(files_.modsEnabled);
    auto st = enableApacheModules(ctx_, host_, modules);
    // Only what this run enabled goes again, dependants before what they
    // depend on (a2dismod refuses the other order): the modules asked for,
    // last first, then what a2enmod pulled in for them.
    std::vector<std::string> added;
    std::set<std::string> after = enabledModules(files_.modsEnabled);
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
      if (after.contains(*it) && !before.contains(*it)) added.push_back(*it);
    for (const std::string& m : after)
      if (!before.contains(m) && std::ranges::find(added, m) == added.end()) added.push_back(m);
    if (!added.empty()) {
      const std::string names = base::join(added, " ");
      undo_.add("disable the modules " + names + " in " + files_.modsEnabled,
                "a2dismod -q " + names, [this, added](const sys::Context& ctx) -> base::Status {
                  std::vector<std::string> args{"-q"};
                  args.insert(args.end(), added.begin(), added.end());
                  CommandResult r = host_.Run(ctx, "a2dismod", args);
                  if (!r.ok())
                    return base::fail(base::errorf("a2dismod {}: {} ({})", base::join(args, " "),
                                                   *r.err, truncate(r.output, 400)));
                  return {};
                });
    }
    if (!st) return base::fail(abort(st.error()));
    return {};
  }

  // Backups of both site files, then the HTTP site and, when ready, the
  // HTTPS site, each with its undo.
  base::Status write() {
    const SiteOrigin httpOrigin = siteOrigin(paths_.HTTPSite());
    sslOrigin_ = siteOrigin(paths_.SSLSite());
    auto httpBackup = backupFile(paths_.HTTPSite());
    if (!httpBackup)
      return base::fail(abort(Fail(kApacheConfigurationInvalid, httpBackup.error())));
    auto sslBackup = backupFile(paths_.SSLSite());
    if (!sslBackup) return base::fail(abort(Fail(kApacheConfigurationInvalid, sslBackup.error())));
    sslBackup_ = *sslBackup;
    QUELTO_TRY(writeWithUndo({paths_.HTTPSite(), *httpBackup, httpOrigin, paths_.HTTPSiteEnabled()},
                             httpText_));
    if (sslReady_) QUELTO_TRY(writeWithUndo(sslRestore(), sslText_));
    return {};
  }

  // The sites enabled and the distribution's default sites disabled.
  base::Status enable() {
    QUELTO_TRY(enableWithUndo(kHTTPSiteName, paths_.HTTPSiteEnabled()));
    sslWasEnabled_ = sys::nonDirectoryExists(paths_.SSLSiteEnabled());
    if (sslReady_) QUELTO_TRY(enableWithUndo(kSSLSiteName, paths_.SSLSiteEnabled()));
    const std::string defaultSSLLink =
        base::joinPath({paths_.ApacheSitesEnabled, std::string(kDefaultSSLSiteName) + ".conf"});
    if (defaultSiteEnabled(ctx_, host_, files_.defaultSiteEnabled))
      addReenable(kDefaultSiteName, files_.defaultSiteEnabled);
    if (lexists(defaultSSLLink)) addReenable(kDefaultSSLSiteName, defaultSSLLink);
    disableSite(ctx_, host_, kDefaultSiteName);
    disableSite(ctx_, host_, kDefaultSSLSiteName);
    return {};
  }

  // The configuration test, the reload and the reverse-proxy check; then the
  // changes stand.
  base::Status validate() {
    progress(out_, "Validating Apache configuration...");
    if (auto st = apacheConfigTest(ctx_, host_); !st) {
      // An HTTPS site this run did not write may be what Apache refuses.
      if (!sslReady_) addDisable(kSSLSiteName, paths_.SSLSiteEnabled());
      return base::fail(abort(st.error()));
    }
    // From the reload on Apache may serve the new files: the rollback ends by
    // testing and reloading (or starting) it with the restored ones.
    undo_.setFinal("reload Apache with the restored sites", std::string(kReloadRepair),
                   [this](const sys::Context& ctx) { return reloadWithRestored(ctx); });
    if (auto st = reloadApache(ctx_, host_, live_); !st) return base::fail(abort(st.error()));
    progress(out_, "Confirming HTTP vhost...");
    if (auto st = requireHTTPReverseProxy(hostname_, paths_); !st)
      return base::fail(abort(Fail(kApacheConfigurationInvalid, st.error())));
    undo_.commit();
    return {};
  }

  // The TLS outcome. Nothing from here on stops the run, except an Apache
  // that cannot be brought back to the configuration validated above.
  base::Expected<ApacheOutcome> tls() {
    progress(out_, "Configuring TLS...");
    outcome_.ApacheConfigured = true;
    if (defaultSiteEnabled(ctx_, host_, files_.defaultSiteEnabled))
      outcome_.RemainingActions.push_back(defaultSiteNote(hostname_));

    if (answers_.TLS == kTLSUnchanged && unchangedActive_) return finish(kActive, false);
    if (answers_.TLS == kTLSExisting) return finish(kActive, false);
    if (answers_.TLS != kTLSLetsEncrypt) return finish(sslReady_ ? kActive : kPending, !sslReady_);

    if (leFilesExist() && sys::nonDirectoryExists(paths_.SSLSiteEnabled()))
      return finish(kActive, false);
    if (commandExists(host_, {"certbot"}).empty() || base::trimSpace(answers_.TLSEmail).empty())
      return finish(kPending, true);
    // A rerun loop must not spend the ACME server's failed validations.
    if (!answers_.TLSRetry) {
      if (auto hold = acmeHold(files_.acmeFailures, hostname_, Clock::now())) {
        outcome_.RemainingActions.push_back(holdNote(*hold, hostname_, files_.acmeFailures));
        return finish(kPending, true);
      }
    }
    // A cause found before any order is placed costs the ACME server nothing.
    std::string preflightNote;
    if (files_.acmePreflight) {
      auto pre =
          runACMEPreflight(ctx_, host_, out_, hostname_, *files_.acmePreflight, undo_,
                           [this](const sys::Context& ctx) { return reloadWithRestored(ctx); });
      if (!pre) return base::fail(pre.error());
      outcome_.Warnings.insert(outcome_.Warnings.end(), pre->warnings.begin(), pre->warnings.end());
      if (pre->verdict == ACMEPreflightResult::Verdict::kConclusive) {
        outcome_.RemainingActions.push_back(std::move(pre->note));
        return finish(kPending, true);
      }
      if (pre->verdict == ACMEPreflightResult::Verdict::kInconclusive)
        preflightNote = std::move(pre->note);
    }
    CommandResult certbot = runCertbot();
    if (!certbot.ok()) {
      // An interrupted Certbot says nothing about the ACME server.
      if (errIfCanceled(ctx_)) recordFailure(certbot);
      outcome_.RemainingActions.emplace_back(kCertbotFailedNote);
      if (!preflightNote.empty()) outcome_.RemainingActions.push_back(std::move(preflightNote));
      return finish(kPending, true);
    }
    if (auto st = clearACMEFailures(files_.acmeFailures, hostname_, Clock::now()); !st)
      outcome_.Warnings.push_back("Certbot failures of " + hostname_ + " not cleared from " +
                                  files_.acmeFailures + ": " + base::trimmed(st.error().message()));
    if (!leFilesExist()) return finish(kPending, true);
    return afterCertbot();
  }

 private:
  // certbot, or "env REQUESTS_CA_BUNDLE=... certbot" for an operator's CA;
  // without a server Certbot's default (its cli.ini, else Let's Encrypt)
  // applies.
  CommandResult runCertbot() {
    auto [program, args] =
        certbotInvocation(acme_, {"--apache", "-d", hostname_, "--non-interactive", "--agree-tos",
                                  "-m", answers_.TLSEmail, "--redirect"});
    return host_.Run(ctx_, program, args);
  }

  void recordFailure(const CommandResult& certbot) {
    const Clock::time_point now = Clock::now();
    const ACMEFailure failure{now, hostname_, certbotCause(certbot.output, certbot.err)};
    if (auto st = recordACMEFailure(files_.acmeFailures, failure, now); !st)
      outcome_.Warnings.push_back("Certbot failure not recorded in " + files_.acmeFailures + ": " +
                                  base::trimmed(st.error().message()) +
                                  "; reruns may reach the ACME server's limit of failed "
                                  "validations");
  }

  bool leFilesExist() const {
    return sys::nonDirectoryExists(le_.cert) && sys::nonDirectoryExists(le_.key);
  }

  SiteRestore sslRestore() const {
    return {paths_.SSLSite(), sslBackup_, sslOrigin_, paths_.SSLSiteEnabled()};
  }

  // Rolls everything back; err with what could not be undone.
  base::Err abort(const base::Err& err) { return withRollbackReport(err, undo_.rollback()); }

  base::Status writeWithUndo(SiteRestore restore, const std::string& text) {
    const std::string path = restore.path;
    std::string repair = restore.repair();
    undo_.add("restore " + path, std::move(repair), std::move(restore));
    if (auto st = writeSiteAtomic(path, text); !st)
      return base::fail(abort(Fail(kApacheConfigurationInvalid, st.error())));
    return {};
  }

  void addDisable(std::string_view name, const std::string& link) {
    undo_.add("disable " + link, "a2dissite " + std::string(name),
              [this, name = std::string(name), link](const sys::Context& ctx) {
                return disableSiteChecked(ctx, host_, name, link);
              });
  }

  void addReenable(std::string_view name, const std::string& link) {
    undo_.add("enable " + link, "a2ensite " + std::string(name),
              [this, name = std::string(name)](const sys::Context& ctx) {
                return enableSite(ctx, host_, name);
              });
  }

  // a2ensite, and its undo when the link is this run's.
  base::Status enableWithUndo(std::string_view name, const std::string& link) {
    const bool linkedBefore = lexists(link);
    auto st = enableSite(ctx_, host_, name);
    if (!linkedBefore) addDisable(name, link);
    if (!st) return base::fail(abort(st.error()));
    return {};
  }

  base::Status reloadWithRestored(const sys::Context& ctx) {
    QUELTO_TRY(apacheConfigTest(ctx, host_));
    return reloadApache(ctx, host_, live_);
  }

  ApacheOutcome finish(std::string_view tlsState, bool remaining) {
    if (remaining) appendRemainingCertbot(outcome_.RemainingActions, hostname_, acme_);
    outcome_.TLSState = std::string(tlsState);
    if (tlsState == kActive) {
      if (auto facts = certificateFacts(certPath_, hostname_)) {
        outcome_.CertificateExpires = facts->notAfter;
      } else {
        outcome_.Warnings.push_back("the expiry of the HTTPS certificate is unknown: " +
                                    base::trimmed(facts.error().message()));
      }
      // A certificate from Certbot is only as good as its next renewal.
      if (answers_.TLS == kTLSLetsEncrypt) {
        progress(out_, "Checking certificate renewal...");
        std::vector<std::string> warnings =
            checkRenewal(ctx_, host_, hostname_, acme_, files_.renewal);
        outcome_.Warnings.insert(outcome_.Warnings.end(), warnings.begin(), warnings.end());
      }
    }
    return outcome_;
  }

  // Certbot obtained the certificate and edited the sites in its own way.
  // The sites are written from the templates again with that certificate.
  // If Apache refuses them, cannot load the certificate or does not survive
  // the reload, the sites go back to exactly those validated above (the
  // HTTPS site as it was before Certbot, enabled only if it was before the
  // run) and Apache is tested and reloaded with them, so that what the
  // remaining actions say holds; going back to the files of before the run
  // would drop the HTTP site that was confirmed.
  base::Expected<ApacheOutcome> afterCertbot() {
    UndoLog log;
    log.setFinal("reload Apache with the sites validated before Certbot",
                 std::string(kReloadRepair),
                 [this](const sys::Context& ctx) { return reloadWithRestored(ctx); });
    // The validated HTTP site exists only in memory; a run of the tool
    // writes it again.
    log.add("write the validated " + paths_.HTTPSite(), "quelto-setup",
            [this](const sys::Context&) { return writeSiteAtomic(paths_.HTTPSite(), httpText_); });
    if (sslReady_) {
      log.add("write the validated " + paths_.SSLSite(), "quelto-setup",
              [this](const sys::Context&) { return writeSiteAtomic(paths_.SSLSite(), sslText_); });
    } else {
      SiteRestore restore = sslRestore();
      log.add("restore " + restore.path, restore.repair(), restore);
    }
    if (!sslWasEnabled_) {
      const std::string link = paths_.SSLSiteEnabled();
      log.add("disable " + link, "a2dissite " + std::string(kSSLSiteName),
              [this, link](const sys::Context& ctx) {
                return disableSiteChecked(ctx, host_, kSSLSiteName, link);
              });
    }

    bool enabled = false;
    base::Status st =
        writeSiteAtomic(paths_.HTTPSite(), httpVhost(templates_.http, hostname_, true));
    if (st)
      st = writeSiteAtomic(paths_.SSLSite(), sslVhost(templates_.ssl, hostname_, le_.cert, le_.key,
                                                      paths_.LetsEncryptOptions));
    if (st) {
      st = enableSite(ctx_, host_, kSSLSiteName);
      enabled = st.has_value();
    }
    if (st) st = apacheConfigTest(ctx_, host_);
    if (st) {
      auto warnings = checkCertificatePair(le_.cert, le_.key, hostname_);
      if (warnings) {
        outcome_.Warnings.insert(outcome_.Warnings.end(), warnings->begin(), warnings->end());
      } else {
        st = base::fail(Fail(kTLSProvisioningFailed, warnings.error()));
      }
    }
    if (st) st = reloadApache(ctx_, host_, live_);
    if (st) {
      log.commit();
      return finish(kActive, false);
    }

    std::vector<UndoFailure> failures = log.rollback();
    const bool apacheBack = std::ranges::none_of(failures, &UndoFailure::final);
    if (!apacheBack) return base::fail(withRollbackReport(st.error(), failures));
    for (const UndoFailure& f : failures)
      outcome_.Warnings.push_back("rollback after Certbot incomplete: " + describeUndoFailure(f));
    if (enabled) outcome_.RemainingActions.emplace_back(kCertbotRollbackNote);
    return finish(kPending, true);
  }

  const sys::Context& ctx_;
  Host& host_;
  std::ostream* out_;
  const Paths& paths_;
  const Answers& answers_;
  const State& state_;
  const ApacheHostFiles& files_;
  const std::string& hostname_;

  CertificatePaths le_;
  ACMESettings acme_;
  ApacheTemplates templates_;
  ApacheLiveness live_;
  std::string certPath_;
  std::string keyPath_;
  bool sslReady_ = false;
  bool unchangedActive_ = false;
  bool sslWasEnabled_ = false;
  std::string httpText_;
  std::string sslText_;
  SiteOrigin sslOrigin_;
  std::string sslBackup_;
  UndoLog undo_;
  ApacheOutcome outcome_;
};

}  // namespace

ApacheSitePlan planApacheSites(const ApacheTemplates& templates, const Paths& paths,
                               const Answers& answers, const State& state,
                               const ApacheHostFiles& files) {
  const std::string& host = answers.Hostname;
  const std::string liveDir = base::joinPath({files.letsEncryptLive, host});
  const CertificatePaths le{liveDir + "/fullchain.pem", liveDir + "/privkey.pem"};
  const bool leFiles = sys::nonDirectoryExists(le.cert) && sys::nonDirectoryExists(le.key);
  ApacheSitePlan sites;
  sites.certPath = le.cert;
  sites.keyPath = le.key;
  if (answers.TLS == kTLSExisting) {
    sites.certPath = answers.TLSCert;
    sites.keyPath = answers.TLSKey;
    sites.sslReady = true;
  } else if (answers.TLS == kTLSUnchanged) {
    sites.sslReady = state.CertificateFound || leFiles ||
                     (state.SSLSiteFound && sys::nonDirectoryExists(paths.SSLSiteEnabled()));
    sites.unchangedActive = sites.sslReady;
    // Unchanged means the certificate the HTTPS site names now, which is
    // the operator's when it is not Certbot's.
    if (sites.sslReady) {
      if (auto named = siteCertificatePaths(paths.SSLSite())) {
        sites.certPath = named->cert;
        sites.keyPath = named->key;
      }
    }
  } else {
    sites.sslReady = leFiles;
  }
  sites.httpText = httpVhost(templates.http, host, sites.sslReady);
  sites.sslText =
      sslVhost(templates.ssl, host, sites.certPath, sites.keyPath, paths.LetsEncryptOptions);
  return sites;
}

base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                              std::ostream* out, const Paths& paths,
                                              const Prepared& prepared) {
  return configureApache(ctx, host, out, paths, prepared, ApacheHostFiles{});
}

base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                              std::ostream* out, const Paths& paths,
                                              const Prepared& prepared,
                                              const ApacheHostFiles& files) {
  ApacheStage stage(ctx, host, out, paths, prepared, files);
  QUELTO_TRY(stage.prepare());
  QUELTO_TRY(stage.plan());
  QUELTO_TRY(stage.enableModules());
  QUELTO_TRY(stage.write());
  QUELTO_TRY(stage.enable());
  QUELTO_TRY(stage.validate());
  return stage.tls();
}

}  // namespace quelto::setup
