#include "internal/setup/apache_stage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/build_config.h"
#include "internal/base/text.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/records.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/file_tree.h"
#include "internal/setup/testing/message.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/tls_files.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

// Sets or clears the immutable inode flag (root, a file system that keeps it).
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

using base::Err;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::kExit1;
using testing::TempDir;

const std::string kHost = "q.example.org";
const std::string kEmail = "ops@example.org";
const std::string kModules = "a2enmod rewrite proxy proxy_http headers ssl";
const std::string kCertbot =
    "certbot --apache -d q.example.org --non-interactive --agree-tos -m " + kEmail + " --redirect";
// The renewal configuration Certbot's Apache plug-in writes.
const std::string kRenewalConf =
    "version = 2.1.0\narchive_dir = /etc/letsencrypt/archive/q.example.org\n"
    "cert = /etc/letsencrypt/live/q.example.org/cert.pem\n\n"
    "# Options used in the renewal process\n[renewalparams]\naccount = 0123abcd\n"
    "authenticator = apache\ninstaller = apache\nserver = https://acme.example/dir\n";
// The renewal check of a certificate from Certbot that passes.
const std::vector<std::string> kRenewalCheck = {
    "systemctl is-enabled certbot.timer", "systemctl is-active certbot.timer",
    "certbot renew --dry-run --no-random-sleep-on-renew --cert-name q.example.org"};
// A reload of a running Apache, confirmed afterwards.
const std::vector<std::string> kReload = {"systemctl is-active apache2", "systemctl reload apache2",
                                          "systemctl is-active apache2"};

std::string readText(const std::string& path) {
  auto text = sys::readFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The packaged templates as the application package ships them.
std::string packagedTemplate(const std::string& name) {
  const std::string source = std::string(QUELTO_SOURCE_DIR) + "/tests/app/apache/" + name + ".in";
  return base::replaceAll(readText(source), "@QUELTO_APACHE_PLACEHOLDER@",
                          build::kApachePlaceholder);
}

const std::string kHTTPTemplate = packagedTemplate("quelto.conf");
const std::string kSSLTemplate = packagedTemplate("quelto-le-ssl.conf");

std::vector<std::string> remainingCertbot() {
  return {
      "HTTP site quelto is enabled and reverse-proxies q.example.org to http://127.0.0.1:8080/. "
      "The HTTPS site was not enabled because certificate files are not present.",
      "Remaining TLS action: sudo certbot --apache -d q.example.org",
      "After certificates exist: sudo a2ensite quelto-le-ssl && sudo apache2ctl configtest && "
      "sudo systemctl reload apache2"};
}
const std::string kCertbotFailed =
    "TLS provisioning failed: certbot could not issue a certificate.";
const std::string kCertbotRollback =
    "Apache configuration invalid after Certbot; previous site restored.";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// a2ensite, a2dissite and a2query act on the links of the sandbox the way
// Debian's do, unless the script makes them fail.
class SiteHost : public FakeHost {
 public:
  std::string available;
  std::string enabled;

  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    CommandResult r = FakeHost::Run(ctx, program, args);
    if (!r.ok() || args.empty()) return r;
    const std::string& name = args.back();
    const std::string link = enabled + "/" + name + ".conf";
    if (program == "a2ensite") {
      if (!lexists(available + "/" + name + ".conf"))
        return {"ERROR: Site " + name + " does not exist!", kExit1};
      if (!lexists(link))
        (void)::symlink(("../sites-available/" + name + ".conf").c_str(), link.c_str());
    } else if (program == "a2dissite") {
      (void)::unlink(link.c_str());
    } else if (program == "a2query" && !lexists(link)) {
      return {"No site matches " + name, Err("exit status 32")};
    }
    return r;
  }
};

// A Debian-style Apache layout in a temporary directory: the default sites,
// 000-default enabled, the packaged templates, and every program present.
struct Sandbox {
  TempDir dir{"quelto-apache-tls"};
  Paths paths;
  ApacheHostFiles files;
  SiteHost host;
  Prepared prepared;
  std::ostringstream out;

