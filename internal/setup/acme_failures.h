// The record of Certbot's failures: a root-only file that keeps, for each
// host name, the failed tries of the last hour, so that a run repeated by a
// provisioning loop stops asking the ACME server before it reaches the
// server's limit of failed validations (Let's Encrypt allows 5 per account,
// host name and hour).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"

namespace quelto::setup {

inline constexpr std::string_view kACMEFailuresFile = "/var/lib/quelto-setup/acme-failures";
// Failures of one host name within the window after which no run calls
// Certbot for it unless told to retry.
inline constexpr size_t kACMEFailureLimit = 3;
inline constexpr std::chrono::hours kACMEFailureWindow{1};

using Clock = std::chrono::system_clock;

struct ACMEFailure {
  Clock::time_point time;
  std::string host;
  std::string cause;  // one line, without control characters

  bool operator==(const ACMEFailure&) const = default;
};

// The failures in the record, in file order; none when the file is missing.
// Lines that do not parse are skipped. An error when the file cannot be read
// (not a regular file, too large, an I/O error).
base::Expected<std::vector<ACMEFailure>> readACMEFailures(const std::string& path);

// Why a run does not call Certbot for a host name.
struct ACMEHold {
  size_t failures = 0;  // within the window
  // The time after which the next try is due; none when the record cannot
  // be read.
  std::optional<Clock::time_point> retryAfter;
  std::string unreadable;  // the reason, when the record cannot be read
};

// A hold when the record holds kACMEFailureLimit failures of host within the
// window before now, or cannot be read; none otherwise.
std::optional<ACMEHold> acmeHold(const std::string& path, std::string_view host,
                                 Clock::time_point now);

// Appends the failure, drops what is older than the window (and all but the
// newest few of each host name), and replaces the file atomically (mode 0600,
// in a directory of mode 0700 created when missing).
base::Status recordACMEFailure(const std::string& path, const ACMEFailure& failure,
                               Clock::time_point now);

// Removes host's failures (and the old ones of others); the file goes when
// nothing remains, and is left alone when there is nothing to remove.
base::Status clearACMEFailures(const std::string& path, std::string_view host,
                               Clock::time_point now);

// A one-line summary of a failed Certbot run for the record: its error and
// the line of its output that says what went wrong, at most 200 bytes.
std::string certbotCause(std::string_view output, const std::optional<base::Err>& err);

// "2026-01-02 03:04:05 UTC".
std::string formatUTC(Clock::time_point t);
// "2027-03-18": the UTC date of t.
std::string formatUTCDate(Clock::time_point t);

}  // namespace quelto::setup
