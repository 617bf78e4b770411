#include "internal/setup/setup.h"

#include <unistd.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/answers.h"
#include "internal/setup/apache.h"
#include "internal/setup/apply.h"
#include "internal/setup/collect.h"
#include "internal/setup/components.h"
#include "internal/setup/detect.h"
#include "internal/setup/errors.h"
#include "internal/setup/pins.h"
#include "internal/setup/result_file.h"
#include "internal/setup/runlock.h"
#include "internal/setup/summary.h"

namespace quelto::setup {

namespace {

void printNotices(std::ostream* out, const State& state) {
  if (state.Incomplete()) {
    progress(out, "Incomplete Quelto installation detected; resuming setup.");
    progress(out, state.SecretValid
                      ? "Existing QUELTO_SECRET_KEY will be preserved."
                      : "QUELTO_SECRET_KEY is missing or invalid; a new key will be generated.");
    if (state.GoogleIncomplete) progress(out, "Google Drive configuration is incomplete.");
    if (state.SMTPIncomplete) progress(out, "SMTP configuration is incomplete.");
  } else if (state.Complete()) {
    progress(out, "Existing Quelto installation detected.");
  }
  if (state.UsersUnknown) {
    progress(out, "Warning: the users in the database could not be counted (" +
                      base::escapeControl(state.UsersError) +
                      "); setup treats the installation as one that may have users.");
  }
}

}  // namespace

Answers mergeAnswers(const Answers& fromEnv, const Answers& preset, const State& state,
                     const Environment& env) {
  Answers r = fromEnv;
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  take(r.Hostname, preset.Hostname);
  take(r.AdminUsername, preset.AdminUsername);
  take(r.AdminPassword, preset.AdminPassword);
  take(r.AdminName, preset.AdminName);
  take(r.TLS, preset.TLS);
  take(r.TLSEmail, preset.TLSEmail);
  take(r.TLSCert, preset.TLSCert);
  take(r.TLSKey, preset.TLSKey);
  take(r.Deployment, preset.Deployment);
  if (preset.SMTP) {
    r.SMTP = preset.SMTP;
    r.OverwriteSMTP = preset.OverwriteSMTP;
  }
  if (preset.Google) {
    r.Google = preset.Google;
    r.OverwriteGoogle = preset.OverwriteGoogle;
  }
  if (preset.Container) r.Container = true;

  if (r.Hostname.empty()) r.Hostname = state.Hostname;

  // An unset QUELTO_SETUP_RASTER_PREVIEW keeps what the existing env file
  // says; set to anything, the environment's reading wins.
  const bool rasterVarPresent = env.has("QUELTO_SETUP_RASTER_PREVIEW");
  if (state.EnvFound && !rasterVarPresent && preset.Hostname.empty())
    r.RasterPreview = state.RasterProcessing;
  if (preset.RasterPreview || rasterVarPresent) {
    r.RasterPreview = fromEnv.RasterPreview;
    if (!preset.Hostname.empty()) r.RasterPreview = preset.RasterPreview;
  }

  // An interrupted first installation resumes with the bootstrap
  // administrator it had already written.
  if (state.Incomplete() && !state.HasUsers && !state.Env.empty()) {
    if (r.AdminUsername.empty())
      r.AdminUsername = base::trimmed(config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME"));
    if (r.AdminPassword.empty())
      r.AdminPassword = config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
    if (r.AdminName.empty())
      r.AdminName = base::trimmed(config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_NAME"));
  }
  return r;
}

base::Status preflight(const Options& opts, const Answers& answers) {
  std::shared_ptr<Host> host = opts.host();
  const Paths& paths = opts.Paths;
  if (!paths.User.empty() && !host->UserExists(paths.User))
    return base::fail(
        Fail(kRequiredDirectories,
             base::errorf("user {} not found; run deploy/install.sh first", paths.User)));
  if (!opts.SkipApache) {
    if (commandExists(*host, {"apache2ctl", "apachectl"}).empty() &&
        commandExists(*host, {"a2ensite"}).empty())
      return base::fail(Fail(kApacheNotInstalled, base::Err("apache2 is not installed")));
    if (paths.ApacheTemplates.empty())
      return base::fail(
          Fail(kApacheConfigurationInvalid, base::Err("Apache templates directory is not set")));
    if (auto templates = loadApacheTemplates(paths.ApacheTemplates); !templates)
      return base::fail(Fail(kApacheConfigurationInvalid, templates.error()));
  }
  if (answers.TLS == kTLSExisting) {
    if (auto st = mustRegularFile(answers.TLSCert, "TLS certificate"); !st)
      return base::fail(Fail(kTLSProvisioningFailed, st.error()));
    if (auto st = mustRegularFile(answers.TLSKey, "TLS private key"); !st)
      return base::fail(Fail(kTLSProvisioningFailed, st.error()));
  }
  return {};
}

base::Expected<Prepared> Prepare(Prompter* prompter, Options opts) {
  opts.enableContainerMode();
  if (!opts.SkipRootCheck && ::geteuid() != 0)
    return base::fail(base::Err("quelto-setup must run as root (sudo quelto-setup)"));
  if (opts.Paths.ConfigDir.empty()) opts.Paths = DefaultPaths(opts.Env);
  // The proxy reaches what the host stages start; container mode starts
  // nothing that uses it.
  ProxySettings proxy;
  if (!opts.Container) proxy = QUELTO_TRY(proxyFromEnv(opts.Env));
  std::ostream* out = opts.out();
  std::shared_ptr<Host> host = opts.host();

  // One run at a time: the lock is held, through the prepared record, until
  // the run ends; a second run stops here, before it reads (the runtime
  // manifest may be in the configuration directory) or writes anything.
  auto lock = QUELTO_TRY(acquireRunLock(opts.Paths));

  std::vector<std::string> pinFiles =
      opts.PinFiles.empty() ? defaultPinFiles(opts.Paths) : opts.PinFiles;
  auto pins = QUELTO_TRY(LoadPins(pinFiles));
  QUELTO_TRY(checkKeptEnvCopy(opts.Paths));

  State state = Detect(host.get(), opts.Paths);
  printNotices(out, state);

  Answers answers = opts.Preset;
  if (opts.Container) {
    answers.Container = true;
    if (answers.TLS.empty()) answers.TLS = std::string(kTLSExternal);
  }
  if (opts.NonInteractive) {
    answers = mergeAnswers(AnswersFromEnv(opts.Env), answers, state, opts.Env);
    if (answers.TLS.empty()) answers.TLS = std::string(kTLSLetsEncrypt);
  } else {
    std::unique_ptr<IOPrompter> own;
    if (prompter == nullptr) prompter = opts.Prompter.get();
    if (prompter == nullptr) {
      own = NewIOPrompter(STDIN_FILENO, out);
      prompter = own.get();
    }
    // The dialogue asks for no ACME server of the operator's own: in either
    // mode the directory URL and its CA bundle come from the environment.
    const Answers fromEnv = AnswersFromEnv(opts.Env);
    if (answers.ACMEServer.empty()) answers.ACMEServer = fromEnv.ACMEServer;
    if (answers.ACMECABundle.empty()) answers.ACMECABundle = fromEnv.ACMECABundle;
    auto collected = Collect(prompter, state, answers);
    if (!collected) return base::fail(redactErr(collected.error(), answers));
    answers = *collected;
  }
  if (auto st = ValidateAnswers(answers, state); !st)
    return base::fail(redactErr(st.error(), answers));
  // The answers were validated (their host name made canonical) just above,
  // the pins when they were loaded.
  if (auto st = preflight(opts, answers); !st) return base::fail(redactErr(st.error(), answers));
  return Prepared{answers, state, pins, lock, proxy};
}

base::Expected<CheckReport> Check(Options opts) {
  opts.enableContainerMode();
  if (!opts.SkipRootCheck && ::geteuid() != 0)
    return base::fail(base::Err("quelto-setup must run as root (sudo quelto-setup)"));
  if (opts.Paths.ConfigDir.empty()) opts.Paths = DefaultPaths(opts.Env);
  std::shared_ptr<Host> host = opts.host();
  // No run lock: a check reads only, and must answer while a run is going on.
  CheckInput in{.Paths = opts.Paths, .Container = opts.Container, .OnSecrets = opts.OnSecrets};
  if (!opts.Container) {
    in.Pins = LoadPins(opts.PinFiles.empty() ? defaultPinFiles(opts.Paths) : opts.PinFiles);
    in.Proxy = proxyFromEnv(opts.Env);
  }
  CheckReport report = runChecks(sys::Context::background(), *host, in);
  writeCheckReport(opts.out(), report);
  QUELTO_TRY(writeCheckFileFromEnv(opts.Env, report));
  return report;
}

base::Status Finish(const sys::Context& ctx, Options opts, const Prepared& prepared) {
  if (opts.Out == nullptr) opts.Out = opts.out();
  Result result;
  // What apt or Docker print may name the proxy with its password.
  const std::vector<std::string> proxySecrets = prepared.Proxy.secrets();
  if (auto st = Apply(ctx, opts, prepared, result); !st)
    return base::fail(redactErr(st.error(), prepared.Answers, proxySecrets));
  // An interrupt during the last stage ends the run as interrupted, not with
  // the summary of a finished one.
  if (auto st = errIfCanceled(ctx); !st)
    return base::fail(redactErr(st.error(), prepared.Answers, proxySecrets));
  WriteSummary(opts.Out, result);
  // The installation is done either way; a caller that asked for the file
  // and does not get it must still learn so from the exit status.
  return writeResultFileFromEnv(opts.Env, result);
}

}  // namespace quelto::setup
