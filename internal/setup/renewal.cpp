/*
 * Collects warnings about whether Certbot will keep renewing a certificate, and builds the Certbot
 * commands that are run or shown to the operator. The check goes from cheap to costly: the
 * program, its timer or cron entry, the renewal configuration, then a dry run. A missing schedule
 * or a wrong plugin adds a warning and the check goes on, while a missing program or an unusable
 * configuration ends it before the dry run. The ACME settings pass through both command builders,
 * so the suggested fix addresses the same server and CA as the dry run.
 */
#include "internal/setup/renewal.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/apache_undo.h"
#include "internal/setup/errors.h"
#include "internal/sys/atomic_file.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimer = "certbot.timer";
// A renewal configuration is a few dozen lines; Debian's cron file fewer.
constexpr size_t kMaxRenewalConf = 64 * 1024;
constexpr size_t kMaxCron = 64 * 1024;
// Applies to each systemctl probe separately, so the two together may use 30 s.
constexpr std::chrono::seconds kProbeLimit = 15s;

// Strips one matching pair of quotes: "apache" in quotes becomes apache, while a lone quote stays
// because of the length test. Blanks inside the quotes are kept, and escapes are not interpreted.
std::string unquote(std::string_view v) {
  v = base::trimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// systemctl reports states such as "disabled" with a failing exit status, so the printed word is
// preferred and the status serves only when nothing was printed. Escaping comes before truncation,
// so the limit of 80 applies to the text as shown.
std::string stateWord(const CommandResult& r) {
  std::string word = base::firstLine(r.output);
  if (word.empty()) word = r.ok() ? "ok" : "unknown";
  return truncate(base::escapeControl(word), 80);
}

// A cron line that runs certbot's renew command.
bool runsCertbotRenew(std::string_view line) {
  // The search for "renew" starts 7 characters on, just past "certbot", so the word must follow
  // the program name. In Debian's entry the first match is the path in the test, and "renew" is
  // still found further along the line.
  const size_t certbot = line.find("certbot");
  return certbot != std::string_view::npos &&
         line.find("renew", certbot + 7) != std::string_view::npos;
}

// Returns nothing as soon as one working schedule is found. The timer must be both enabled, to
// come back after a reboot, and active, to fire now. Both probes run before the decision because
// the warning quotes both states.
std::optional<std::string> scheduleWarning(Host& host, const std::string& certName,
                                           const RenewalFiles& files) {
  const CommandResult enabled =
      runWithTimeout(host, kProbeLimit, "systemctl", {"is-enabled", std::string(kTimer)});
  const CommandResult active =
      runWithTimeout(host, kProbeLimit, "systemctl", {"is-active", std::string(kTimer)});
  if (enabled.ok() && active.ok()) return std::nullopt;
  auto cron = host.ReadFile(files.certbotCron, kMaxCron);
  const bool systemdRunning = sys::statPath(files.systemdRunDir).has_value();
  // A cron file that cannot be read counts as one without a renewal entry.
  if (cron && cronRunsRenewal(*cron, systemdRunning)) return std::nullopt;
  return fmt::format(
      "Certbot's renewal of {} is not scheduled: {} is {} and {}, and {} runs no certbot "
      "renew{}. Fix: sudo systemctl enable --now {}",
      certName, kTimer, stateWord(enabled), stateWord(active), files.certbotCron,
      systemdRunning ? " while systemd runs the host" : "", kTimer);
}

}  // namespace

// Each value is its own argument here, so nothing is quoted. With args {"renew"}, server S and
// bundle B the result is "env" with {"REQUESTS_CA_BUNDLE=B", "certbot", "renew", "--server", "S"};
// env is needed because a program and its arguments leave no place for a variable.
std::pair<std::string, std::vector<std::string>> certbotInvocation(const ACMESettings& acme,
                                                                   std::vector<std::string> args) {
  if (!acme.server.empty()) args.insert(args.end(), {"--server", acme.server});
  if (acme.caBundle.empty()) return {"certbot", std::move(args)};
  std::vector<std::string> full{"REQUESTS_CA_BUNDLE=" + acme.caBundle, "certbot"};
  full.insert(full.end(), args.begin(), args.end());
  return {"env", std::move(full)};
}

// Quotes only the server and the bundle; args goes in as it stands. The assignment has to precede
// "certbot", or it would be passed to Certbot as an argument.
std::string certbotShellCommand(const ACMESettings& acme, const std::string& args) {
  std::string command = "certbot " + args;
  if (!acme.server.empty()) command += " --server " + shellWord(acme.server);
  if (!acme.caBundle.empty())
    command = "REQUESTS_CA_BUNDLE=" + shellWord(acme.caBundle) + " " + command;
  return command;
}

// One line that runs on this host is enough; a skipped line does not rule out a later one.
bool cronRunsRenewal(std::string_view cron, bool systemdRunning) {
  for (std::string_view line : base::split(cron, "\n")) {
    line = base::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (!runsCertbotRenew(line)) continue;
    // Debian's entry: "test -x /usr/bin/certbot -a \! -d /run/systemd/system
    // && ... certbot -q renew", which leaves renewal to the timer under
    // systemd.
    const size_t guard = line.find("-d /run/systemd/system");
    // The "!" must stand before the directory test for the line to step aside under systemd.
    // Without it the test would succeed there and the line would run. When systemd is not running,
    // the guard lets the command through, so the line counts.
    if (systemdRunning && guard != std::string_view::npos &&
        line.substr(0, guard).find('!') != std::string_view::npos)
      continue;
    return true;
  }
  return false;
}