  Sandbox() {
    paths.ApacheSitesAvailable = dir.file("apache2/sites-available");
    paths.ApacheSitesEnabled = dir.file("apache2/sites-enabled");
    paths.ApacheTemplates = dir.file("templates");
    paths.LetsEncryptOptions = dir.file("letsencrypt/options-ssl-apache.conf");
    files.letsEncryptLive = dir.file("letsencrypt/live");
    files.defaultSiteEnabled = paths.ApacheSitesEnabled + "/000-default.conf";
    files.modsEnabled = dir.file("apache2/mods-enabled");
    files.reloadSettle = std::chrono::milliseconds(0);
    files.acmeFailures = dir.file("quelto-setup/acme-failures");
    // The check before Certbot has tests of its own (ConfigureApache.Preflight*).
    files.acmePreflight.reset();
    files.renewal.renewalDir = dir.file("letsencrypt/renewal");
    files.renewal.certbotCron = dir.file("cron.d/certbot");
    files.renewal.systemdRunDir = dir.file("run/systemd/system");
    host.available = paths.ApacheSitesAvailable;
    host.enabled = paths.ApacheSitesEnabled;
    dir.write("templates/quelto.conf", kHTTPTemplate);
    dir.write("templates/quelto-le-ssl.conf", kSSLTemplate);
    dir.write("apache2/sites-available/000-default.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
    dir.write("apache2/sites-available/default-ssl.conf", "<VirtualHost *:443>\n</VirtualHost>\n");
    EXPECT_TRUE(sys::mkdirAll(paths.ApacheSitesEnabled, 0755));
    link("000-default");
    for (const char* p :
         {"apache2ctl", "apachectl", "a2enmod", "a2ensite", "a2dissite", "a2query", "certbot"})
      host.addProgram(p);
    prepared.Answers.Hostname = kHost;
    prepared.Answers.TLS = std::string(kTLSLetsEncrypt);
    prepared.Answers.TLSEmail = kEmail;
  }

  void link(const std::string& site) const {
    const std::string path = paths.ApacheSitesEnabled + "/" + site + ".conf";
    EXPECT_EQ(::symlink(("../sites-available/" + site + ".conf").c_str(), path.c_str()), 0);
  }
  std::string apacheDir() const { return dir.file("apache2"); }
  CertificatePaths live() const {
    const std::string d = files.letsEncryptLive + "/" + kHost;
    return {d + "/fullchain.pem", d + "/privkey.pem"};
  }
  void issueCertificate() const {
    const testing::TestCertificate pair = testing::makeCertificate({.names = {kHost}});
    dir.write("letsencrypt/live/" + kHost + "/fullchain.pem", pair.certPEM);
    dir.write("letsencrypt/live/" + kHost + "/privkey.pem", pair.keyPEM, 0600);
    dir.write("letsencrypt/renewal/" + kHost + ".conf", kRenewalConf);
  }
  // The operator's certificate and key: a pair for the host name.
  std::pair<std::string, std::string> operatorPair() const {
    const testing::TestCertificate pair = testing::makeCertificate({.names = {kHost}});
    return {dir.write("tls/chain.pem", pair.certPEM), dir.write("tls/key.pem", pair.keyPEM, 0600)};
  }
  // What an earlier run left: both sites written (the HTTP one with a mode
  // an operator chose) and enabled.
  void earlierInstallation(bool sslEnabled = true) const {
    dir.write("apache2/sites-available/quelto.conf", "# the earlier HTTP site\n", 0600);
    dir.write("apache2/sites-available/quelto-le-ssl.conf", "# the earlier HTTPS site\n");
    link("quelto");
    if (sslEnabled) link("quelto-le-ssl");
  }
  // The sites as Certbot leaves them: the certificate, its own HTTPS site,
  // enabled, and a redirect added to the HTTP site.
  std::function<void()> certbotIssues() const {
    return [this] {
      issueCertificate();
      std::ofstream(paths.HTTPSite(), std::ios::app) << "# redirect added by certbot\n";
      dir.write("apache2/sites-available/quelto-le-ssl.conf", "# written by certbot\n");
      if (!lexists(paths.SSLSiteEnabled())) link("quelto-le-ssl");
    };
  }

  base::Expected<ApacheOutcome> run(const sys::Context& ctx = sys::Context::background()) {
    return configureApache(ctx, host, &out, paths, prepared, files);
  }
};

bool isBackup(const std::string& path) {
  return path.ends_with(".quelto-setup.bak");
}

// The commands of a run that gets through the HTTP path.
std::vector<std::string> httpPath(bool sslReady) {
  std::vector<std::string> v{kModules, "a2ensite quelto"};
  if (sslReady) v.push_back("a2ensite quelto-le-ssl");
  v = concat(v, {"a2query -s 000-default", "a2dissite 000-default", "a2dissite 000-default-ssl",
                 "apache2ctl configtest"});
  return concat(concat(v, kReload), {"a2query -s 000-default"});
}

TEST(ConfigureApache, TLSPlansAndOutcomes) {
  enum class Before { kFresh, kSSLEnabled, kSSLDisabled };
  enum class Certbot { kNotRun, kIssues, kFails, kNoFiles };
  enum class SSLSite { kAbsent, kLetsEncrypt, kOperator, kUntouched };
  struct Case {
    const char* name;
    std::string_view tls;
    Before before = Before::kFresh;
    bool leFiles = false;
    bool sslFound = false;
    bool certFound = false;
    bool certbotProgram = true;
    std::string email = kEmail;
    Certbot certbot = Certbot::kNotRun;
    // wanted
    std::string state;
    std::vector<std::string> actions = {};
    bool sslReady = false;               // the HTTPS site is written and enabled before the check
    std::vector<std::string> tail = {};  // commands after the HTTP path
    bool redirect = false;               // the HTTP site keeps its rewrite lines
    SSLSite ssl = SSLSite::kAbsent;
    bool sslEnabled = false;
  };
  const std::vector<std::string> lines = remainingCertbot();
  const std::vector<std::string> afterCertbot =
      concat(concat({kCertbot, "a2ensite quelto-le-ssl", "apache2ctl configtest"}, kReload),
             kRenewalCheck);
  const Case cases[] = {
      {.name = "letsencrypt on a fresh host, Certbot issues",
       .tls = kTLSLetsEncrypt,
       .certbot = Certbot::kIssues,
       .state = "active",
       .tail = afterCertbot,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "letsencrypt, Certbot fails",
       .tls = kTLSLetsEncrypt,
       .certbot = Certbot::kFails,
       .state = "pending",
       .actions = concat({kCertbotFailed}, lines),
       .tail = {kCertbot}},
      {.name = "letsencrypt, blank e-mail: no Certbot",
       .tls = kTLSLetsEncrypt,
       .email = " \t",
       .state = "pending",
       .actions = lines},
      {.name = "letsencrypt, no certbot program",
       .tls = kTLSLetsEncrypt,
       .certbotProgram = false,
       .state = "pending",
       .actions = lines},
      {.name = "letsencrypt, Certbot succeeds but leaves no certificate",
       .tls = kTLSLetsEncrypt,
       .certbot = Certbot::kNoFiles,
       .state = "pending",
       .actions = lines,
       .tail = {kCertbot}},
      {.name = "letsencrypt, second run: certificate and HTTPS site in place",
       .tls = kTLSLetsEncrypt,
       .before = Before::kSSLEnabled,
       .leFiles = true,
       .state = "active",
       .sslReady = true,
       .tail = kRenewalCheck,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "letsencrypt, certificate present but no HTTPS site yet",
       .tls = kTLSLetsEncrypt,
       .leFiles = true,
       .state = "active",
       .sslReady = true,
       .tail = kRenewalCheck,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "existing: the operator's certificate, no Certbot",
       .tls = kTLSExisting,
       .state = "active",
       .sslReady = true,
       .redirect = true,
       .ssl = SSLSite::kOperator,
       .sslEnabled = true},
      {.name = "external without certificate files",
       .tls = kTLSExternal,
       .state = "pending",
       .actions = lines},
      {.name = "external with Let's Encrypt files",
       .tls = kTLSExternal,
       .leFiles = true,
       .state = "active",
       .sslReady = true,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "no mode at all", .tls = "", .state = "pending", .actions = lines},
      {.name = "unchanged, certificate found by detection",
       .tls = kTLSUnchanged,
       .certFound = true,
       .state = "active",
       .sslReady = true,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "unchanged, HTTPS site found and enabled",
       .tls = kTLSUnchanged,
       .before = Before::kSSLEnabled,
       .sslFound = true,
       .state = "active",
       .sslReady = true,
       .redirect = true,
       .ssl = SSLSite::kLetsEncrypt,
       .sslEnabled = true},
      {.name = "unchanged, HTTPS site found but not enabled, no certificate",
       .tls = kTLSUnchanged,
       .before = Before::kSSLDisabled,
       .sslFound = true,
       .state = "pending",
       .actions = lines,
       .ssl = SSLSite::kUntouched},
      {.name = "unchanged, nothing found",
       .tls = kTLSUnchanged,
       .state = "pending",
       .actions = lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    if (c.before != Before::kFresh) s.earlierInstallation(c.before == Before::kSSLEnabled);
    if (c.leFiles) s.issueCertificate();
    const auto [operatorCert, operatorKey] = s.operatorPair();
    Answers& a = s.prepared.Answers;
    a.TLS = std::string(c.tls);
    a.TLSEmail = c.email;
    if (c.tls == kTLSExisting) {
      a.TLSCert = operatorCert;
      a.TLSKey = operatorKey;
    }
    s.prepared.State.SSLSiteFound = c.sslFound;
    s.prepared.State.CertificateFound = c.certFound;
    if (!c.certbotProgram) s.host.programs.erase("certbot");
    bool rewriteWhileCertbotRan = true;
    switch (c.certbot) {
      case Certbot::kIssues:
        s.host.onRun(kCertbot, {"", std::nullopt, [&] {
                                  rewriteWhileCertbotRan =
                                      readText(s.paths.HTTPSite()).find("Rewrite") !=
                                      std::string::npos;
                                  s.certbotIssues()();
                                }});
        break;
      case Certbot::kFails:
        s.host.onRun(kCertbot, {"An unexpected error occurred", kExit1});
        break;
      case Certbot::kNotRun:
      case Certbot::kNoFiles:
        break;
    }
    const std::string sslBefore = readText(s.paths.SSLSite());

    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, c.state);
    EXPECT_THAT(got->RemainingActions, ElementsAreArray(c.actions));
    EXPECT_TRUE(got->ApacheConfigured);
    // Every active outcome tells when its certificate expires, or why it
    // cannot (detection found a certificate that is gone now).
    const bool certificate = c.leFiles || c.tls == kTLSExisting || c.certbot == Certbot::kIssues;
    EXPECT_EQ(got->CertificateExpires.has_value(), c.state == "active" && certificate);
    if (c.state == "active" && !certificate) {
      ASSERT_EQ(got->Warnings.size(), 1u);
      EXPECT_THAT(got->Warnings[0],
                  ::testing::StartsWith("the expiry of the HTTPS certificate is unknown: TLS "
                                        "certificate " +
                                        s.live().cert + ": open "));
    } else {
      EXPECT_THAT(got->Warnings, IsEmpty());
    }
    EXPECT_THAT(s.host.commands(), ElementsAreArray(concat(httpPath(c.sslReady), c.tail)));
    const bool renewal = c.tls == kTLSLetsEncrypt && c.state == "active";
    EXPECT_EQ(s.out.str(),
              std::string("Configuring Apache...\nEnabling Apache modules...\nValidating Apache "
                          "configuration...\nConfirming HTTP vhost...\nConfiguring TLS...\n") +
                  (renewal ? "Checking certificate renewal...\n" : ""));
    if (c.certbot == Certbot::kIssues) {
      EXPECT_FALSE(rewriteWhileCertbotRan) << "no redirect to HTTPS before a certificate exists";
    }

    EXPECT_EQ(readText(s.paths.HTTPSite()), httpVhost(kHTTPTemplate, kHost, c.redirect));
    const CertificatePaths le = s.live();
    switch (c.ssl) {
      case SSLSite::kAbsent:
        EXPECT_FALSE(lexists(s.paths.SSLSite()));
        break;
      case SSLSite::kLetsEncrypt:
        EXPECT_EQ(readText(s.paths.SSLSite()),
                  sslVhost(kSSLTemplate, kHost, le.cert, le.key, s.paths.LetsEncryptOptions));
        break;
      case SSLSite::kOperator:
        EXPECT_EQ(readText(s.paths.SSLSite()), sslVhost(kSSLTemplate, kHost, operatorCert,
                                                        operatorKey, s.paths.LetsEncryptOptions));
        EXPECT_THAT(readText(s.paths.SSLSite()),
                    ::testing::HasSubstr("SSLCertificateFile \"" + operatorCert + "\"\n"));
        break;
      case SSLSite::kUntouched:
        EXPECT_EQ(readText(s.paths.SSLSite()), sslBefore);
        break;
    }
    EXPECT_EQ(lexists(s.paths.SSLSiteEnabled()), c.sslEnabled);
    EXPECT_TRUE(lexists(s.paths.HTTPSiteEnabled()));
    EXPECT_FALSE(lexists(s.files.defaultSiteEnabled));
  }
}

TEST(ConfigureApache, DefaultSiteThatStaysEnabledIsNoted) {
  const std::string note =
      "Apache site 000-default is still enabled after setup tried to disable it. Quelto uses "
      "ServerName q.example.org.";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    bool wantNote;
  } cases[] = {
      {"disabled as asked", [](Sandbox&) {}, false},
      {"a2dissite missing", [](Sandbox& s) { s.host.programs.erase("a2dissite"); }, true},
      {"a2dissite fails",
       [](Sandbox& s) {
         s.host.onRun("a2dissite 000-default", {"busy", kExit1});
       },
       true},
      {"no a2query, the enabled file is still there",
       [](Sandbox& s) {
         s.host.programs.erase("a2query");
         s.host.programs.erase("a2dissite");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.prepared.Answers.TLS = std::string(kTLSExternal);
    c.arrange(s);
    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "pending");
    EXPECT_THAT(
        got->RemainingActions,
        ElementsAreArray(c.wantNote ? concat({note}, remainingCertbot()) : remainingCertbot()));
  }
}

// Each failure on the HTTP path: its message, the commands including the
// rollback, and what is left of the tree. Backups stay, and so do the links
// the rollback leaves alone (the quelto link of a site whose file is gone
// is ignored by Apache).
TEST(ConfigureApache, FatalStepsRollBack) {
  const std::string out = "  AH00526: Syntax error on line 3\n";
  auto fail = [&](Sandbox& s, const std::string& command) { s.host.onRun(command, {out, kExit1}); };
  const std::vector<std::string> toCheck{kModules,
                                         "a2ensite quelto",
                                         "a2query -s 000-default",
                                         "a2dissite 000-default",
                                         "a2dissite 000-default-ssl",
                                         "apache2ctl configtest"};
  const std::vector<std::string> toReload =
      concat(toCheck, {"systemctl is-active apache2", "systemctl reload apache2"});
  // The rollback of a fresh host: 000-default enabled again, the quelto link
  // this run made removed (its file goes with the restore).
  const std::vector<std::string> undoFresh = {"a2ensite 000-default", "a2dissite quelto"};
  const std::vector<std::string> reloadAgain = concat({"apache2ctl configtest"}, kReload);
  struct Case {
    const char* name;
    std::function<void(Sandbox&, const std::function<void()>& cancel)> arrange;
    std::string wantErr;  // a trailing '*' means "starts with"
    std::vector<std::string> wantCommands;
    std::vector<std::string> wantChanges;
  };
  const Case cases[] = {
      {"Apache missing",
       [](Sandbox& s, auto&) {
         for (const char* p : {"apache2ctl", "apachectl", "a2ensite"})
           s.host.programs.erase(p);
       },
       "Apache is not installed: install apache2",
       {},
       {}},
      {"HTTPS template missing: nothing is written",
       [](Sandbox& s, auto&) { ::unlink(s.dir.file("templates/quelto-le-ssl.conf").c_str()); },
       "Apache configuration invalid: Apache template quelto-le-ssl.conf: open *",
       {},
       {}},
      {"a2enmod fails",
       [&](Sandbox& s, auto&) { fail(s, kModules); },
       "Apache module enable failed: " + kModules +
           ": exit status 1 (AH00526: Syntax error on line 3)",
       {kModules},
       {}},
      {"the HTTP site cannot be backed up",
       [](Sandbox& s, auto&) { s.dir.write("apache2/sites-available/quelto.conf/x", "x"); },
       "Apache configuration invalid: read *",
       {kModules},
       {}},
      {"the HTTP site cannot be written: the earlier one is back, mode included",
       [](Sandbox& s, auto&) {
         s.earlierInstallation();
         // The new site is written to a file of its own and renamed over
         // the old one: an immutable old site makes that rename fail.
         ASSERT_TRUE(setImmutable(s.paths.HTTPSite(), true));
       },
       "Apache configuration invalid: rename *",
       {kModules},
       {}},
      {"a2ensite quelto fails: the earlier site is back, mode included",
       [&](Sandbox& s, auto&) {
         s.earlierInstallation();
         fail(s, "a2ensite quelto");
       },
       "Apache site enable failed: a2ensite quelto: exit status 1 (AH00526: Syntax error on line "
       "3)",
       {kModules, "a2ensite quelto"},
       {}},
      {"a2ensite quelto-le-ssl fails: both sites and their links go",
       [&](Sandbox& s, auto&) {
         s.prepared.Answers.TLS = std::string(kTLSExisting);
         std::tie(s.prepared.Answers.TLSCert, s.prepared.Answers.TLSKey) = s.operatorPair();
         fail(s, "a2ensite quelto-le-ssl");
       },
       "Apache site enable failed: a2ensite quelto-le-ssl: exit status 1 (AH00526: Syntax error on "
       "line 3)",
       {kModules, "a2ensite quelto", "a2ensite quelto-le-ssl", "a2dissite quelto"},
       {}},
      {"configuration test fails on a fresh host",
       [&](Sandbox& s, auto&) { fail(s, "apache2ctl configtest"); },
       "Apache configuration invalid: apache2ctl configtest: exit status 1 (AH00526: Syntax error "
       "on line 3)",
       concat(toCheck, undoFresh),
       {}},
      {"configuration test fails, no a2dissite: the quelto link goes all the same",
       [&](Sandbox& s, auto&) {
         s.host.programs.erase("a2dissite");
         fail(s, "apache2ctl configtest");
       },
       "Apache configuration invalid: apache2ctl configtest: *",
       {kModules, "a2ensite quelto", "a2query -s 000-default", "apache2ctl configtest",
        "a2ensite 000-default"},
       {}},
      {"configuration test fails, HTTPS site enabled before and written now: it stays",
       [&](Sandbox& s, auto&) {
         s.earlierInstallation();
         s.issueCertificate();
         fail(s, "apache2ctl configtest");
       },
       "Apache configuration invalid: apache2ctl configtest: *",
       {kModules, "a2ensite quelto", "a2ensite quelto-le-ssl", "a2query -s 000-default",
        "a2dissite 000-default", "a2dissite 000-default-ssl", "apache2ctl configtest",
        "a2ensite 000-default"},
       {}},
      {"configuration test fails, HTTPS site enabled before but not written now: disabled",
       [&](Sandbox& s, auto&) {
         s.earlierInstallation();
         fail(s, "apache2ctl configtest");
       },
       "Apache configuration invalid: apache2ctl configtest: *",
       concat(toCheck, {"a2dissite quelto-le-ssl", "a2ensite 000-default"}),
       {"removed sites-enabled/quelto-le-ssl.conf"}},
      {"only apachectl: the message names it",
       [&](Sandbox& s, auto&) {
         s.host.programs.erase("apache2ctl");
         fail(s, "apachectl configtest");
       },
       "Apache configuration invalid: apachectl configtest: *",
       {kModules, "a2ensite quelto", "a2query -s 000-default", "a2dissite 000-default",
        "a2dissite 000-default-ssl", "apachectl configtest", "a2ensite 000-default",
        "a2dissite quelto"},
       {}},
      {"reload fails: restored, tested and reloaded again",
       [&](Sandbox& s, auto&) {
         s.earlierInstallation(false);
         s.host.onRun("systemctl reload apache2", {"Job failed", kExit1});
         s.host.onRun("systemctl reload apache2", {"", std::nullopt});
       },
       "Apache reload failed: systemctl reload apache2: exit status 1 (Job failed)",
       concat(concat(toReload, {"a2ensite 000-default"}), reloadAgain),
       {}},
      {"Apache dies after the reload: the restored sites, Apache started again",
       [&](Sandbox& s, auto&) {
         s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
         s.host.onRun("systemctl is-active apache2", {"failed", Err("exit status 3")});
         s.host.onRun("systemctl is-active apache2", {"failed", Err("exit status 3")});
         s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
       },
       "Apache reload failed: apache2 is not active after systemctl reload apache2 (failed)",
       concat(concat(concat(toReload, {"systemctl is-active apache2"}), undoFresh),
              {"apache2ctl configtest", "systemctl is-active apache2", "systemctl start apache2",
               "systemctl is-active apache2"}),
       {}},
      {"Apache stops answering on loopback: the rollback says what is left to do",
       [&](Sandbox& s, auto&) {
         s.host.dialReplies.emplace("127.0.0.1:80", base::Status{});
         s.host.onRun("systemctl reload apache2",
                      {"", std::nullopt, [&s] { s.host.dialReplies.clear(); }});
       },
       "Apache reload failed: apache2 does not answer on 127.0.0.1:80 after systemctl reload "
       "apache2: dial tcp 127.0.0.1:80: connect: connection refused\n"
       "Rollback incomplete; repair by hand:\n"
       "- reload Apache with the restored sites: apache2 does not answer on 127.0.0.1:80 after "
       "systemctl reload apache2: dial tcp 127.0.0.1:80: connect: connection refused; run: "
       "apache2ctl configtest && systemctl reload-or-restart apache2",
       concat(concat(concat(toReload, {"systemctl is-active apache2"}), undoFresh), reloadAgain),
       {}},
      {"template without ProxyPassReverse",
       [](Sandbox& s, auto&) {
         s.dir.write(
             "templates/quelto.conf",
             base::replaceAll(kHTTPTemplate, "\tProxyPassReverse / http://127.0.0.1:8080/\n", ""));
       },
       "Apache configuration invalid: Quelto HTTP vhost missing ProxyPassReverse to 127.0.0.1:8080",
       concat(concat(concat(toReload, {"systemctl is-active apache2"}), undoFresh), reloadAgain),
       {}},
      {"cancelled before the stage: nothing runs",
       [](Sandbox&, const std::function<void()>& cancel) { cancel(); },
       "Setup canceled: context canceled",
       {},
       {}},
      {"cancelled during the configuration test: the rollback still completes",
       [](Sandbox& s, const std::function<void()>& cancel) {
         s.host.onRun("apache2ctl configtest",
                      {"", Err("signal: killed", Err::canceled()), [cancel] { cancel(); }});
       },
       "Setup canceled: *",
       concat(toCheck, undoFresh),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    auto [ctx, cancel] = sys::withCancel(sys::Context::background());
    c.arrange(s, cancel);
    const testing::FileTree before = testing::snapshotTree(s.apacheDir());

    auto got = s.run(ctx);
    (void)setImmutable(s.paths.HTTPSite(), false);
    ASSERT_FALSE(got);
    const std::string msg = got.error().message();
    testing::expectMessage(msg, c.wantErr);
    EXPECT_THAT(s.host.commands(), ElementsAreArray(c.wantCommands));
    EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(s.apacheDir()), isBackup),
                ElementsAreArray(c.wantChanges));
  }
}

