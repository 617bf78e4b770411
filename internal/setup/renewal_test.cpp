/*
 * Runs the renewal check against a fake host and a temporary directory tree, and compares complete
 * warning texts and the exact list of commands. Commands and the cron file come from the fake
 * host, while the renewal directory and the systemd marker are real paths in the sandbox. A
 * command without a scripted result succeeds, so each test scripts only the failures it needs.
 * Comparing the command list also proves that the dry run is left out where it must be.
 */
#include "internal/setup/renewal.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using base::Err;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::kExit1;

const std::string kName = "q.example.org";
// The fake host finds scripted results by this whole text. If checkRenewal changes a flag or its
// order, the scripted failure no longer applies and the expected command differs too.
const std::string kDryRun =
    "certbot renew --dry-run --no-random-sleep-on-renew --cert-name q.example.org";

// The commented authenticator line above the section is a decoy that the parser must skip. params
// has to be empty or end in a newline, or its last setting would run into the server line.
std::string conf(const std::string& params) {
  return "version = 2.1.0\narchive_dir = /etc/letsencrypt/archive/q.example.org\n"
         "# authenticator = apache\n\n# Options used in the renewal process\n[renewalparams]\n"
         "account = 0123abcd\n" +
         params + "server = https://acme.example/dir\n";
}
const std::string kApacheConf = conf("authenticator = apache\ninstaller = apache\n");

// Debian's cron entry, which leaves renewal to the timer under systemd.
const std::string kDebianCron =
    "# /etc/cron.d/certbot: crontab entries for the certbot package\n"
    "SHELL=/bin/sh\n\n"
    "0 */12 * * * root test -x /usr/bin/certbot -a \\! -d /run/systemd/system && perl -e "
    "'sleep int(rand(43200))' && certbot -q renew --no-random-sleep-on-renew\n";

// What Certbot prints when the renewal's challenge cannot be answered.
const std::string kDryRunFailed =
    "Saving debug log to /var/log/letsencrypt/letsencrypt.log\n"
    "Processing /etc/letsencrypt/renewal/q.example.org.conf\n"
    "Failed to renew certificate q.example.org with error: Missing command line flag or config "
    "entry for this setting:\nInput the webroot for q.example.org:\n"
    "All simulated renewals failed. The following certificates could not be renewed:\n";

// A host with certbot installed and all paths redirected into the sandbox. The constructor only
// sets the paths; each test creates the directories it needs, so absence can be tested as well.
struct World {
  testing::TempDir dir{"quelto-renewal"};
  FakeHost host;
  RenewalFiles files;
  World() {
    files.renewalDir = dir.file("letsencrypt/renewal");
    files.certbotCron = dir.file("cron.d/certbot");
    files.systemdRunDir = dir.file("run/systemd/system");
    host.addProgram("certbot");
  }
  std::string confPath() const { return files.renewalDir + "/" + kName + ".conf"; }
  // The background context is never cancelled, so a failing dry run is reported and not dropped as
  // an interrupted one.
  std::vector<std::string> check(const ACMESettings& acme = {}) {
    return checkRenewal(sys::Context::background(), host, kName, acme, files);
  }
};

