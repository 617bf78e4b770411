#include "internal/setup/settings.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/setup/answers.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/secret.h"

namespace quelto::setup {
namespace {

// Tunables the operator may change; a run only fills the gaps.
constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"QUELTO_DOCKER", "docker"},
    {"QUELTO_GDAL_PULL", "true"},
    {"QUELTO_GDAL_TIMEOUT", "120s"},
    {"QUELTO_CONTAINER_MEMORY", "2g"},
    {"QUELTO_CONTAINER_CPUS", "2"},
    {"QUELTO_CONTAINER_PIDS", "128"},
    {"QUELTO_MAX_UPLOAD_MB", "256"},
    {"QUELTO_MAX_ZIP_FILES", "256"},
    {"QUELTO_MAX_UNCOMPRESSED_MB", "1024"},
    {"QUELTO_JOB_TTL", "60m"},
    {"QUELTO_LOG_LEVEL", "info"},
    {"QUELTO_QFIELDCLOUD_CLI", "/opt/quelto/runtime/qfield/.venv/bin/qfieldcloud-cli"},
    {"QUELTO_GEODIFF_BIN", "/usr/local/bin/geodiff"},
    {"QUELTO_MERGIN_PYTHON", "/opt/quelto/runtime/mergin/.venv/bin/python3"},
    {"QUELTO_MERGIN_DBSYNC", "/opt/quelto/runtime/mergin/db-sync-2.1.1/dbsync_daemon.py"},
};

bool blank(std::string_view s) {
  return base::trimSpace(s).empty();
}

std::string orDefault(const std::string& value, std::string_view def) {
  return blank(value) ? std::string(def) : value;
}

void applySMTP(config::EnvMap& env, const Answers& answers, const State& state) {
  const SMTPConfig* smtp = answers.SMTP.get();
  if (smtp && smtp->Configured() && (!state.SMTPConfigured || answers.OverwriteSMTP)) {
    setEnvValue(env, "QUELTO_SMTP_HOST", smtp->Host);
    setEnvValue(env, "QUELTO_SMTP_PORT", std::to_string(smtp->Port));
    // A login left blank keeps the one already in the file.
    setEnvValue(env, "QUELTO_SMTP_USERNAME", smtp->Username);
    setEnvValue(env, "QUELTO_SMTP_PASSWORD", smtp->Password);
    setEnvValue(env, "QUELTO_SMTP_TLS", orDefault(smtp->TLSMode, "starttls"));
    setEnvValue(env, "QUELTO_SMTP_FROM", smtp->From);
    setEnvValue(env, "QUELTO_SMTP_FROM_NAME", orDefault(smtp->FromName, "Quelto"));
    return;
  }
  // Half a configuration is worse than none: the application would try it.
  if (!smtpEnvState(&env).configured) {
    dropKeys(env, {"QUELTO_SMTP_HOST", "QUELTO_SMTP_PORT", "QUELTO_SMTP_USERNAME",
                   "QUELTO_SMTP_PASSWORD", "QUELTO_SMTP_TLS", "QUELTO_SMTP_FROM",
                   "QUELTO_SMTP_FROM_NAME"});
  }
}

void applyGoogle(config::EnvMap& env, const Answers& answers, const State& state) {
  const GoogleConfig* google = answers.Google.get();
  if (google && google->Configured() && (!state.GoogleConfigured || answers.OverwriteGoogle)) {
    setEnvValue(env, "QUELTO_GOOGLE_CLIENT_ID", google->ClientID);
    setEnvValue(env, "QUELTO_GOOGLE_CLIENT_SECRET", google->ClientSecret);
    return;
  }
  if (!googleEnvState(&env).configured)
    dropKeys(env, {"QUELTO_GOOGLE_CLIENT_ID", "QUELTO_GOOGLE_CLIENT_SECRET"});
}

