// The Apache stage: the HTTP site that reverse-proxies the public host name to
// the application, the default sites disabled, and HTTPS from an operator's
// certificate, from Certbot, or left pending with the remaining commands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/apache.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

struct ApacheOutcome {
  std::string TLSState;  // "active" or "pending"
  std::vector<std::string> RemainingActions;
  bool ApacheConfigured = false;
};

// Every failure on the HTTP path rolls the site files back and stops the run;
// nothing on the TLS side after the HTTP site is confirmed is fatal.
[[nodiscard]] base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                                            std::ostream* out, const Paths& paths,
                                                            const Prepared& prepared);

// The files the stage looks at that do not follow Paths. Stage tests point
// them into a sandbox; the defaults are the Debian and Certbot locations.
struct ApacheHostFiles {
  std::string letsEncryptLive = "/etc/letsencrypt/live";  // <dir>/<host>/fullchain.pem ...
  std::string defaultSiteEnabled = std::string(kDefaultSiteEnabledFile);
};

[[nodiscard]] base::Expected<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                                            std::ostream* out, const Paths& paths,
                                                            const Prepared& prepared,
                                                            const ApacheHostFiles& files);

}  // namespace quelto::setup
