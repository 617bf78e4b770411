#include "internal/setup/host_stages.h"

#include <string>
#include <vector>

#include "internal/setup/afterstart.h"
#include "internal/setup/apache_stage.h"
#include "internal/setup/docker.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/setup/prestart.h"
#include "internal/setup/qgis.h"
#include "internal/setup/records.h"
#include "internal/setup/startfail.h"

namespace quelto::setup {

namespace {

// A stage whose failure is only a warning still ends the run when the
// operator interrupted it, and then always as "Setup canceled" with the
// context's own error, whichever command noticed the interrupt.
base::Err canceledRun(const sys::Context& ctx, const base::Err& err) {
  if (auto ctxErr = ctx.err()) return Fail(kSetupCanceled, *ctxErr);
  if (auto labelled = asError(err); labelled && labelled->Component == kSetupCanceled) return err;
  return Fail(kSetupCanceled, err);
}

// Every secret value this run knows, for the failure report: the answers'
// and those of quelto.env as detection found it (the journal may hold what
// a service started with them logged) and as this run wrote it.
std::vector<std::string> knownSecrets(const HostStageInput& in) {
  std::vector<std::string> secrets{in.answers.AdminPassword};
  if (in.answers.SMTP) secrets.push_back(in.answers.SMTP->Password);
  if (in.answers.Google) secrets.push_back(in.answers.Google->ClientSecret);
  for (const config::EnvMap* env : {&in.state.Env, &in.written})
    for (std::string& secret : secretsFromEnv(*env))
      secrets.push_back(std::move(secret));
  return secrets;
}

struct RuntimeOutcome {
  std::string gdal;
  bool qgisStarted = false;
  bool qgisLeftRunning = false;
  std::optional<base::Err> qgisErr;
  std::optional<base::Err> syncErr;
};

base::Expected<RuntimeOutcome> containerRuntime(const sys::Context& ctx, const HostStageInput& in) {
  RuntimeOutcome outcome;
  progress(in.out, "Checking Docker...");
  QUELTO_TRY(ensureDocker(ctx, in.host, in.paths.User, in.out,
                          DockerConsent{in.NonInteractive, in.prompter, in.proxy}));
  outcome.gdal = QUELTO_TRY(ensureGDALImage(ctx, in.host, in.out, in.pins));

  if (in.answers.RasterPreview) {
    // With the start switched off the sidecar is only prepared.
    if (auto st = ensureQGIS(ctx, in.host, !in.SkipStart, in.out, in.paths, in.pins,
                             {.leftRunning = &outcome.qgisLeftRunning});
        st) {
      outcome.qgisStarted = !in.SkipStart;
    } else if (IsCanceled(st.error(), ctx)) {
      return base::fail(canceledRun(ctx, st.error()));
    } else {
      outcome.qgisErr = st.error();
    }
  }

  // The Sync runtime is independent of Raster Preview.
  if (auto st = ensureSyncRuntime(ctx, in.host, in.paths); !st) {
    if (IsCanceled(st.error(), ctx)) return base::fail(canceledRun(ctx, st.error()));
    outcome.syncErr = st.error();
  }
  return outcome;
}

}  // namespace

base::Status runHostStages(const sys::Context& ctx, const HostStageInput& in, Result& result) {
  if (!in.SkipDocker) {
    RuntimeOutcome runtime = QUELTO_TRY(containerRuntime(ctx, in));
    result.GDAL = runtime.gdal;
    result.QGISStarted = runtime.qgisStarted;
    result.QGISLeftRunning = runtime.qgisLeftRunning;
    if (runtime.qgisErr) warn(result, "{}", runtime.qgisErr->message());
    if (runtime.syncErr) warn(result, "{}", runtime.syncErr->message());
  }

  if (!in.SkipApache) {
    QUELTO_TRY(errIfCanceled(ctx));
    auto apache = QUELTO_TRY(
        configureApache(ctx, in.host, in.out, in.paths, Prepared{in.answers, in.state, in.pins}));
    result.TLSState = apache.TLSState;
    result.TLSCertificateExpires = apache.CertificateExpires;
    result.RemainingActions = apache.RemainingActions;
    result.ApacheConfigured = apache.ApacheConfigured;
    for (const std::string& w : apache.Warnings)
      warn(result, "{}", w);
  }

  if (in.SkipStart) return {};
  QUELTO_TRY(errIfCanceled(ctx));
  progress(in.out, "Validating Quelto configuration...");
  QUELTO_TRY(validatePreStart(in.host, in.paths, in.answers, in.state, in.written));

  progress(in.out, "Starting Quelto...");
  // Only a sidecar this run started is made to come back after a reboot; a
  // failure here shows in the sidecar's own checks, not in the start.
  if (in.answers.RasterPreview && result.QGISStarted) {
    (void)in.host.Run(ctx, "systemctl", {"enable", "--now", "quelto-qgis"});
    QUELTO_TRY(errIfCanceled(ctx));
  }
  QUELTO_TRY(
      startQuelto(ctx, in.host, in.ReadyTimeout, in.paths,
                  {.RestartIfActive = in.EnvChanged, .Secrets = knownSecrets(in), .out = in.out}));
  result.Started = true;

  progress(in.out, "Verifying installation...");
  auto bootstrap = QUELTO_TRY(checkBootstrapAfterStart(in.host, in.paths, in.state, in.written));
  result.BootstrapStripped = bootstrap.stripped;
  if (bootstrap.stripErr)
    warn(result, "bootstrap credentials were left in quelto.env: {}",
         bootstrap.stripErr->message());

  if (result.TLSState == "active") {
    if (auto st = verifyPublicHTTPS(ctx, in.host, PublicURL(in.answers.Hostname)); !st) {
      if (IsCanceled(st.error(), ctx)) return base::fail(canceledRun(ctx, st.error()));
      warn(result, "public HTTPS check: {}", st.error().message());
    }
  }
  return {};
}

}  // namespace quelto::setup
