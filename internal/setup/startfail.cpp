#include "internal/setup/startfail.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"

namespace quelto::setup {

namespace {

constexpr std::chrono::seconds kDefaultReadyTimeout{120};
constexpr std::chrono::seconds kDialTimeout{2};
constexpr size_t kJournalLines = 12;

// systemd's names for the exit statuses a misconfigured unit ends with.
const std::map<std::string, std::string, std::less<>>& exitStatusNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"200", "CHDIR"}, {"201", "NICE"}, {"203", "EXEC"}, {"216", "GROUP"}};
  return names;
}

// Lines naming one of these are dropped from the journal excerpt whole.
constexpr std::string_view kJournalFilterWords[] = {"quelto.env", "secret_key", "client_secret",
                                                    "smtp_password", "bootstrap_admin_password"};

// journalctl's "@SECONDS.MICROSECONDS" form of a point in time.
std::string journalTime(std::chrono::system_clock::time_point t) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return fmt::format("@{}.{:06}", us / 1000000, us % 1000000);
}

// The trimmed non-empty secrets, each once, longest first: a secret that
// holds another is replaced whole before the shorter one could cut it apart.
std::vector<std::string> longestFirst(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const std::string& secret : secrets) {
    std::string text = base::trimmed(secret);
    if (!text.empty() && std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  std::ranges::stable_sort(out, std::ranges::greater{}, &std::string::size);
  return out;
}

}  // namespace

base::Status startQuelto(const sys::Context& ctx, Host& host, std::chrono::nanoseconds readyTimeout,
                         const Paths& paths, const StartOptions& opts) {
  QUELTO_TRY(errIfCanceled(ctx));

  // The journal excerpt of a failure begins here: what the unit logged
  // before belongs to earlier runs, whose secrets this run may not know.
  const auto since = std::chrono::system_clock::now();
  // "enable --now" leaves a running service on its old process; only a
  // change this run made is worth a restart.
  const bool restart =
      opts.RestartIfActive && host.Run(ctx, "systemctl", {"is-active", "--quiet", "quelto"}).ok();

  CommandResult started = host.Run(ctx, "systemctl", {"enable", "--now", "quelto"});
  if (!started.ok())
    return base::fail(
        Fail(kQueltoFailedToStart, base::errorf("systemctl enable --now quelto: {} ({})",
                                                *started.err, truncate(started.output, 400))));
  if (restart) {
    progress(opts.out, "Restarting Quelto to apply the new settings...");
    CommandResult restarted = host.Run(ctx, "systemctl", {"restart", "quelto"});
    if (!restarted.ok())
      return base::fail(Fail(kQueltoFailedToStart,
                             base::errorf("systemctl restart quelto: {} ({})", *restarted.err,
                                          truncate(restarted.output, 400))));
  }

  const std::string addr =
      paths.ListenAddr.empty() ? std::string(kDefaultListenAddr) : paths.ListenAddr;
  const auto timeout = readyTimeout > std::chrono::nanoseconds::zero()
                           ? readyTimeout
                           : std::chrono::nanoseconds(kDefaultReadyTimeout);
  const auto deadline = sys::Clock::now() + timeout;
  std::optional<base::Err> last;
  for (int attempt = 0; sys::Clock::now() < deadline; ++attempt) {
    auto dialed = host.Dial("tcp", addr, kDialTimeout);
    if (dialed) {
      // Listening elsewhere than loopback would put the application beside
      // Apache instead of behind it; it is left running for the operator.
      if (loopbackListen(addr)) return {};
      return base::fail(
          Failf(kQueltoFailedToStart, "Quelto must listen on 127.0.0.1, not {}", addr));
    }
    last = dialed.error();
    // A refused connection comes back at once: short pauses first, so a
    // service that listens a moment after its start is found at that moment.
    // No pause runs past the deadline. An interrupt ends the wait but leaves
    // the unit as it is.
    const auto left = deadline - sys::Clock::now();
    if (left <= sys::Clock::duration::zero()) break;
    const sys::Clock::duration pause = sys::pollPause(attempt);
    if (!sys::sleepFor(ctx, std::min(pause, left)))
      return base::fail(Fail(kQueltoFailedToStart, ctx.err()));
  }
  return base::fail(
      startFailure(ctx, host, last ? last : base::Err("timeout"), paths, since, opts.Secrets));
}