TEST(ConfigureApache, SiteLinksAreRestoredAsLinks) {
  Sandbox s;
  // An operator keeps the HTTP site elsewhere and links it in.
  const std::string kept = s.dir.write("kept/quelto.conf", "# kept by the operator\n");
  ASSERT_EQ(::symlink(kept.c_str(), s.paths.HTTPSite().c_str()), 0);
  s.host.onRun("apache2ctl configtest", {"AH00526", kExit1});
  const testing::FileTree before = testing::snapshotTree(s.apacheDir());
  ASSERT_FALSE(s.run());
  EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(s.apacheDir()), isBackup),
              IsEmpty());
  EXPECT_EQ(readText(kept), "# kept by the operator\n");
}

// When the configuration test fails only after Certbot, the sites go back to
// what this run validated and confirmed, not to the files of before the run.
TEST(ConfigureApache, FailureAfterCertbotReturnsToTheValidatedSites) {
  const std::vector<std::string> lines = remainingCertbot();
  struct Case {
    const char* name;
    bool earlierSSL;   // an HTTPS site enabled before the run, no certificate
    bool enableFails;  // a2ensite quelto-le-ssl fails after Certbot
    bool stillBroken;  // Apache refuses the validated sites as well
    std::string wantErr;
    std::vector<std::string> wantActions;
    std::vector<std::string> wantTail;
    std::vector<std::string> wantChanges;
  };
  const Case cases[] = {
      {"fresh host",
       false,
       false,
       false,
       "",
       concat({kCertbotRollback}, lines),
       concat({kCertbot, "a2ensite quelto-le-ssl", "apache2ctl configtest",
               "a2dissite quelto-le-ssl", "apache2ctl configtest"},
              kReload),
       {"added sites-available/quelto.conf", "removed sites-enabled/000-default.conf",
        "added sites-enabled/quelto.conf"}},
      {"HTTPS site enabled before the run: it stays, as it was",
       true,
       false,
       false,
       "",
       concat({kCertbotRollback}, lines),
       concat(
           {kCertbot, "a2ensite quelto-le-ssl", "apache2ctl configtest", "apache2ctl configtest"},
           kReload),
       {"changed sites-available/quelto.conf (content, mode 0600 -> 0644)",
        "removed sites-enabled/000-default.conf"}},
      {"enabling the HTTPS site fails after Certbot",
       false,
       true,
       false,
       "",
       lines,
       concat(
           {kCertbot, "a2ensite quelto-le-ssl", "a2dissite quelto-le-ssl", "apache2ctl configtest"},
           kReload),
       {"added sites-available/quelto.conf", "removed sites-enabled/000-default.conf",
        "added sites-enabled/quelto.conf"}},
      {"Apache refuses even the validated sites: the run stops",
       false,
       false,
       true,
       "Apache configuration invalid: apache2ctl configtest: exit status 1 (AH00526)\n"
       "Rollback incomplete; repair by hand:\n"
       "- reload Apache with the sites validated before Certbot: apache2ctl configtest: exit "
       "status "
       "1 (AH00526); run: apache2ctl configtest && systemctl reload-or-restart apache2",
       {},
       {kCertbot, "a2ensite quelto-le-ssl", "apache2ctl configtest", "a2dissite quelto-le-ssl",
        "apache2ctl configtest"},
       {"added sites-available/quelto.conf", "removed sites-enabled/000-default.conf",
        "added sites-enabled/quelto.conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    if (c.earlierSSL) s.earlierInstallation();
    s.host.onRun(kCertbot, {"", std::nullopt, s.certbotIssues()});
    // The configuration test passes at the HTTP path; after Certbot it fails
    // (or, where enabling fails, is not reached); then comes the retest.
    s.host.onRun("apache2ctl configtest", {"", std::nullopt});
    if (!c.enableFails) s.host.onRun("apache2ctl configtest", {"AH00526", kExit1});
    if (c.stillBroken) {
      s.host.onRun("apache2ctl configtest", {"AH00526", kExit1});
    } else {
      s.host.onRun("apache2ctl configtest", {"", std::nullopt});
    }
    // Without a certificate the HTTPS site is first enabled after Certbot.
    if (c.enableFails) s.host.onRun("a2ensite quelto-le-ssl", {"no", kExit1});
    const testing::FileTree before = testing::snapshotTree(s.apacheDir());
    const std::string sslBefore = readText(s.paths.SSLSite());

    auto got = s.run();
    std::vector<std::string> commands = s.host.commands();
    ASSERT_GE(commands.size(), httpPath(false).size());
    const auto split = commands.begin() + static_cast<std::ptrdiff_t>(httpPath(false).size());
    EXPECT_THAT(std::vector<std::string>(commands.begin(), split),
                ElementsAreArray(httpPath(false)));
    EXPECT_THAT(std::vector<std::string>(split, commands.end()), ElementsAreArray(c.wantTail));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->TLSState, "pending");
      EXPECT_THAT(got->RemainingActions, ElementsAreArray(c.wantActions));
      EXPECT_TRUE(got->ApacheConfigured);
    }
    // The HTTP site this run validated, without a redirect to an HTTPS side
    // that is not there; the HTTPS site as before Certbot.
    EXPECT_EQ(readText(s.paths.HTTPSite()), httpVhost(kHTTPTemplate, kHost, false));
    EXPECT_EQ(readText(s.paths.SSLSite()), sslBefore);
    EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(s.apacheDir()), isBackup),
                ElementsAreArray(c.wantChanges));
  }
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// "apache2ctl configtest" loads no certificate: a pair Apache cannot load is
// refused before the stage changes anything, not at the reload that would
// take Apache and every other site down.
TEST(ConfigureApache, TheOperatorsPairIsCheckedBeforeAnythingChanges) {
  const testing::TestCertificate good = testing::makeCertificate({.names = {kHost}});
  const testing::TestCertificate other = testing::makeCertificate({.names = {kHost}});
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string what;  // "@C"/"@K": the paths
  } cases[] = {
      {"a mismatched pair", good.certPEM, other.keyPEM,
       "the private key does not belong to the certificate"},
      {"a garbage certificate", "garbage\n", good.keyPEM, "@C is not a PEM certificate"},
      {"the key given as the certificate", good.keyPEM, good.keyPEM,
       "@C holds a private key, not a certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    Answers& a = s.prepared.Answers;
    a.TLS = std::string(kTLSExisting);
    a.TLSCert = s.dir.write("tls/chain.pem", c.cert);
    a.TLSKey = s.dir.write("tls/key.pem", c.key, 0600);
    const testing::FileTree before = testing::snapshotTree(s.apacheDir());
    auto got = s.run();
    ASSERT_FALSE(got);
    std::string what = c.what;
    for (auto [mark, path] : {std::pair{"@C", a.TLSCert}, std::pair{"@K", a.TLSKey}})
      if (auto at = what.find(mark); at != std::string::npos) what.replace(at, 2, path);
    EXPECT_EQ(got.error().message(), "TLS provisioning failed: TLS certificate " + a.TLSCert +
                                         " and private key " + a.TLSKey + ": " + what);
    EXPECT_THAT(s.host.commands(), IsEmpty());
    EXPECT_THAT(testing::treeChanges(before, testing::snapshotTree(s.apacheDir())), IsEmpty());
  }
}

