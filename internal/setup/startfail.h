// Starting the application unit, waiting until it listens, and the report of
// a failed start (systemd status, executable, redacted journal excerpt).
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// What a start needs beyond the unit and the paths.
struct StartOptions {
  // This run changed what the unit reads (quelto.env): a service that is
  // already active runs with the old settings and is restarted.
  bool RestartIfActive = false;
  // Secret values the failure report must hide: the run's answers and those
  // of quelto.env as it was before the run and as the run wrote it.
  std::vector<std::string> Secrets;
  // Where the restart is announced (null: nowhere).
  std::ostream* out = nullptr;
};

// Enables and starts quelto (restarting an active one when asked) and waits
// up to readyTimeout (0: 120 s) for it to accept connections on its loopback
// listen address.
[[nodiscard]] base::Status startQuelto(const sys::Context& ctx, Host& host,
                                       std::chrono::nanoseconds readyTimeout, const Paths& paths,
                                       const StartOptions& opts = {});

// Stops the unit and returns the "Quelto failed to start" report, whose
// journal excerpt holds only what the unit logged from since on (the moment
// this run began to start it), with every secret of secrets redacted.
base::Err startFailure(const sys::Context& ctx, Host& host, const std::optional<base::Err>& last,
                       const Paths& paths, std::chrono::system_clock::time_point since,
                       const std::vector<std::string>& secrets = {});

// One line from "systemctl show" output, or the empty text.
std::string formatSystemdShow(std::string_view output);

// The newest 12 non-empty journal lines, none that names a secret setting,
// in the journal's order.
std::string sanitizeJournal(std::string_view journal);

}  // namespace quelto::setup
