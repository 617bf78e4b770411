// The command line of the built binary: usage text, unknown arguments, exit
// statuses.
#include <gtest/gtest.h>

#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/secret_check.h"

namespace quelto::setup::testing {
namespace {

// Runs the built setup program with short argument lists and compares its exit status, standard
// output and standard error with exact text. Both tests go through runWith, which points the
// configuration and log directories at paths that do not exist, plants canary passwords in the
// environment and checks the outcome for them before returning it. Together the tests fix the
// precedence of arguments: the first decisive one wins, so "--help --bogus" prints this text with
// status 0, while "--bogus --help" is refused with status 2.
const char kExpectedUsage[] =
    "quelto-setup configures a Dedicated Quelto installation.\n"
    "\n"
    "Usage:\n"
    "  sudo quelto-setup\n"
    "  sudo quelto-setup --non-interactive\n"
    "  quelto-setup --container\n"
    "  quelto-setup --container --non-interactive\n"
    "  sudo quelto-setup --check\n"
    "  quelto-setup --container --check\n"
    "  sudo quelto-setup --plan [--non-interactive]\n"
    "\n"
    "Interactive mode asks for hostname, the first administrator username and\n"
    "password, Raster Preview, TLS, and optional SMTP / Google Drive.\n"
    "\n"
    "Non-interactive mode reads QUELTO_SETUP_* environment variables so a later\n"
    "provisioning system does not have to rewrite the installer.\n"
    "\n"
    "This utility writes /etc/quelto/quelto.env, installs Docker Engine on Ubuntu\n"
    "24.04 when it is missing, prepares Apache, pulls the pinned GDAL image,\n"
    "optionally starts QGIS Server, and starts quelto.service.\n"
    "\n"
    "--container configures application state only for a Docker Compose\n"
    "Dedicated or On-Site install. It does not install Docker Engine, Apache,\n"
    "systemd units, or host packages. QUELTO_SETUP_CONTAINER=1 has the same\n"
    "effect.\n"
    "\n"
    "--check reports on an installation, one line per check with ok, warning\n"
    "or failed and the reason, and changes nothing. It exits 0 when no check\n"
    "failed and 1 when one did.\n"
    "\n"
    "--plan asks or reads the same answers as a run and prints what the run\n"
    "would change: the keys of quelto.env (secrets as [redacted]), a diff of\n"
    "each Apache site, the modules, sites, packages, images and units, and\n"
    "whether Certbot would be called. It changes nothing. It exits 0 when the\n"
    "run would change nothing, 3 when it would change something, 1 on an\n"
    "error.\n"
    "\n"
    "It reads the packaged runtime manifest and Apache templates from\n"
    "/usr/share/quelto. It does not require the Quelto source repository.\n";

// The canary passwords are set although no case here needs an administrator or SMTP, so a usage or
// error path that printed its environment would fail the leak check. The empty list means no
// directory tree is handed over for searching, since these runs should leave none behind.
Outcome runWith(const std::vector<std::string>& args) {
  // A configuration directory that must never come into being.
  CanarySecrets secrets;
  Outcome o = runProgram(QUELTO_SETUP_BIN, args,
                         environWith({{"QUELTO_CONFIG_DIR", "/nonexistent/quelto-cli-test"},
                                      {"QUELTO_SETUP_LOG_DIR", "/nonexistent/quelto-cli-test-log"},
                                      {"QUELTO_SETUP_ADMIN_PASSWORD", secrets.adminPassword},
                                      {"QUELTO_SETUP_SMTP_PASSWORD", secrets.smtpPassword}}));
  expectNoSecretLeaks(o, secrets, {}, 0, 0);
  return o;
}

TEST(CommandLine, HelpPrintsTheUsageTextExactly) {
  // The first list spells out its type because the loop deduces the element type from it; the bare
  // braces that follow convert to that type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"--non-interactive", "--help"},
                                               {"--help", "--bogus"},
                                               {"--check", "--help"}}) {
    SCOPED_TRACE(args.front());
    Outcome o = runWith(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kExpectedUsage);
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, UnknownArgumentsExitWithStatusTwo) {
  // Each message is compared whole, with its newline. The cases show that names are case-sensitive
  // (--Help), that flags take no value (--container=1), that -n is no short form, and that --check
  // and --plan exclude each other in either order, even with another flag between them.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--Help"}, "unknown argument --Help\n"},
      {{"--bogus", "--help"}, "unknown argument --bogus\n"},
      {{"--container=1"}, "unknown argument --container=1\n"},
      {{"--container", "-n"}, "unknown argument -n\n"},
      {{"--check=1"}, "unknown argument --check=1\n"},
      {{"--Check"}, "unknown argument --Check\n"},
      {{"--plan=1"}, "unknown argument --plan=1\n"},
      {{"--check", "--plan"}, "--check and --plan cannot be combined\n"},
      {{"--plan", "--non-interactive", "--check"}, "--check and --plan cannot be combined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o = runWith(c.args);
    EXPECT_EQ(o.status, 2);
    // A refusal leaves standard output empty, so the usage text is not printed along with the
    // error.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace quelto::setup::testing
