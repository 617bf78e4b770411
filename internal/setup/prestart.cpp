#include "internal/setup/prestart.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/appsecret/key.h"
#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/answers.h"
#include "internal/setup/components.h"
#include "internal/setup/detect.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

// The service user's checks get their own limits: they are not cut short by
// an interrupt of the run, and a hung runuser or docker cannot hold it.
constexpr std::chrono::seconds kWriteCheckLimit{8};
constexpr std::chrono::seconds kDockerCheckLimit{15};
constexpr std::chrono::seconds kReadCheckLimit{8};
constexpr std::chrono::seconds kUnitReadLimit{5};
constexpr size_t kOutputLimit = 200;
constexpr std::chrono::seconds kExecTestLimit{8};
constexpr std::chrono::seconds kExecRunLimit{15};

}  // namespace

base::Status checkExecutable(Host& host, const std::string& user, const std::string& path) {
  QUELTO_TRY(host.CanExecute(user, path));
  if (user.empty()) return {};

  CommandResult test =
      runWithTimeout(host, kExecTestLimit, "runuser", {"-u", user, "--", "test", "-x", path});
  if (!test.ok())
    return base::fail(base::errorf("user {} cannot execute {}: {} ({})", user, path, *test.err,
                                   truncate(test.output, 200)));

  // The application refuses this deployment value at once, so a run that
  // reaches that refusal proves it can be executed by the service user.
  CommandResult probe =
      runWithTimeout(host, kExecRunLimit, "runuser",
                     {"-u", user, "--", "env", "QUELTO_DEPLOYMENT=exec-check-invalid",
                      "QUELTO_LISTEN_ADDR=127.0.0.1:0", "QUELTO_DATA_DIR=/tmp", path});
  if (isExecFailure(probe.output, probe.err)) {
    std::string text = probe.output + " " + base::errString(probe.err);
    std::string line = base::firstLine(text);
    if (probe.err) return base::fail(base::Err(line, *probe.err));
    return base::fail(base::Err(line));
  }
  return {};
}

bool isExecFailure(std::string_view output, const std::optional<base::Err>& err) {
  static constexpr std::string_view kMarkers[] = {
      "permission denied", "cannot execute",          "exec format",     "no such file",
      "not found",         "code=exited, status=203", "status=203/exec",
  };
  const std::string text = base::toLower(std::string(output) + " " + base::errString(err));
  const bool namesDeployment = text.contains("quelto_deployment");
  const bool permissionDenied = text.contains("permission denied");
  if (!namesDeployment && !(permissionDenied && text.contains("config"))) {
    for (std::string_view marker : kMarkers)
      if (text.contains(marker)) return true;
  }
  if (!err) return false;
  if (err->isNotExist()) return true;
  return !namesDeployment && !output.contains("must be shared, dedicated, or onsite") &&
         (permissionDenied || text.contains("cannot execute"));
}

bool unitPassesEnvFile(std::string_view unit, const std::string& envFile) {
  const std::string want = base::cleanPath(envFile);
  bool service = false;
  std::vector<std::string> files;
  for (std::string_view raw : base::split(unit, "\n")) {
    const std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      service = line == "[Service]";
      continue;
    }
    if (!service || !line.starts_with("EnvironmentFile")) continue;
    std::string_view rest =
        base::trimSpace(line.substr(std::string_view("EnvironmentFile").size()));
    if (!rest.starts_with('=')) continue;
    std::string_view value = base::trimSpace(rest.substr(1));
    if (value.empty()) {  // an empty assignment resets the list
      files.clear();
      continue;
    }
    if (value.starts_with('-')) value.remove_prefix(1);  // optional file
    files.push_back(base::cleanPath(value));
  }
  return std::find(files.begin(), files.end(), want) != files.end();
}

base::Status checkEnvFileReadable(Host& host, const Paths& paths) {
  if (paths.User.empty() || commandExists(host, {"runuser"}).empty()) return {};
  // systemd reads a file the unit names in EnvironmentFile= itself, as root.
  if (!commandExists(host, {"systemctl"}).empty()) {
    CommandResult unit = runWithTimeout(host, kUnitReadLimit, "systemctl", {"cat", "quelto"});
    if (unit.ok() && unitPassesEnvFile(unit.output, paths.EnvFile())) return {};
  }
  const std::string envFile = paths.EnvFile();
  CommandResult r = runWithTimeout(host, kReadCheckLimit, "runuser",
                                   {"-u", paths.User, "--", "test", "-r", envFile});
  if (r.ok()) return {};
  const std::string dir = base::cleanPath(paths.ConfigDir);
  const std::string group = paths.Group.empty() ? paths.User : paths.Group;
  const std::string output = truncate(r.output, kOutputLimit);
  return base::fail(Failf(
      kQueltoConfigurationInvalid,
      "user {} cannot read {}{}; the application reads it itself, so the service user must be "
      "able to enter {} and the directories above it: give the directory the service group "
      "(chgrp {} {} && chmod 0750 {}), then run quelto-setup again",
      paths.User, envFile, output.empty() ? std::string() : " (" + output + ")", dir, group, dir,
      dir));
}