TEST(ConfigureApache, AnExpiredOrForeignCertificateIsAWarning) {
  Sandbox s;
  const testing::TestCertificate pair =
      testing::makeCertificate({.names = {"other.example.net"},
                                .notBefore = std::chrono::hours(-48),
                                .notAfter = std::chrono::hours(-1)});
  Answers& a = s.prepared.Answers;
  a.TLS = std::string(kTLSExisting);
  a.TLSCert = s.dir.write("tls/chain.pem", pair.certPEM);
  a.TLSKey = s.dir.write("tls/key.pem", pair.keyPEM, 0600);
  auto got = s.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active");
  ASSERT_EQ(got->Warnings.size(), 2u);
  EXPECT_THAT(got->Warnings[0],
              ::testing::StartsWith("TLS certificate " + a.TLSCert + " expired on "));
  EXPECT_EQ(got->Warnings[1], "TLS certificate " + a.TLSCert + " does not cover q.example.org");
}

// Declining to reconfigure TLS keeps the certificate the HTTPS site names,
// the operator's as much as Certbot's.
TEST(ConfigureApache, UnchangedKeepsTheCertificateTheHTTPSSiteNames) {
  struct Case {
    const char* name;
    std::string certArg;  // as the earlier site writes the paths
    std::string keyArg;
    std::string cert;  // the paths they name
    std::string key;
  } cases[] = {
      {"quoted, as this tool writes them", "\"/srv/my tls/chain.pem\"", "\"/srv/tls/k\\\"ey.pem\"",
       "/srv/my tls/chain.pem", "/srv/tls/k\"ey.pem"},
      {"bare, as an operator may", "/srv/tls/chain.pem", "/srv/tls/key.pem  # the key",
       "/srv/tls/chain.pem", "/srv/tls/key.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.earlierInstallation();
    s.dir.write("apache2/sites-available/quelto-le-ssl.conf",
                "<VirtualHost *:443>\n\tsslcertificatefile " + c.certArg +
                    "\n\tSSLCertificateKeyFile " + c.keyArg + "\n</VirtualHost>\n");
    s.prepared.Answers.TLS = std::string(kTLSUnchanged);
    s.prepared.State.SSLSiteFound = true;
    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "active");
    EXPECT_EQ(readText(s.paths.SSLSite()),
              sslVhost(kSSLTemplate, kHost, c.cert, c.key, s.paths.LetsEncryptOptions));
    EXPECT_EQ(readText(s.paths.HTTPSite()), httpVhost(kHTTPTemplate, kHost, true));
  }
}