void applyBootstrap(config::EnvMap& env, const Answers& answers, const State& state) {
  // The application only reads the bootstrap keys into an empty user table;
  // once users exist the password has no business in the file.
  if (state.HasUsers) {
    stripBootstrapKeys(env);
    return;
  }
  std::string username = base::trimmed(answers.AdminUsername);
  if (username.empty()) return;  // an interrupted run's keys stay
  setEnvValue(env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME", username);
  setEnvValue(env, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD", answers.AdminPassword);
  setEnvValue(env, "QUELTO_BOOTSTRAP_ADMIN_NAME",
              orDefault(base::trimmed(answers.AdminName), "Administrator"));
}

}  // namespace

void scrubEmptyValues(config::EnvMap& env) {
  erase_if(env, [](const auto& kv) { return blank(kv.second); });
}

void setEnvValue(config::EnvMap& env, std::string_view key, std::string_view value) {
  if (blank(value)) return;
  env.insert_or_assign(key, value);
}

void setIfMissing(config::EnvMap& env, std::string_view key, std::string_view value) {
  env.try_emplace(key, value);
}

void dropKeys(config::EnvMap& env, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    env.erase(key);
}

void stripBootstrapKeys(config::EnvMap& env) {
  dropKeys(env, {"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                 "QUELTO_BOOTSTRAP_ADMIN_NAME"});
}

base::Expected<MergedEnv> mergeEnv(bool container, const Paths& paths, const Answers& answers,
                                   const State& state, const Pins& pins,
                                   const Environment& processEnv) {
  // The file as detection read it. One that exists but does not parse stops
  // the merge: starting from an empty map would overwrite every setting the
  // operator made.
  if (state.EnvError) return base::fail(Fail(kQueltoConfigurationInvalid, *state.EnvError));
  config::EnvMap env = state.EnvFound ? state.Env : config::EnvMap{};
  scrubEmptyValues(env);

  auto secret = QUELTO_TRY(resolveSecret(env, paths.SecretFile(), state));

  setEnvValue(env, "QUELTO_DEPLOYMENT",
              answers.Deployment == config::kDeploymentOnsite ? config::kDeploymentOnsite
                                                              : config::kDeploymentDedicated);
  setEnvValue(env, "QUELTO_LISTEN_ADDR",
              paths.ListenAddr.empty() ? std::string_view(kDefaultListenAddr)
                                       : std::string_view(paths.ListenAddr));
  setEnvValue(env, "QUELTO_DATA_DIR", paths.DataDir);
  setEnvValue(env, "QUELTO_PUBLIC_URL", answers.PublicURL());
  setEnvValue(env, "QUELTO_COOKIE_SECURE", "true");
  setEnvValue(env, "QUELTO_SECRET_KEY", secret.key);
  setEnvValue(env, "GDAL_IMAGE", pins.GDALImage);

  for (const auto& [key, value] : kDefaults)
    setIfMissing(env, key, value);

  if (answers.RasterPreview) {
    setEnvValue(env, "QUELTO_RASTER_PROCESSING_ENABLED", "true");
    setEnvValue(env, "QUELTO_QGIS_SERVER_URL",
                container ? kContainerQGISServerURL : kHostQGISServerURL);
    setEnvValue(env, "QUELTO_QGIS_DATA_DIR", "/data");
    setEnvValue(env, "QUELTO_QGIS_CONTAINER", pins.QGISContainer);
  } else {
    // The sidecar settings of an earlier run stay for when it is turned on again.
    setEnvValue(env, "QUELTO_RASTER_PROCESSING_ENABLED", "false");
  }

  if (container)
    setEnvValue(env, "QUELTO_HOST_DATA_DIR",
                base::trimSpace(processEnv.value("QUELTO_HOST_DATA_DIR")));

  applySMTP(env, answers, state);
  applyGoogle(env, answers, state);
  applyBootstrap(env, answers, state);

  // The Stripe keys never stay in a dedicated installation's file.
  dropKeys(env, {"QUELTO_STRIPE_SECRET_KEY", "QUELTO_STRIPE_WEBHOOK_SECRET",
                 "QUELTO_STRIPE_PRICE_STANDARD_MONTHLY", "QUELTO_STRIPE_PRICE_STANDARD_ANNUAL"});

  return MergedEnv{std::move(env), secret.generated};
}

}  // namespace quelto::setup
