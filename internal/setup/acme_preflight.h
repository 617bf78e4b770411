// The check before Certbot places an ACME order: does the host name resolve,
// and does this host's Apache answer the HTTP-01 challenge path for it? A
// one-time token is served through the enabled HTTP site, fetched through
// 127.0.0.1 and through each address of the name, and removed again on every
// path.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/apache_undo.h"
#include "internal/setup/host.h"
#include "internal/sys/context.h"

namespace quelto::setup {

struct ACMEPreflightFiles {
  // Debian's Apache reads every .conf of conf-enabled before the sites, so
  // an Alias and a ProxyPass exclusion there apply to every virtual host.
  std::string conf = "/etc/apache2/conf-enabled/quelto-acme-preflight.conf";
  // The token's directory, root's and 0755; under /run, so that a run that
  // dies before its clean-up leaves no token past a reboot.
  std::string tokenDir = "/run/quelto-acme-preflight";
};

inline constexpr std::string_view kACMEChallengePrefix = "/.well-known/acme-challenge/";
inline constexpr std::string_view kPreflightTokenPrefix = "quelto-preflight-";

struct ACMEPreflightResult {
  enum class Verdict {
    kPassed,        // the token came back through an address of the name
    kConclusive,    // the ACME server cannot validate; Certbot is not run
    kInconclusive,  // nothing answered with the token from here; Certbot runs
    kNotDone,       // the preflight could not be carried out; Certbot runs
  };
  Verdict verdict = Verdict::kNotDone;
  // The cause (conclusive) or the note kept for a Certbot failure
  // (inconclusive); empty otherwise.
  std::string note;
  // For the run's warnings: a preflight that could not be done, a clean-up
  // that left something behind.
  std::vector<std::string> warnings;
};

// The Apache configuration that serves the token file at path.
std::string preflightConf(std::string_view urlPath, std::string_view tokenFile,
                          std::string_view tokenDir);

// Runs the preflight for hostname. The token's directory, file and
// configuration are registered in undo before they are made, and undo is
// rolled back before this returns, whatever happened (reload, which tests
// and reloads Apache with the stage's liveness checks, is its final step).
// An error only when the run was cancelled or Apache cannot be brought back
// without the preflight's configuration.
base::Expected<ACMEPreflightResult> runACMEPreflight(
    const sys::Context& ctx, Host& host, std::ostream* out, const std::string& hostname,
    const ACMEPreflightFiles& files, UndoLog& undo,
    const std::function<base::Status(const sys::Context&)>& reload);

}  // namespace quelto::setup