// a2enmod enables what it is asked and what that depends on; a failure takes
// back exactly what this run enabled, dependants first.
TEST(ConfigureApache, ModulesThisRunEnabledAreDisabledAgain) {
  Sandbox s;
  for (const char* m : {"rewrite", "dir"})
    s.dir.write("apache2/mods-enabled/" + std::string(m) + ".load", "LoadModule\n");
  s.host.onRun(kModules,
               {"", std::nullopt, [&s] {
                  for (const char* m : {"proxy", "proxy_http", "headers", "ssl", "socache_shmcb"})
                    s.dir.write("apache2/mods-enabled/" + std::string(m) + ".load", "LoadModule\n");
                }});
  s.host.onRun("apache2ctl configtest", {"AH00526", kExit1});
  ASSERT_FALSE(s.run());
  const std::vector<std::string> commands = s.host.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "a2dismod -q ssl headers proxy_http proxy socache_shmcb");
}

// Every undo that fails is in the message, with the command that does it by
// hand; the others still run.
TEST(ConfigureApache, EveryRollbackStepThatFailsIsReported) {
  Sandbox s;
  s.earlierInstallation();
  const std::string available = s.paths.ApacheSitesAvailable;
  s.host.onRun("apache2ctl configtest", {"AH00526", kExit1, [&] {
                                           // The restore cannot replace the
                                           // HTTP site any more.
                                           ASSERT_TRUE(setImmutable(available, true));
                                         }});
  s.host.onRun("a2ensite 000-default", {"busy", kExit1});
  auto got = s.run();
  (void)setImmutable(available, false);
  ASSERT_FALSE(got);
  const std::string site = s.paths.HTTPSite();
  EXPECT_EQ(got.error().message().substr(0, got.error().message().find("\n- restore")),
            "Apache configuration invalid: apache2ctl configtest: exit status 1 (AH00526)\n"
            "Rollback incomplete; repair by hand:\n"
            "- enable " +
                s.files.defaultSiteEnabled +
                ": a2ensite 000-default: exit status 1 (busy); run: a2ensite 000-default");
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("\n- restore " + site + ": "));
  EXPECT_THAT(got.error().message(),
              ::testing::EndsWith("; run: cp " + site + ".quelto-setup.bak " + site +
                                  " && chmod 0600 " + site));
}

