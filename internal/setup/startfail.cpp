#include "internal/setup/startfail.h"

#include <map>
#include <vector>

#include "internal/base/text.h"
#include "internal/config/envfile.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"

namespace quelto::setup {

namespace {

constexpr std::chrono::seconds kDefaultReadyTimeout{120};
constexpr std::chrono::seconds kDialTimeout{2};
constexpr std::chrono::milliseconds kDialPause{400};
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

bool loopbackListen(std::string_view addr) {
  return addr.starts_with("127.0.0.1:") || addr.starts_with("localhost:");
}

}  // namespace

base::Status startQuelto(const sys::Context& ctx, Host& host, std::chrono::nanoseconds readyTimeout,
                         const Paths& paths) {
  QUELTO_TRY(errIfCanceled(ctx));

  CommandResult started = host.Run(ctx, "systemctl", {"enable", "--now", "quelto"});
  if (!started.ok())
    return base::fail(
        Fail(kQueltoFailedToStart, base::errorf("systemctl enable --now quelto: {} ({})",
                                                *started.err, truncate(started.output, 400))));

  const std::string addr =
      paths.ListenAddr.empty() ? std::string(kDefaultListenAddr) : paths.ListenAddr;
  const auto timeout = readyTimeout > std::chrono::nanoseconds::zero()
                           ? readyTimeout
                           : std::chrono::nanoseconds(kDefaultReadyTimeout);
  const auto deadline = sys::Clock::now() + timeout;
  std::optional<base::Err> last;
  while (sys::Clock::now() < deadline) {
    auto dialed = host.Dial("tcp", addr, kDialTimeout);
    if (dialed) {
      // Listening elsewhere than loopback would put the application beside
      // Apache instead of behind it; it is left running for the operator.
      if (loopbackListen(addr)) return {};
      return base::fail(
          Failf(kQueltoFailedToStart, "Quelto must listen on 127.0.0.1, not {}", addr));
    }
    last = dialed.error();
    // An interrupt ends the wait but leaves the unit as it is.
    if (!sys::sleepFor(ctx, kDialPause)) return base::fail(Fail(kQueltoFailedToStart, ctx.err()));
  }
  return base::fail(startFailure(ctx, host, last ? last : base::Err("timeout"), paths));
}

base::Err startFailure(const sys::Context& ctx, Host& host, const std::optional<base::Err>& last,
                       const Paths& paths) {
  // Exit errors are ignored: whatever the commands printed is what there is.
  CommandResult show = host.Run(ctx, "systemctl",
                                {"show", "quelto", "-p", "ExecMainStatus", "-p", "Result", "-p",
                                 "NRestarts", "-p", "ExecMainCode", "--no-pager"});
  const std::string systemd = formatSystemdShow(show.output);
  CommandResult journal =
      host.Run(ctx, "journalctl", {"-u", "quelto", "-n", "40", "--no-pager", "-o", "cat"});

  auto parsed = config::ParseEnvFile(paths.EnvFile());
  const config::EnvMap env = parsed ? std::move(*parsed) : config::EnvMap{};
  const std::string excerpt = sanitizeJournal(Redact(journal.output, secretsFromEnv(env)));

  std::string report;
  if (!systemd.empty())
    report += "systemd: " + systemd + "\n";
  else if (last)
    report += last->message() + "\n";
  report += "Executable: " + (paths.Bin.empty() ? std::string(kDefaultBin) : paths.Bin) + "\n\n";
  report += "See:\njournalctl -u quelto -n 50 --no-pager\n";
  if (!excerpt.empty()) report += "\n" + excerpt;

  // Stopped, so it does not restart in a loop, but still enabled.
  (void)host.Run(ctx, "systemctl", {"stop", "quelto"});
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
    if (kept.size() == kJournalLines) break;
  }
  return base::join(kept, "\n");
}

}  // namespace quelto::setup