TEST(CheckRenewal, ScheduleConfigurationAndDryRun) {
  const std::string file = "/letsencrypt/renewal/q.example.org.conf";
  // "@" stands for the sandbox path and "@S" for the optional systemd clause. The table replaces
  // "@S" first; the loop's later replacement of "@" would otherwise turn it into the path followed
  // by a stray S.
  const std::string notScheduled =
      "Certbot's renewal of q.example.org is not scheduled: certbot.timer is disabled and "
      "inactive, and @/cron.d/certbot runs no certbot renew@S. Fix: sudo systemctl enable --now "
      "certbot.timer";
  const std::string reissue =
      "Certbot has no renewal configuration for q.example.org (@" + file +
      ": no such file), so the certificate is not renewed. Fix: sudo certbot --apache -d "
      "q.example.org --cert-name q.example.org";
  auto authenticator = [&](const std::string& setting) {
    return "Certbot renews the certificate of q.example.org with authenticator " + setting +
           "apache (@" + file +
           "). Fix: set authenticator = apache in the [renewalparams] "
           "section of @" +
           file;
  };
  auto installer = [&](const std::string& setting) {
    return "Certbot installs the renewed certificate of q.example.org with installer " + setting +
           "apache, so Apache does not load it (@" + file +
           "). Fix: set installer = apache in the [renewalparams] section of @" + file;
  };
  // The cause joins the exit status with the "Failed to renew" line of kDryRunFailed, passing over
  // the two progress lines before it. That line ends in a colon, hence the ":." in the middle.
  const std::string dryRunFailed =
      "Certbot's renewal dry run for q.example.org failed: exit status 1: Failed to renew "
      "certificate q.example.org with error: Missing command line flag or config entry for this "
      "setting:. The certificate is not renewed until this passes: fix the cause, then check "
      "with: sudo certbot renew --dry-run --no-random-sleep-on-renew --cert-name q.example.org";
  // Both probes are expected in every case, even when the first already reports the timer as
  // disabled.
  const std::vector<std::string> timer = {"systemctl is-enabled certbot.timer",
                                          "systemctl is-active certbot.timer"};
  // The defaults describe a healthy host: timer on, Apache configuration, passing dry run, no
  // warnings. Each row names only what differs, and designated initializers must follow the order
  // of these fields.
  struct Case {
    const char* name;
    bool timerOn = true;
    std::optional<std::string> cron = std::nullopt;
    bool systemd = false;
    std::optional<std::string> conf = kApacheConf;
    bool dryRunFails = false;
    std::vector<std::string> want = {};
    bool wantDryRun = true;
  } cases[] = {
      {.name = "timer, apache, dry run passes"},
      {.name = "no timer, no cron entry",
       .timerOn = false,
       .want = {base::replaceAll(notScheduled, "@S", "")}},
      {.name = "no timer, Debian's cron entry without systemd",
       .timerOn = false,
       .cron = kDebianCron},
      {.name = "no timer, Debian's cron entry steps aside under systemd",
       .timerOn = false,
       .cron = kDebianCron,
       .systemd = true,
       .want = {base::replaceAll(notScheduled, "@S", " while systemd runs the host")}},
      {.name = "no timer, an operator's cron entry",
       .timerOn = false,
       .cron = "# renew\n17 3 * * * root /usr/bin/certbot renew -q\n",
       .systemd = true},
      {.name = "no timer, a commented cron entry",
       .timerOn = false,
       .cron = "#17 3 * * * root certbot renew -q\n",
       .want = {base::replaceAll(notScheduled, "@S", "")}},
      {.name = "no renewal configuration: no dry run",
       .conf = std::nullopt,
       .want = {reissue},
       .wantDryRun = false},
      {.name = "webroot authenticator, dry run fails",
       .conf = conf("authenticator = webroot\ninstaller = apache\nwebroot_path = /nonexistent,\n"),
       .dryRunFails = true,
       .want = {authenticator("= webroot, not "), dryRunFailed}},
      {.name = "no authenticator and no installer, dry run passes",
       .conf = conf(""),
       .want = {authenticator("no "), installer("no ")}},
      {.name = "nginx installer",
       .conf = conf("authenticator = apache\ninstaller = nginx\n"),
       .want = {installer("= nginx, not ")}},
      {.name = "apache outside [renewalparams] does not count",
       .conf = "authenticator = apache\ninstaller = apache\n[renewalparams]\n"
               "authenticator = standalone\ninstaller = apache\n",
       .want = {authenticator("= standalone, not ")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each row keeps recorded commands and files from leaking into the next.
    World w;
    if (!c.timerOn) {
      // The trailing newline is part of what systemctl prints; the warning must show the bare
      // word.
      w.host.onRun("systemctl is-enabled certbot.timer", {"disabled\n", kExit1});
      w.host.onRun("systemctl is-active certbot.timer", {"inactive\n", Err("exit status 3")});
    }
    // Without this entry the fake host has no cron file, which the check treats like a file that
    // schedules nothing.
    if (c.cron) w.host.files[w.files.certbotCron] = *c.cron;
    if (c.systemd) {
      // The directory's presence alone marks systemd as running; it stays empty.
      ASSERT_TRUE(sys::mkdirAll(w.files.systemdRunDir, 0755));
    }
    // The directory is made even for the row without a configuration, so that "no such file" comes
    // from the missing file and not from a missing directory. Mode 0755 keeps it from being
    // rejected as writable by others.
    ASSERT_TRUE(sys::mkdirAll(w.files.renewalDir, 0755));
    if (c.conf) w.dir.write("letsencrypt/renewal/" + kName + ".conf", *c.conf);
    if (c.dryRunFails) w.host.onRun(kDryRun, {kDryRunFailed, kExit1});

    std::vector<std::string> want;
    for (const std::string& text : c.want)
      want.push_back(base::replaceAll(text, "@", w.dir.path()));
    // The match is ordered: a schedule warning comes first, then authenticator, installer and dry
    // run. The check must also run before the command list is read below.
    EXPECT_THAT(w.check(), ElementsAreArray(want));
    std::vector<std::string> commands = timer;
    if (c.wantDryRun) commands.push_back(kDryRun);
    EXPECT_THAT(w.host.commands(), ElementsAreArray(commands));
  }
}

// The dry run goes to the server the certificate came from, trusting its CA
// the way the issuance did, and the fix repeats both.
TEST(CheckRenewal, TheDryRunIsToldTheACMEServerAndCA) {
  // wantCommand is the recorded argument list joined by blanks, without quotes, while wantFix is
  // meant for a shell. The "&" and "?" in the URL and the blank in the CA path therefore need
  // quotes only in the fix; the plain URL stays bare in both.
  struct Case {
    const char* name;
    ACMESettings acme;
    std::string wantCommand;
    std::string wantFix;
  } cases[] = {
      {"nothing set", {}, kDryRun, kDryRun},
      {"a server",
       {"https://acme.internal/dir?a=1&b=2", ""},
       kDryRun + " --server https://acme.internal/dir?a=1&b=2",
       kDryRun + " --server 'https://acme.internal/dir?a=1&b=2'"},
      {"a server and its CA",
       {"https://acme.internal/dir", "/etc/ssl/our ca.pem"},
       "env REQUESTS_CA_BUNDLE=/etc/ssl/our ca.pem " + kDryRun +
           " --server https://acme.internal/dir",
       "REQUESTS_CA_BUNDLE='/etc/ssl/our ca.pem' " + kDryRun +
           " --server https://acme.internal/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(sys::mkdirAll(w.files.renewalDir, 0755));
    w.dir.write("letsencrypt/renewal/" + kName + ".conf", kApacheConf);
    // The dry run is made to fail because the fix command appears only in the failure warning. The
    // first output line is a mere heading, so the expected cause is "Connection refused".
    w.host.onRun(c.wantCommand, {"An unexpected error occurred:\nConnection refused\n", kExit1});
    std::vector<std::string> warnings = w.check(c.acme);
    // The dry run is the last command, after the two timer probes.
    EXPECT_EQ(w.host.commands().back(), c.wantCommand);
    // This stops the test before warnings[0] is read from an empty list.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Certbot's renewal dry run for q.example.org failed: exit status 1: Connection "
              "refused. The certificate is not renewed until this passes: fix the cause, then "
              "check with: sudo " +
                  c.wantFix);
  }
}

// A renewal directory others may write decides what certbot runs as root:
// setup reads nothing from it and runs no renewal.
TEST(CheckRenewal, AForeignRenewalDirectoryIsNotUsed) {
  // The configuration itself is valid, so the directory's mode is the only reason for the warning.
  World w;
  ASSERT_TRUE(sys::mkdirAll(w.files.renewalDir, 0755));
  w.dir.write("letsencrypt/renewal/" + kName + ".conf", kApacheConf);
  // The mode is set by chmod because the umask can remove write bits from the mode given when a
  // directory is created.
  ASSERT_EQ(::chmod(w.files.renewalDir.c_str(), 0777), 0);
  EXPECT_THAT(w.check(), ElementsAreArray({
                             "Certbot's renewal configuration directory " + w.files.renewalDir +
                                 " can be changed by users other than root, and its files decide "
                                 "what certbot runs as root; setup did not run a renewal from it. "
                                 "Fix: sudo chown root:root " +
                                 w.files.renewalDir + " && sudo chmod 0755 " + w.files.renewalDir,
                         }));
  // Only the timer probes ran; a dry run would show up as a third command.
  EXPECT_THAT(w.host.commands(), ElementsAreArray({"systemctl is-enabled certbot.timer",
                                                   "systemctl is-active certbot.timer"}));
}

TEST(CheckRenewal, WithoutCertbotNothingRenews) {
  World w;
  // Removes the certbot that the World constructor installed.
  w.host.programs.clear();
  EXPECT_THAT(w.check(), ElementsAreArray({"certbot is not installed, so nothing renews the "
                                           "certificate of q.example.org. Fix: sudo apt-get "
                                           "install certbot python3-certbot-apache"}));
  // Not even systemctl is asked: without the program its schedule is irrelevant.
  EXPECT_THAT(w.host.commands(), IsEmpty());
}

}  // namespace
}  // namespace quelto::setup