// An Apache that a reload took down is started again by the next run, not
// reloaded (a stopped unit cannot be).
TEST(ConfigureApache, AStoppedApacheIsStarted) {
  Sandbox s;
  s.prepared.Answers.TLS = std::string(kTLSExternal);
  s.host.onRun("systemctl is-active apache2", {"failed", Err("exit status 3")});
  s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
  auto got = s.run();
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<std::string> commands = s.host.commands();
  EXPECT_THAT(commands, ::testing::Contains("systemctl start apache2"));
  EXPECT_THAT(commands, ::testing::Not(::testing::Contains("systemctl reload apache2")));
}

// After Certbot, a certificate Apache cannot load and an Apache that does
// not survive the reload are caught like a refused configuration.
TEST(ConfigureApache, AfterCertbotAnUnloadableCertificateOrADeadReloadIsPending) {
  struct Case {
    const char* name;
    bool garbageCertificate;
    bool dies;
  } cases[] = {
      {"Certbot leaves a certificate Apache cannot load", true, false},
      {"Apache dies at the reload after Certbot", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.host.onRun(kCertbot, {"", std::nullopt, [&s, &c] {
                              s.certbotIssues()();
                              if (c.garbageCertificate)
                                s.dir.write("letsencrypt/live/" + kHost + "/fullchain.pem",
                                            "garbage\n");
                            }});
    if (c.dies) {
      // Alive before and after the first reload, dead after the second,
      // started again by the rollback.
      s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
      s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
      s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
      s.host.onRun("systemctl is-active apache2", {"failed", Err("exit status 3")});
      s.host.onRun("systemctl is-active apache2", {"failed", Err("exit status 3")});
      s.host.onRun("systemctl is-active apache2", {"active", std::nullopt});
    }
    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "pending");
    EXPECT_THAT(got->RemainingActions,
                ElementsAreArray(concat({kCertbotRollback}, remainingCertbot())));
    EXPECT_EQ(readText(s.paths.HTTPSite()), httpVhost(kHTTPTemplate, kHost, false));
    EXPECT_FALSE(lexists(s.paths.SSLSiteEnabled()));
    if (c.dies) {
      EXPECT_EQ(s.host.commands().back(), "systemctl is-active apache2");
      EXPECT_THAT(s.host.commands(), ::testing::Contains("systemctl start apache2"));
    }
  }
}

// ---- Certbot's ACME server, its CA, and the record of its failures ----

using Clock = std::chrono::system_clock;

Clock::time_point wholeSeconds(Clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// "2026-01-02T03:04:05Z" for the record, "2026-01-02 03:04:05 UTC" for
// the operator.
std::string timeText(Clock::time_point t, bool iso) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  const size_t n = iso ? std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm)
                       : std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

// A line of the record as the tool writes it.
std::string recordLine(Clock::time_point t, const std::string& host, const std::string& cause) {
  return timeText(t, true) + "\t" + host + "\t" + cause + "\n";
}

std::string heldNote(size_t failures, Clock::time_point retryAfter) {
  return "TLS provisioning postponed: certbot failed " + std::to_string(failures) +
         " times for q.example.org within the last hour. Setup runs it again after " +
         timeText(retryAfter, false) +
         ", or earlier when told to retry (QUELTO_SETUP_TLS_RETRY=1).";
}

// What Certbot prints when the ACME server does not answer.
const std::string kCertbotRefused =
    "Saving debug log to /var/log/letsencrypt/letsencrypt.log\n"
    "An unexpected error occurred:\n"
    "ValueError: Requesting 127.0.0.1/dir: Connection refused\n"
    "Ask for help or search for solutions at https://community.letsencrypt.org. See the logfile "
    "/var/log/letsencrypt/letsencrypt.log or re-run Certbot with -v for more details.\n";
const std::string kRefusedCause =
    "exit status 1: ValueError: Requesting 127.0.0.1/dir: Connection refused";

std::vector<std::string> remainingWith(const std::string& command) {
  std::vector<std::string> lines = remainingCertbot();
  lines[1] = "Remaining TLS action: sudo " + command;
  return lines;
}

size_t certbotCalls(const FakeHost& host) {
  size_t n = 0;
  for (const std::string& c : host.commands())
    if (c.starts_with("certbot --apache ") || c.find(" certbot --apache ") != std::string::npos)
      ++n;
  return n;
}

TEST(ConfigureApache, CertbotIsToldTheOperatorsACMEServerAndCA) {
  struct Case {
    const char* name;
    std::string_view tls;
    std::string server;
    std::string bundle;
    std::string wantCommand;  // empty: no Certbot
    std::string wantRemaining;
  } cases[] = {
      {"nothing set: Certbot's own default", kTLSLetsEncrypt, "", "", kCertbot,
       "certbot --apache -d q.example.org"},
      {"a server", kTLSLetsEncrypt, "https://acme.internal:14000/directory", "",
       kCertbot + " --server https://acme.internal:14000/directory",
       "certbot --apache -d q.example.org --server https://acme.internal:14000/directory"},
      {"a server the shell would split", kTLSLetsEncrypt, "https://acme.internal/dir?a=1&b=2", "",
       kCertbot + " --server https://acme.internal/dir?a=1&b=2",
       "certbot --apache -d q.example.org --server 'https://acme.internal/dir?a=1&b=2'"},
      {"a server and its CA", kTLSLetsEncrypt, "https://acme.internal/dir", "/etc/ssl/our ca.pem",
       "env REQUESTS_CA_BUNDLE=/etc/ssl/our ca.pem " + kCertbot +
           " --server https://acme.internal/dir",
       "REQUESTS_CA_BUNDLE='/etc/ssl/our ca.pem' certbot --apache -d q.example.org --server "
       "https://acme.internal/dir"},
      {"only a CA", kTLSLetsEncrypt, "", "/etc/ssl/ca.pem",
       "env REQUESTS_CA_BUNDLE=/etc/ssl/ca.pem " + kCertbot,
       "REQUESTS_CA_BUNDLE=/etc/ssl/ca.pem certbot --apache -d q.example.org"},
      {"external: the settings are not used", kTLSExternal, "https://acme.internal/dir",
       "/etc/ssl/ca.pem", "", "certbot --apache -d q.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.prepared.Answers.TLS = std::string(c.tls);
    s.prepared.Answers.ACMEServer = c.server;
    s.prepared.Answers.ACMECABundle = c.bundle;
    if (!c.wantCommand.empty()) s.host.onRun(c.wantCommand, {kCertbotRefused, kExit1});
    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, "pending");
    const std::vector<std::string> lines = remainingWith(c.wantRemaining);
    EXPECT_THAT(got->RemainingActions,
                ElementsAreArray(c.wantCommand.empty() ? lines : concat({kCertbotFailed}, lines)));
    std::vector<std::string> tail;
    if (!c.wantCommand.empty()) tail.push_back(c.wantCommand);
    EXPECT_THAT(s.host.commands(), ElementsAreArray(concat(httpPath(false), tail)));
  }
}