base::Status validatePreStart(Host& host, const Paths& paths, const Answers& answers,
                              const State& state, const config::EnvMap& written) {
  const std::string bin = paths.Bin.empty() ? std::string(kDefaultBin) : paths.Bin;
  if (auto st = checkExecutable(host, paths.User, bin); !st)
    return base::fail(Fail(kQueltoExecutableValidationFailed, st.error()));

  // The content the env-file stage wrote: the checks below are of what the
  // application is about to read, and an empty map fails them.
  const config::EnvMap& env = written;

  const std::string deployment = config::trimmedLookup(env, "QUELTO_DEPLOYMENT");
  if (deployment != config::kDeploymentDedicated)
    return base::fail(Failf(kQueltoConfigurationInvalid,
                            "QUELTO_DEPLOYMENT must be dedicated (got {})",
                            base::quote(deployment)));

  auto key = appsecret::ParseKey(config::lookup(env, "QUELTO_SECRET_KEY"));
  if (!key || !*key)
    return base::fail(
        Failf(kQueltoConfigurationInvalid, "QUELTO_SECRET_KEY is missing or invalid"));

  // The host name of the file as written, not the answer: a URL the operator
  // kept or set by hand must name a host the application can serve.
  if (auto host_name = NormalizeHostname(config::trimmedLookup(env, "QUELTO_PUBLIC_URL"));
      !host_name)
    return base::fail(Fail(kQueltoConfigurationInvalid,
                           base::errorf("QUELTO_PUBLIC_URL: {}", host_name.error())));

  std::string listen = config::trimmedLookup(env, "QUELTO_LISTEN_ADDR");
  if (listen.empty()) listen = paths.ListenAddr;
  if (listen.empty()) listen = kDefaultListenAddr;
  if (!loopbackListen(listen))
    return base::fail(
        Failf(kQueltoConfigurationInvalid, "Quelto must listen on 127.0.0.1, not {}", listen));

  std::string dataDir = config::trimmedLookup(env, "QUELTO_DATA_DIR");
  if (dataDir.empty()) dataDir = paths.DataDir;
  if (auto info = sys::statPath(dataDir); !info || !info->isDir)
    return base::fail(
        Failf(kQueltoConfigurationInvalid, "data directory {} is not writable", dataDir));

  const bool runuser = !paths.User.empty() && !commandExists(host, {"runuser"}).empty();
  if (runuser) {
    CommandResult r = runWithTimeout(host, kWriteCheckLimit, "runuser",
                                     {"-u", paths.User, "--", "test", "-w", dataDir});
    if (!r.ok())
      return base::fail(Failf(kQueltoConfigurationInvalid, "user {} cannot write {}: {}",
                              paths.User, dataDir, truncate(r.output, kOutputLimit)));
    QUELTO_TRY(checkEnvFileReadable(host, paths));
  }

  // Users that exist, or may exist because they could not be counted, need no
  // bootstrap administrator. The database is the one of the paths: the
  // application's own QUELTO_DATA_DIR was checked above only for writing.
  if (!state.HasUsers && !state.UsersUnknown && !usersExist(paths.DBFile())) {
    if (auto st = validateUsername(config::trimmedLookup(env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME"));
        !st)
      return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
    if (auto st = validateAdminPassword(config::lookup(env, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD"));
        !st)
      return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
  }

  if (runuser && !commandExists(host, {"docker"}).empty()) {
    CommandResult r = runWithTimeout(host, kDockerCheckLimit, "runuser",
                                     {"-u", paths.User, "--", "docker", "info"});
    if (!r.ok())
      return base::fail(
          Fail(kDockerUnavailable, base::errorf("user {} cannot use Docker: {} ({})", paths.User,
                                                *r.err, truncate(r.output, kOutputLimit))));
  }

  if (EnvFeatureState smtp = smtpEnvState(&env); !smtp.configured && smtp.incomplete)
    return base::fail(Failf(kQueltoConfigurationInvalid, "SMTP configuration is incomplete"));
  if (EnvFeatureState google = googleEnvState(&env); !google.configured && google.incomplete)
    return base::fail(
        Failf(kQueltoConfigurationInvalid, "Google Drive configuration is incomplete"));

  if (answers.RasterPreview && (config::trimmedLookup(env, "QUELTO_QGIS_SERVER_URL").empty() ||
                                config::trimmedLookup(env, "QUELTO_QGIS_DATA_DIR").empty()))
    return base::fail(Failf(kQueltoConfigurationInvalid,
                            "Raster Preview is enabled but QGIS settings are incomplete"));
  return {};
}

}  // namespace quelto::setup