base::Err startFailure(const sys::Context& ctx, Host& host, const std::optional<base::Err>& last,
                       const Paths& paths, std::chrono::system_clock::time_point since,
                       const std::vector<std::string>& secrets) {
  // Exit errors are ignored: whatever the commands printed is what there is.
  CommandResult show = host.Run(ctx, "systemctl",
                                {"show", "quelto", "-p", "ExecMainStatus", "-p", "Result", "-p",
                                 "NRestarts", "-p", "ExecMainCode", "--no-pager"});
  const std::string systemd = formatSystemdShow(show.output);
  // With --since, journalctl's -n counts from that moment on; read backwards
  // it counts from the newest line, which is the one that tells why the last
  // attempt failed. The lines are put back in the journal's order.
  CommandResult journal = host.Run(ctx, "journalctl",
                                   {"-u", "quelto", "--since", journalTime(since), "-n", "40",
                                    "--reverse", "--no-pager", "-o", "cat"});
  std::vector<std::string_view> lines = base::split(journal.output, "\n");
  std::ranges::reverse(lines);
  std::string ordered;
  for (std::string_view line : lines)
    ordered.append(line).push_back('\n');

  const std::string excerpt = sanitizeJournal(Redact(ordered, longestFirst(secrets)));

  std::string report;
  if (!systemd.empty())
    report += "systemd: " + systemd + "\n";
  else if (last)
    report += last->message() + "\n";
  report += "Executable: " + (paths.Bin.empty() ? std::string(kDefaultBin) : paths.Bin) + "\n\n";
  report += "See:\njournalctl -u quelto -n 50 --no-pager\n";
  if (!excerpt.empty()) report += "\n" + excerpt;

  // Stopped, so it does not restart in a loop, but still enabled. A stop that
  // fails is said, so the operator knows the unit may still be restarting.
  if (CommandResult stop = host.Run(ctx, "systemctl", {"stop", "quelto"}); !stop.ok()) {
    if (!report.ends_with('\n')) report += '\n';
    report +=
        fmt::format("\nThe unit could not be stopped: {} ({}); run: sudo systemctl stop quelto",
                    *stop.err, truncate(stop.output, 200));
  }
  return Fail(kQueltoFailedToStart, base::Err(base::trimmed(report)));
}

std::string formatSystemdShow(std::string_view output) {
  std::map<std::string, std::string, std::less<>> props;
  for (std::string_view raw : base::split(output, "\n")) {
    std::string_view line = base::trimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto value = [&](std::string_view key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : base::trimmed(it->second);
  };
  std::string status = value("ExecMainStatus");
  const std::string result = value("Result");
  if (status.empty() && result.empty()) return "";
  if (auto it = exitStatusNames().find(status); it != exitStatusNames().end())
    status += "/" + it->second;
  if (status.empty()) return "result=" + result;
  if (result.empty() || result == "exit-code") return "status=" + status;
  return "status=" + status + " result=" + result;
}

std::string sanitizeJournal(std::string_view journal) {
  std::vector<std::string> kept;
  for (std::string_view line : base::split(journal, "\n")) {
    const std::string lower = base::toLower(line);
    bool secret = false;
    for (std::string_view word : kJournalFilterWords)
      secret = secret || lower.find(word) != std::string::npos;
    if (secret) continue;
    std::string text = base::trimmed(line);
    if (text.empty()) continue;
    kept.push_back(std::move(text));
  }
  // The newest lines tell why the last attempt failed.
  if (kept.size() > kJournalLines)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kJournalLines));
  return base::join(kept, "\n");
}

}  // namespace quelto::setup