// Run after run with Certbot failing, Certbot is called until the record
// holds three failures of the last hour; then a run says when it tries
// again, and only an explicit retry calls it once more.
TEST(ConfigureApache, ARerunLoopStopsCallingCertbotAtTheLimit) {
  Sandbox s;
  s.host.onRun(kCertbot, {kCertbotRefused, kExit1});
  const Clock::time_point start = wholeSeconds(Clock::now());
  auto run = [&s] {
    auto got = s.run();
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : ApacheOutcome{};
  };
  for (size_t i = 1; i <= 3; ++i) {
    ApacheOutcome got = run();
    EXPECT_EQ(certbotCalls(s.host), i);
    EXPECT_THAT(got.RemainingActions,
                ElementsAreArray(concat({kCertbotFailed}, remainingCertbot())));
    EXPECT_THAT(got.Warnings, IsEmpty());
  }
  auto recorded = readACMEFailures(s.files.acmeFailures);
  ASSERT_TRUE(recorded) << recorded.error().message();
  ASSERT_EQ(recorded->size(), 3u);
  for (const ACMEFailure& f : *recorded) {
    EXPECT_EQ(f.host, kHost);
    EXPECT_EQ(f.cause, kRefusedCause);
    EXPECT_GE(f.time, start);
    EXPECT_LE(f.time, Clock::now());
  }
  const Clock::time_point first = recorded->front().time;
  for (int i = 0; i < 3; ++i) {
    ApacheOutcome got = run();
    EXPECT_EQ(got.TLSState, "pending");
    EXPECT_THAT(
        got.RemainingActions,
        ElementsAreArray(concat({heldNote(3, first + std::chrono::hours(1))}, remainingCertbot())));
  }
  EXPECT_EQ(certbotCalls(s.host), 3u);

  s.prepared.Answers.TLSRetry = true;
  ApacheOutcome forced = run();
  EXPECT_EQ(certbotCalls(s.host), 4u);
  EXPECT_THAT(forced.RemainingActions,
              ElementsAreArray(concat({kCertbotFailed}, remainingCertbot())));

  // Four failures now: the second is the one that has to leave the window.
  s.prepared.Answers.TLSRetry = false;
  recorded = readACMEFailures(s.files.acmeFailures);
  ASSERT_TRUE(recorded && recorded->size() == 4u);
  ApacheOutcome held = run();
  EXPECT_EQ(certbotCalls(s.host), 4u);
  EXPECT_THAT(held.RemainingActions,
              ElementsAreArray(concat({heldNote(4, (*recorded)[1].time + std::chrono::hours(1))},
                                      remainingCertbot())));

  auto dir = sys::lstatPath(s.dir.file("quelto-setup"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 07777, 0700u);
  auto file = sys::lstatPath(s.files.acmeFailures);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 07777, 0600u);
}

// The record keeps the last hour and the other host names; a success clears
// the host name's failures.
TEST(ConfigureApache, TheFailureRecordKeepsTheLastHourPerHostName) {
  const Clock::time_point now = wholeSeconds(Clock::now());
  using std::chrono::minutes;
  const std::string other = recordLine(now - minutes(10), "other.example.org", "exit status 1: x");
  const std::string old = recordLine(now - minutes(61), kHost, "exit status 1: old");
  const std::string recent1 = recordLine(now - minutes(50), kHost, "exit status 1: one");
  const std::string recent2 = recordLine(now - minutes(20), kHost, "exit status 1: two");
  const std::string header =
      "# quelto-setup: Certbot failures of the last hour (UTC time, host name, cause)\n";
  enum class Certbot { kFails, kIssues, kNotRun };
  struct Case {
    const char* name;
    std::string record;  // planted
    bool retry;
    Certbot certbot;
    std::vector<std::string> wantActions;
    std::optional<std::string> wantRecord;  // nullopt: no file
  };
  const std::string failedNow = "<failed now>";
  const std::vector<Case> cases = {
      {"an hour-old failure does not count and is dropped",
       header + old + recent1 + "not a line\n" + other + recent2, false, Certbot::kFails,
       concat({kCertbotFailed}, remainingCertbot()),
       header + recent1 + recent2 + other + failedNow},
      {"three in the hour hold Certbot back; nothing is rewritten",
       old + recent1 + recent2 + recent2 + other, false, Certbot::kNotRun,
       concat({heldNote(3, now - minutes(50) + std::chrono::hours(1))}, remainingCertbot()),
       old + recent1 + recent2 + recent2 + other},
      {"a success clears the host name's failures, not the others'",
       header + recent1 + recent2 + recent2 + other,
       true,
       Certbot::kIssues,
       {},
       header + other},
      {"a success that leaves nothing removes the record",
       recent1 + old,
       false,
       Certbot::kIssues,
       {},
       std::nullopt},
      {"a success with nothing to clear writes nothing",
       "",
       false,
       Certbot::kIssues,
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    if (!c.record.empty()) s.dir.write("quelto-setup/acme-failures", c.record, 0600);
    s.prepared.Answers.TLSRetry = c.retry;
    if (c.certbot == Certbot::kFails) s.host.onRun(kCertbot, {kCertbotRefused, kExit1});
    if (c.certbot == Certbot::kIssues)
      s.host.onRun(kCertbot, {"", std::nullopt, s.certbotIssues()});
    const Clock::time_point before = wholeSeconds(Clock::now());
    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, c.certbot == Certbot::kIssues ? "active" : "pending");
    EXPECT_THAT(got->RemainingActions, ElementsAreArray(c.wantActions));
    EXPECT_THAT(got->Warnings, IsEmpty());
    EXPECT_EQ(certbotCalls(s.host), c.certbot == Certbot::kNotRun ? 0u : 1u);
    if (!c.wantRecord) {
      EXPECT_FALSE(lexists(s.files.acmeFailures));
      continue;
    }
    std::string want = *c.wantRecord;
    if (want.ends_with(failedNow)) {
      // The time of this run's failure lies between the two readings.
      std::string text = readText(s.files.acmeFailures);
      want.resize(want.size() - failedNow.size());
      ASSERT_TRUE(text.starts_with(want)) << text;
      std::string added = text.substr(want.size());
      EXPECT_TRUE(added == recordLine(before, kHost, kRefusedCause) ||
                  added == recordLine(before + std::chrono::seconds(1), kHost, kRefusedCause))
          << added;
    } else {
      EXPECT_EQ(readText(s.files.acmeFailures), want);
    }
  }
}

