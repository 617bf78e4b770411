// The Apache stage: the HTTP site that reverse-proxies the public host name to
// the application, the default sites disabled, and HTTPS from an operator's
// certificate, from Certbot, or left pending with the remaining commands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

struct ApacheOutcome {
  std::string TLSState;                   // "active" or "pending"
  std::vector<std::string> RemainingActions;
  bool ApacheConfigured = false;
};

// Every failure on the HTTP path rolls the site files back and stops the run;
// nothing on the TLS side after the HTTP site is confirmed is fatal.
[[nodiscard]] base::Result<ApacheOutcome> configureApache(const sys::Context& ctx, Host& host,
                                                          std::ostream* out, const Paths& paths,
                                                          const Prepared& prepared);

}  // namespace quelto::setup
