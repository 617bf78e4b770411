/*
 * Keeps a text record of recent Certbot failures and tells from it whether a host name has to wait
 * before another try. Lines hold time, host and cause separated by tabs; render writes them and
 * readACMEFailures parses them back. Recording and clearing read the whole record, change the
 * list, prune it and replace the file, while acmeHold just reads. certbotCause condenses Certbot's
 * output into a one-line cause.
 */
#include "internal/setup/acme_failures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

// The record holds a few lines per host name; anything this large was not
// written by the tool.
constexpr size_t kRecordLimit = 256 * 1024;
// Enough to count to the limit and to show a forced try or two.
constexpr size_t kKeptPerHost = 16;
// Begins with #, which makes readACMEFailures skip it.
constexpr std::string_view kHeader =
    "# quelto-setup: Certbot failures of the last hour (UTC time, host name, cause)\n";

// "2026-01-02T03:04:05Z"
std::string formatISO(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// A position past the end counts as no digit. On failure out may hold a partial number and must
// not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<Clock::time_point> parseISO(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second))
    return std::nullopt;
  // 60 lets a leap second through. The day is not checked against the month: timegm carries the
  // excess, so 2026-02-31 becomes 3 March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local time zone is, and so matches the gmtime_r
  // in formatISO.
  const std::time_t secs = ::timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(secs);
}

// One field of a line: printable, no tab or line feed.
std::string field(std::string_view s) {
  return base::escapeControl(base::trimSpace(s));
}

std::string render(const std::vector<ACMEFailure>& failures) {
  std::string text(kHeader);
  for (const ACMEFailure& f : failures)
    text += formatISO(f.time) + "\t" + field(f.host) + "\t" + field(f.cause) + "\n";
  return text;
}

// An entry exactly as old as the window is out; one with a time after now is in.
bool recent(const ACMEFailure& f, Clock::time_point now) {
  return f.time > now - kACMEFailureWindow;
}

// The entries worth keeping: of the window, at most kKeptPerHost per host
// name (the newest), in time order.
std::vector<ACMEFailure> pruned(std::vector<ACMEFailure> failures, Clock::time_point now) {
  std::erase_if(failures, [&](const ACMEFailure& f) { return !recent(f, now); });
  std::stable_sort(failures.begin(), failures.end(),
                   [](const ACMEFailure& a, const ACMEFailure& b) { return a.time < b.time; });
  std::map<std::string, size_t> left;
  for (const ACMEFailure& f : failures)
    ++left[f.host];
  std::vector<ACMEFailure> kept;
  for (const ACMEFailure& f : failures) {
    size_t& n = left[f.host];
    // n counts this entry and the later ones of its host, since the list is sorted by time. With
    // 18 entries the first two see 18 and 17 and are dropped, and the last 16 are kept.
    if (n-- <= kKeptPerHost) kept.push_back(f);
  }
  return kept;
}

// The record's directory: root's, mode 0700.
base::Status ensureDirectory(const std::string& dir) {
  QUELTO_TRY(sys::mkdirAll(dir, 0700));
  auto info = QUELTO_TRY(sys::lstatPath(dir));
  if (!info.isDir) return base::fail(base::errorf("{} is not a directory", dir));
  // The mask takes in the setuid, setgid and sticky bits, so a directory with mode 02700 is also
  // set back to 0700.
  if ((info.mode & 07777) != 0700) QUELTO_TRY(sys::chmodPath(dir, 0700));
  return {};
}

base::Status writeRecord(const std::string& path, const std::vector<ACMEFailure>& failures) {
  QUELTO_TRY(ensureDirectory(base::cleanPath(base::joinPath({path, ".."}))));
  return sys::replaceFile(path, render(failures), {.mode = 0600});
}

// Lines that say nothing about a cause. Expects trimmed input, since it compares from the first
// byte.
bool noise(std::string_view line) {
  return line.empty() || line.starts_with("Saving debug log") || line.starts_with("Ask for help") ||
         line.starts_with("Requesting a certificate") || line.starts_with("Plugins selected") ||
         line.starts_with("Hint:");
}

}  // namespace

