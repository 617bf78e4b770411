// The Apache stage: the HTTP site that reverse-proxies the public host name to
// the application, the default sites disabled, and HTTPS from an operator's
// certificate, from Certbot, or left pending with the remaining commands.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/acme_preflight.h"
#include "internal/setup/apache.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/renewal.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;
struct State;
struct Prepared;

struct ApacheOutcome {
  std::string TLSState;  // "active" or "pending"
  std::vector<std::string> RemainingActions;
  bool ApacheConfigured = false;
  // Not fatal, for the run's warnings: an operator's certificate that has
  // expired or does not cover the host name, a rollback after Certbot that
  // left something to repair.
  std::vector<std::string> Warnings;
  // When the certificate the HTTPS site serves expires ("active" only, when
  // it could be read).
  std::optional<std::chrono::system_clock::time_point> CertificateExpires;
};

// Every failure on the HTTP path rolls the site files, links and modules back
// and stops the run; nothing on the TLS side after the HTTP site is confirmed
// is fatal, unless Apache cannot be brought back to that HTTP site.
[[nodiscard]] base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                                            std::ostream* out, const Paths& paths,
                                                            const Prepared& prepared);

// What the stage looks at that does not follow Paths. Stage tests point the
// files into a sandbox; the defaults are the Debian and Certbot locations.
struct ApacheHostFiles {
  std::string letsEncryptLive = "/etc/letsencrypt/live";  // <dir>/<host>/fullchain.pem ...
  std::string defaultSiteEnabled = std::string(kDefaultSiteEnabledFile);
  std::string modsEnabled = "/etc/apache2/mods-enabled";  // <dir>/<module>.load
  // The record of Certbot's failures (acme_failures.h).
  std::string acmeFailures = std::string(kACMEFailuresFile);
  // Certbot's renewal: its schedule, configuration and dry run
  // (letsencrypt only).
  RenewalFiles renewal;
  // The longest wait for Apache to have processed a reload (ApacheLiveness).
  std::chrono::milliseconds reloadSettle{5000};
  // Apache's pid file, whose rewrite tells that a reload has been processed.
  std::string apachePidFile = std::string(kApachePidFile);
  // Where the check before Certbot serves its token (acme_preflight.h);
  // none skips that check, as the tests of the stage's other steps do.
  std::optional<ACMEPreflightFiles> acmePreflight = ACMEPreflightFiles{};
};

[[nodiscard]] base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                                            std::ostream* out, const Paths& paths,
                                                            const Prepared& prepared,
                                                            const ApacheHostFiles& files);

// Which certificate the HTTPS site names, whether the stage writes and
// enables that site (then the HTTP site keeps its redirect), and the text of
// both site files. Changes nothing; looks only at which certificate files and
// site links exist and at the certificate paths the HTTPS site names now. The
// host name is the normalised one.
struct ApacheSitePlan {
  std::string certPath;
  std::string keyPath;
  bool sslReady = false;
  // TLS unchanged and an HTTPS side already there: it stays active.
  bool unchangedActive = false;
  std::string httpText;
  std::string sslText;
};
ApacheSitePlan planApacheSites(const ApacheTemplates& templates, const Paths& paths,
                               const Answers& answers, const State& state,
                               const ApacheHostFiles& files = {});

}  // namespace quelto::setup
