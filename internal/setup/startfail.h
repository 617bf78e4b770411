// Starting the application unit, waiting until it listens, and the report of
// a failed start (systemd status, executable, redacted journal excerpt).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// Enables and starts quelto and waits up to readyTimeout (0: 120 s) for it to
// accept connections on its loopback listen address.
[[nodiscard]] base::Status startQuelto(const sys::Context& ctx, Host& host,
                                       std::chrono::nanoseconds readyTimeout, const Paths& paths);

// Stops the unit and returns the "Quelto failed to start" report.
base::Err startFailure(const sys::Context& ctx, Host& host, const std::optional<base::Err>& last,
                       const Paths& paths);

// One line from "systemctl show" output, or the empty text.
std::string formatSystemdShow(std::string_view output);

// At most 12 non-empty journal lines, none that names a secret setting.
std::string sanitizeJournal(std::string_view journal);

}  // namespace quelto::setup
