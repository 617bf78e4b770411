// Around a successful start: the optional Sync runtime, the removal of the
// bootstrap credentials once a user exists, and the public HTTPS check.
#pragma once

#include <optional>
#include <string>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct State;

// Runs the packaged Sync installer when it exists; a plain error on failure.
[[nodiscard]] base::Status ensureSyncRuntime(const sys::Context& ctx, Host& host,
                                             const Paths& paths);

// Removes the three bootstrap keys from quelto.env when a password is there.
// An env file that cannot be read or parsed is an error: it may still hold
// the password.
[[nodiscard]] base::Status stripBootstrapAfterStart(Host& host, const Paths& paths);

// What the check right after the start found.
struct BootstrapCheck {
  bool stripped = false;              // no bootstrap password is left in quelto.env
  std::optional<base::Err> stripErr;  // users exist, but the keys could not be removed
};

// Users in the database: the bootstrap keys go, when written (the env map
// this run wrote) holds a password. No users, and none before the run
// (counted, not merely unknown): "Quelto failed to start".
[[nodiscard]] base::Expected<BootstrapCheck> checkBootstrapAfterStart(
    Host& host, const Paths& paths, const State& state, const config::EnvMap& written);

// One GET of url with exactly one trailing "/"; any HTTP answer passes.
[[nodiscard]] base::Status verifyPublicHTTPS(const sys::Context& ctx, Host& host,
                                             const std::string& url);

}  // namespace quelto::setup