// A missing key stays empty, which the caller reports as "no" setting, and a repeated key takes
// its last value.
RenewalParams parseRenewalParams(std::string_view conf) {
  RenewalParams params;
  bool inParams = false;
  for (std::string_view line : base::split(conf, "\n")) {
    line = base::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header, a nested "[[...]]" one included, ends the section, so keys below it are
      // ignored.
      inParams = base::trimSpace(line) == "[renewalparams]";
      continue;
    }
    if (!inParams) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trimSpace(line.substr(0, eq));
    if (key == "authenticator") params.authenticator = unquote(line.substr(eq + 1));
    if (key == "installer") params.installer = unquote(line.substr(eq + 1));
  }
  return params;
}

// Warnings are returned in the order of the checks. Only the dry run is tied to ctx here; the
// systemctl probes have their own limit.
std::vector<std::string> checkRenewal(const sys::Context& ctx, Host& host,
                                      const std::string& certName, const ACMESettings& acme,
                                      const RenewalFiles& files) {
  std::vector<std::string> warnings;
  if (commandExists(host, {"certbot"}).empty()) {
    warnings.push_back("certbot is not installed, so nothing renews the certificate of " +
                       certName + ". Fix: sudo apt-get install certbot python3-certbot-apache");
    return warnings;
  }
  if (auto w = scheduleWarning(host, certName, files)) warnings.push_back(std::move(*w));

  const std::string confPath = base::joinPath({files.renewalDir, certName + ".conf"});
  const std::string reissue =
      "sudo " + certbotShellCommand(acme, "--apache -d " + certName + " --cert-name " + certName);
  // Adds to a schedule warning that may already be there and returns the whole list, so callers
  // can return its result directly.
  auto noConf = [&](const std::string& why) {
    warnings.push_back(fmt::format(
        "Certbot has no renewal configuration for {} ({}: {}), so the certificate is not "
        "renewed. Fix: {}",
        certName, confPath, why, reissue));
    return warnings;
  };
  auto dir = sys::openDir(files.renewalDir);
  if (!dir) return noConf(base::trimmed(dir.error().message()));
  // Its files decide what certbot runs as root, timer included.
  if (dir->foreign()) {
    warnings.push_back(fmt::format(
        "Certbot's renewal configuration directory {} can be changed by users other than root, "
        "and its files decide what certbot runs as root; setup did not run a renewal from it. "
        "Fix: sudo chown root:root {} && sudo chmod 0755 {}",
        files.renewalDir, shellWord(files.renewalDir), shellWord(files.renewalDir)));
    return warnings;
  }
  // The file is opened relative to the directory handle just judged by foreign(), not by its full
  // path again. An error and an empty result are distinct: the latter means the file does not
  // exist.
  auto file = sys::openRegularAt(*dir, certName + ".conf");
  if (!file) return noConf(base::trimmed(file.error().message()));
  if (!*file) return noConf("no such file");
  auto conf = sys::readBounded((*file)->fd(), confPath, kMaxRenewalConf);
  if (!conf) return noConf(base::trimmed(conf.error().message()));

  const RenewalParams params = parseRenewalParams(*conf);
  // Builds the middle of the sentence: an empty value gives "authenticator no apache", and webroot
  // gives "authenticator = webroot, not apache".
  auto setting = [](const std::string& value) {
    return value.empty() ? std::string("no ")
                         : "= " + truncate(base::escapeControl(value), 80) + ", not ";
  };
  if (params.authenticator != "apache")
    warnings.push_back(fmt::format(
        "Certbot renews the certificate of {} with authenticator {}apache ({}). Fix: set "
        "authenticator = apache in the [renewalparams] section of {}",
        certName, setting(params.authenticator), confPath, confPath));
  if (params.installer != "apache")
    warnings.push_back(fmt::format(
        "Certbot installs the renewed certificate of {} with installer {}apache, so Apache does "
        "not load it ({}). Fix: set installer = apache in the [renewalparams] section of {}",
        certName, setting(params.installer), confPath, confPath));

  auto [dryCtx, release] = sys::withTimeout(ctx, files.dryRunLimit);
  // Without a terminal, certbot renew first sleeps for up to eight minutes
  // (spreading the load of timers on the ACME server); a dry run run now
  // must not.
  auto [program, args] = certbotInvocation(
      acme, {"renew", "--dry-run", "--no-random-sleep-on-renew", "--cert-name", certName});
  const CommandResult dry = host.Run(dryCtx, program, args);
  // A timeout means the derived context ended while the caller's did not. This is read before
  // release(), so that giving up the derived context cannot be mistaken for reaching the limit.
  const bool timedOut = !dry.ok() && dryCtx.err().has_value() && !ctx.err().has_value();
  release();
  // An interrupted dry run says nothing about the renewal; the run stops.
  if (dry.ok() || ctx.err()) return warnings;
  // On a timeout the output may stop anywhere, so the limit is named as the cause instead of a
  // line from it.
  const std::string cause =
      timedOut ? fmt::format("it did not finish within {} s", files.dryRunLimit.count())
               : certbotCause(dry.output, dry.err);
  warnings.push_back(fmt::format(
      "Certbot's renewal dry run for {} failed: {}. The certificate is not renewed until this "
      "passes: fix the cause, then check with: sudo {}",
      certName, cause,
      certbotShellCommand(acme,
                          "renew --dry-run --no-random-sleep-on-renew --cert-name " + certName)));
  return warnings;
}

}  // namespace quelto::setup
