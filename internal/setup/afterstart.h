// Around a successful start: the optional Sync runtime, the removal of the
// bootstrap credentials once a user exists, and the public HTTPS check.
#pragma once

#include <string>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// Runs the packaged Sync installer when it exists; a plain error on failure.
[[nodiscard]] base::Status ensureSyncRuntime(const sys::Context& ctx, Host& host,
                                             const Paths& paths);

// Removes the three bootstrap keys from quelto.env when a password is there.
[[nodiscard]] base::Status stripBootstrapAfterStart(Host& host, const Paths& paths);

// One GET of url with exactly one trailing "/"; any HTTP answer passes.
[[nodiscard]] base::Status verifyPublicHTTPS(const sys::Context& ctx, Host& host,
                                             const std::string& url);

}  // namespace quelto::setup
