#include "internal/setup/cli.h"

#include <unistd.h>

#include <iostream>

#include "internal/base/text.h"
#include "internal/config/envfile.h"
#include "internal/setup/collect.h"
#include "internal/setup/errors.h"
#include "internal/setup/plan.h"
#include "internal/setup/runlog.h"
#include "internal/setup/setup.h"
#include "internal/setup/signal.h"

namespace quelto::setup {

const std::string_view kUsage =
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

base::Expected<ParsedArgs> parseArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--non-interactive") {
      parsed.options.NonInteractive = true;
    } else if (arg == "--container") {
      parsed.options.Container = true;
    } else if (arg == "--check") {
      parsed.options.Check = true;
    } else if (arg == "--plan") {
      parsed.options.Plan = true;
    } else {
      return base::fail(base::Err("unknown argument " + arg));
    }
  }
  return parsed;
}

int run(const std::vector<std::string>& args, const Environment& env) {
  auto parsed = parseArgs(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << '\n';
    return 2;
  }
  if (parsed->help) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  Options opts = std::move(parsed->options);
  opts.Env = env;
  opts.Paths = DefaultPaths(env);
  opts.Out = &std::cout;
  opts.ErrOut = &std::cerr;
  if (ContainerModeFromEnv(env)) opts.Container = true;
  if (opts.Check && opts.Plan) {
    std::cerr << "--check and --plan cannot be combined\n";
    return 2;
  }
  // Every run from here on has its log: opts.Out copies into it, opts.Host
  // logs each command.
  RunLogSession log(opts, args, std::cerr);
  auto failed = [&](const base::Err& err) {
    return log.fail(base::escapeControl(err.message(), true));
  };
  // The check asks nothing: standard input is never read.
  if (opts.Check) {
    // Its reasons may quote what commands print about quelto.env.
    if (auto found = config::ParseEnvFile(opts.Paths.EnvFile()); found)
      log.addSecrets(secretsFromEnv(*found));
    auto report = Check(opts);
    if (!report) return failed(report.error());
    return log.exit(report->failed() ? 1 : 0);
  }
  // One prompter reads standard input for the whole process: it reads ahead
  // into its buffer, so the dialogue's answers and a later question (the
  // Docker installation) must come from the same one. It talks to standard
  // output itself: the dialogue is not logged.
  opts.Prompter = NewIOPrompter(STDIN_FILENO, &std::cout);

  if (opts.Plan) {
    // The plan prints its own text redacted; what commands print about
    // quelto.env is hidden in the log too.
    if (auto found = config::ParseEnvFile(opts.Paths.EnvFile()); found)
      log.addSecrets(secretsFromEnv(*found));
    auto plan = Plan(nullptr, opts);
    if (!plan) return failed(plan.error());
    return log.exit(plan->changes() ? kPlanChangesStatus : 0);
  }

  auto prepared = Prepare(nullptr, opts);
  if (!prepared) return failed(prepared.error());
  log.addSecrets(answerSecrets(prepared->Answers));
  log.addSecrets(secretsFromEnv(prepared->State.Env));
  // Only the apply phase is cancelled by SIGINT and SIGTERM; while Prepare
  // may be asking questions an interrupt ends the process as usual.
  auto watch = NewApplyContext();
  if (!watch) return failed(watch.error());
  auto [ctx, stop] = *watch;
  auto finished = Finish(ctx, opts, *prepared);
  stop();
  if (!finished) return failed(finished.error());
  return log.exit(0);
}

}  // namespace quelto::setup