base::Expected<std::vector<ACMEFailure>> readACMEFailures(const std::string& path) {
  auto text = QUELTO_TRY(sys::readRegularFile(path, kRecordLimit));
  std::vector<ACMEFailure> failures;
  if (!text) return failures;
  for (std::string_view line : base::split(*text, "\n")) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> parts = base::split(line, "\t");
    // Damaged lines are skipped rather than failing the read; a line with time and host but no
    // cause is still accepted.
    if (parts.size() < 2) continue;
    auto time = parseISO(parts[0]);
    if (!time || parts[1].empty()) continue;
    std::string cause;
    if (parts.size() > 2) cause = std::string(parts[2]);
    failures.push_back({*time, std::string(parts[1]), std::move(cause)});
  }
  return failures;
}

std::optional<ACMEHold> acmeHold(const std::string& path, std::string_view host,
                                 Clock::time_point now) {
  auto failures = readACMEFailures(path);
  // A record that cannot be read yields a hold too, with failures at 0 and the reason in
  // unreadable, so the caller can tell it from a real count.
  if (!failures)
    return ACMEHold{
        .failures = 0, .retryAfter = std::nullopt, .unreadable = failures.error().message()};
  std::vector<Clock::time_point> times;
  for (const ACMEFailure& f : *failures)
    if (f.host == host && recent(f, now)) times.push_back(f.time);
  if (times.size() < kACMEFailureLimit) return std::nullopt;
  std::sort(times.begin(), times.end());
  // Fewer than the limit remain once the one limit-1 places before the
  // newest has left the window.
  const Clock::time_point leaving = times[times.size() - kACMEFailureLimit];
  return ACMEHold{
      .failures = times.size(), .retryAfter = leaving + kACMEFailureWindow, .unreadable = {}};
}

base::Status recordACMEFailure(const std::string& path, const ACMEFailure& failure,
                               Clock::time_point now) {
  // An unreadable record is replaced: what it held cannot be used anyway.
  std::vector<ACMEFailure> failures = readACMEFailures(path).value_or(std::vector<ACMEFailure>{});
  failures.push_back(failure);
  // Pruning sees the new entry too, so one whose time is outside the window is not stored.
  return writeRecord(path, pruned(std::move(failures), now));
}

base::Status clearACMEFailures(const std::string& path, std::string_view host,
                               Clock::time_point now) {
  auto read = readACMEFailures(path);
  std::vector<ACMEFailure> failures = read.value_or(std::vector<ACMEFailure>{});
  // An unreadable record counts as present and, with its empty list, ends up removed below.
  const bool present =
      !read || std::ranges::any_of(failures, [&](const ACMEFailure& f) { return f.host == host; });
  if (!present) return {};
  std::erase_if(failures, [&](const ACMEFailure& f) { return f.host == host; });
  failures = pruned(std::move(failures), now);
  if (failures.empty()) {
    if (auto st = sys::removePath(path); !st && !st.error().isNotExist()) return st;
    return {};
  }
  return writeRecord(path, failures);
}

std::string certbotCause(std::string_view output, const std::optional<base::Err>& err) {
  std::vector<std::string_view> lines;
  for (std::string_view line : base::split(output, "\n")) {
    line = base::trimSpace(line);
    if (!noise(line)) lines.push_back(line);
  }
  std::string_view what;
  // Sources are tried in turn until what is filled: the line after the "unexpected error" heading,
  // the first "Detail:" line, the first line with an error word, then the last line left.
  for (size_t i = 0; i < lines.size() && what.empty(); ++i) {
    if (lines[i] == "An unexpected error occurred:" && i + 1 < lines.size()) what = lines[i + 1];
  }
  for (size_t i = 0; i < lines.size() && what.empty(); ++i) {
    if (lines[i].starts_with("Detail:")) what = lines[i];
  }
  for (size_t i = 0; i < lines.size() && what.empty(); ++i) {
    // "rror" matches both Error and error.
    if (lines[i].find("rror") != std::string_view::npos ||
        lines[i].find("fail") != std::string_view::npos)
      what = lines[i];
  }
  if (what.empty() && !lines.empty()) what = lines.back();
  std::string cause = err ? base::trimmed(err->message()) : "exit status 0";
  if (!what.empty()) cause += ": " + std::string(what);
  // Escaping comes before the cut, so the limit of 200 applies to the escaped text.
  return truncate(base::escapeControl(cause), 200);
}

// The text takes 23 bytes for a four-digit year, well within buf. formatUTCDate relies on the date
// coming first.
std::string formatUTC(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

std::string formatUTCDate(Clock::time_point t) {
  // The date is the first ten bytes of the full form, "YYYY-MM-DD".
  return formatUTC(t).substr(0, 10);
}

}  // namespace quelto::setup