// A Certbot killed by an interrupt is no failure of the ACME server's.
TEST(ConfigureApache, AnInterruptedCertbotIsNotRecorded) {
  Sandbox s;
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  s.host.onRun(kCertbot, {"", Err("signal: killed", Err::canceled()), [c = cancel] { c(); }});
  auto got = s.run(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(certbotCalls(s.host), 1u);
  EXPECT_FALSE(lexists(s.files.acmeFailures));
  EXPECT_FALSE(lexists(s.dir.file("quelto-setup")));
}

// A record that cannot be read holds Certbot back too (a loop that cannot
// count must not run it); a retry runs it and replaces the record.
TEST(ConfigureApache, AnUnreadableFailureRecordHoldsCertbotBack) {
  Sandbox s;
  ASSERT_TRUE(sys::mkdirAll(s.files.acmeFailures, 0700));
  s.host.onRun(kCertbot, {kCertbotRefused, kExit1});
  auto got = s.run();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(got->RemainingActions.empty());
  testing::expectMessage(got->RemainingActions.front(),
                         "TLS provisioning postponed: the record of certbot failures " +
                             s.files.acmeFailures + " cannot be read (*");
  EXPECT_THAT(
      got->RemainingActions.front(),
      ::testing::EndsWith("). Remove it, or tell setup to retry (QUELTO_SETUP_TLS_RETRY=1)."));
  EXPECT_EQ(certbotCalls(s.host), 0u);

  s.prepared.Answers.TLSRetry = true;
  got = s.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(certbotCalls(s.host), 1u);
  EXPECT_THAT(got->Warnings, IsEmpty());
  auto recorded = readACMEFailures(s.files.acmeFailures);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(recorded->size(), 1u);
}

// A record that cannot be written is a warning: the operator learns that
// reruns are not held back.
TEST(ConfigureApache, AFailureThatCannotBeRecordedIsAWarning) {
  Sandbox s;
  const std::string dir = s.dir.file("quelto-setup");
  ASSERT_TRUE(sys::mkdirAll(dir, 0700));
  ASSERT_TRUE(setImmutable(dir, true));
  s.host.onRun(kCertbot, {kCertbotRefused, kExit1});
  auto got = s.run();
  (void)setImmutable(dir, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->RemainingActions,
              ElementsAreArray(concat({kCertbotFailed}, remainingCertbot())));
  ASSERT_EQ(got->Warnings.size(), 1u);
  testing::expectMessage(got->Warnings[0],
                         "Certbot failure not recorded in " + s.files.acmeFailures + ": *");
  EXPECT_THAT(
      got->Warnings[0],
      ::testing::EndsWith("; reruns may reach the ACME server's limit of failed validations"));
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// A certificate Certbot will not renew leaves TLS active and says how to fix
// the renewal; the dry run goes where the issuance went.
TEST(ConfigureApache, ARenewalThatCannotSucceedIsAWarning) {
  Sandbox s;
  s.prepared.Answers.ACMEServer = "https://acme.internal/dir";
  s.prepared.Answers.ACMECABundle = "/etc/ssl/ca.pem";
  const std::string issue =
      "env REQUESTS_CA_BUNDLE=/etc/ssl/ca.pem " + kCertbot + " --server https://acme.internal/dir";
  const std::string dryRun =
      "env REQUESTS_CA_BUNDLE=/etc/ssl/ca.pem certbot renew --dry-run --no-random-sleep-on-renew "
      "--cert-name q.example.org "
      "--server https://acme.internal/dir";
  s.host.onRun(issue, {"", std::nullopt, s.certbotIssues()});
  s.host.onRun("systemctl is-enabled certbot.timer", {"disabled\n", kExit1});
  s.host.onRun("systemctl is-active certbot.timer", {"inactive\n", Err("exit status 3")});
  s.host.onRun(dryRun, {"An unexpected error occurred:\nConnection refused\n", kExit1});
  auto got = s.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TLSState, "active");
  EXPECT_THAT(got->RemainingActions, IsEmpty());
  ASSERT_TRUE(got->CertificateExpires);
  EXPECT_THAT(
      got->Warnings,
      ElementsAreArray(std::vector<std::string>{
          "Certbot's renewal of q.example.org is not scheduled: certbot.timer is disabled and "
          "inactive, and " +
              s.files.renewal.certbotCron +
              " runs no certbot renew. Fix: sudo systemctl enable --now certbot.timer",
          "Certbot's renewal dry run for q.example.org failed: exit status 1: Connection "
          "refused. The certificate is not renewed until this passes: fix the cause, then check "
          "with: sudo REQUESTS_CA_BUNDLE=/etc/ssl/ca.pem certbot renew --dry-run "
          "--no-random-sleep-on-renew --cert-name "
          "q.example.org --server https://acme.internal/dir",
      }));
  EXPECT_EQ(s.host.commands().back(), dryRun);
}

// The check before Certbot, through the stage: a conclusive cause places no
// order and is the first remaining action; an inconclusive note is kept only
// for a Certbot that fails, right after its failure.
TEST(ConfigureApache, PreflightCausesAndNotes) {
  const std::string noRecord =
      "TLS provisioning postponed: the host name q.example.org has no A or AAAA record. Point its "
      "DNS at this server, then run quelto-setup again.";
  const std::string notRouted =
      "TLS provisioning postponed: Apache does not route the challenge path for this name "
      "(http://q.example.org/.well-known/acme-challenge/ on 127.0.0.1 did not return the "
      "preflight token). Check that no other site, alias or rewrite rule takes q.example.org on "
      "port 80, then run quelto-setup again.";
  const std::string unreachable =
      "Preflight: q.example.org (198.51.100.4) is unreachable from here, possibly NAT without "
      "hairpinning.";
  enum class Serves { kToken, kOther, kNothing };
  enum class Certbot { kNotRun, kFails, kIssues };
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    Serves local;
    Serves remote;
    bool held;  // three failures of the last hour in the record
    Certbot certbot;
    std::string state;
    std::vector<std::string> actions;
    bool wantPreflight;
  } cases[] = {
      {"no A or AAAA record: no order",
       {},
       Serves::kToken,
       Serves::kToken,
       false,
       Certbot::kNotRun,
       "pending",
       concat({noRecord}, remainingCertbot()),
       true},
      {"Apache routes the name elsewhere: no order",
       {"198.51.100.4"},
       Serves::kOther,
       Serves::kToken,
       false,
       Certbot::kNotRun,
       "pending",
       concat({notRouted}, remainingCertbot()),
       true},
      {"unreachable from here, Certbot fails",
       {"198.51.100.4"},
       Serves::kToken,
       Serves::kNothing,
       false,
       Certbot::kFails,
       "pending",
       concat({kCertbotFailed, unreachable}, remainingCertbot()),
       true},
      {"unreachable from here, Certbot issues",
       {"198.51.100.4"},
       Serves::kToken,
       Serves::kNothing,
       false,
       Certbot::kIssues,
       "active",
       {},
       true},
      {"passed, Certbot fails",
       {"198.51.100.4"},
       Serves::kToken,
       Serves::kToken,
       false,
       Certbot::kFails,
       "pending",
       concat({kCertbotFailed}, remainingCertbot()),
       true},
      {"held by the failure record: no preflight either",
       {},
       Serves::kToken,
       Serves::kToken,
       true,
       Certbot::kNotRun,
       "pending",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.files.acmePreflight = ACMEPreflightFiles{s.dir.file("apache2/conf-enabled/preflight.conf"),
                                               s.dir.file("run/quelto-acme-preflight")};
    const std::string conf = s.files.acmePreflight->conf;
    if (!c.addresses.empty()) s.host.addresses[kHost] = c.addresses;
    s.host.portHolder = {true, 700, "apache2"};
    // Apache serves the token the preflight wrote, as its configuration says.
    s.host.fetchHook = [&](const std::string& address, const std::string&,
                           const std::string& path) {
      const Serves how = address == "127.0.0.1:80" ? c.local : c.remote;
      sys::PlainHTTPAnswer a;
      if (how == Serves::kNothing) {
        a.err = Err("connect: Connection refused");
        return a;
      }
      a.connected = true;
      a.status = 404;
      const std::string file =
          s.files.acmePreflight->tokenDir + "/" + path.substr(path.rfind('/') + 1);
      if (how == Serves::kToken && s.host.written.contains(file) &&
          s.host.written[conf].find(path) != std::string::npos) {
        a.status = 200;
        a.body = s.host.written[file];
      }
      return a;
    };
    const Clock::time_point now = wholeSeconds(Clock::now());
    if (c.held) {
      std::string record;
      for (int i = 1; i <= 3; ++i)
        record += recordLine(now - std::chrono::minutes(i), kHost, "exit status 1: refused");
      s.dir.write("quelto-setup/acme-failures", record, 0600);
    }
    if (c.certbot == Certbot::kFails) s.host.onRun(kCertbot, {kCertbotRefused, kExit1});
    if (c.certbot == Certbot::kIssues)
      s.host.onRun(kCertbot, {"", std::nullopt, s.certbotIssues()});

    auto got = s.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSState, c.state);
    if (c.held) {
      ASSERT_FALSE(got->RemainingActions.empty());
      EXPECT_THAT(got->RemainingActions[0],
                  ::testing::StartsWith("TLS provisioning postponed: certbot failed 3 times"));
    } else {
      EXPECT_THAT(got->RemainingActions, ElementsAreArray(c.actions));
    }
    EXPECT_THAT(got->Warnings, IsEmpty());
    EXPECT_EQ(certbotCalls(s.host), c.certbot == Certbot::kNotRun ? 0u : 1u);
    // Only a Certbot that ran and failed is in the record.
    EXPECT_EQ(lexists(s.files.acmeFailures), c.held || c.certbot == Certbot::kFails);
    const bool resolved = std::ranges::find(s.host.calls, "resolve " + kHost) != s.host.calls.end();
    EXPECT_EQ(resolved, c.wantPreflight);
    EXPECT_EQ(s.out.str().find("Configuring TLS...\nChecking that the ACME server can reach this "
                               "host...\n") != std::string::npos,
              c.wantPreflight);
    // A token that was served is taken back before Certbot runs.
    if (c.wantPreflight && !c.addresses.empty()) {
      auto removed = std::ranges::find(s.host.calls, "removefile " + conf);
      ASSERT_NE(removed, s.host.calls.end());
      auto certbot = std::ranges::find_if(s.host.calls, [](const std::string& call) {
        return call.starts_with("run certbot --apache");
      });
      if (c.certbot != Certbot::kNotRun) {
        EXPECT_LT(removed, certbot);
      }
    }
  }
}

}  // namespace
}  // namespace quelto::setup
