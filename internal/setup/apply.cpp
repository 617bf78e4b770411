#include "internal/setup/apply.h"

#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/config/envfile.h"
#include "internal/setup/answers.h"
#include "internal/setup/components.h"
#include "internal/setup/envfile.h"
#include "internal/setup/errors.h"
#include "internal/setup/host_stages.h"
#include "internal/setup/hostname.h"
#include "internal/setup/settings.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"
#include "internal/sys/owned.h"

namespace quelto::setup {

namespace {

constexpr mode_t kDirMode = 0750;
// Below the data directory, in order after it.
constexpr std::string_view kRuntimeSubdirs[] = {"jobs", "sync"};

base::Err requiredDirs(base::Err cause) {
  return Fail(kRequiredDirectories, std::move(cause));
}

// The service user owns the data directory, so everything below it is opened
// without following links it may have planted; ownership changes then go to
// the opened inode.
base::Expected<sys::OwnedPath> openDataDir(const std::string& dir, const sys::OwnedPath* parent,
                                           const std::string& name) {
  auto opened = openOwned(parent, name, dir);
  if (!opened) return base::fail(requiredDirs(opened.error()));
  if (!*opened) return base::fail(requiredDirs(base::Err::fromErrno("open " + dir, ENOENT)));
  if (!(*opened)->info().isDir)
    return base::fail(requiredDirs(base::Err::fromErrno("mkdir " + dir, ENOTDIR)));
  return std::move(**opened);
}

base::Status chownOwned(Host& host, const sys::OwnedPath& target, const Paths& paths) {
  if (auto st = host.Chown(target.procPath(), paths.User, paths.Group); !st)
    return base::fail(requiredDirs(sys::nameFdPath(st.error(), target.fd(), target.path())));
  return {};
}

base::Expected<sys::OwnedPath> ensureDataDirs(Host& host, const Paths& paths) {
  if (!paths.User.empty() && !host.UserExists(paths.User))
    return base::fail(
        requiredDirs(base::errorf("user {} not found; run deploy/install.sh first", paths.User)));

  if (auto st = sys::mkdirAll(paths.ConfigDir, kDirMode); !st)
    return base::fail(requiredDirs(st.error()));
  (void)sys::chmodPath(paths.ConfigDir, kDirMode);

  // The data directory itself is created by path: root placed its parents,
  // and a link root made to another disk is followed.
  if (auto st = sys::mkdirAll(paths.DataDir, kDirMode); !st)
    return base::fail(requiredDirs(st.error()));
  sys::OwnedPath data = QUELTO_TRY(openDataDir(paths.DataDir, nullptr, paths.DataDir));
  (void)data.chmod(kDirMode);
  QUELTO_TRY(chownOwned(host, data, paths));

  for (std::string_view subdir : kRuntimeSubdirs) {
    const std::string name(subdir);
    const std::string dir = base::joinPath({paths.DataDir, name});
    if (auto st = sys::mkdirIn(data, name, dir, kDirMode); !st)
      return base::fail(requiredDirs(st.error()));
    sys::OwnedPath sub = QUELTO_TRY(openDataDir(dir, &data, name));
    (void)sub.chmod(kDirMode);
    QUELTO_TRY(chownOwned(host, sub, paths));
  }
  return data;
}

std::string trimmedLookup(const config::EnvMap& env, std::string_view key) {
  return base::trimmed(config::lookup(env, key));
}

}  // namespace

std::vector<std::string> runtimeDataDirs(const Paths& paths) {
  std::vector<std::string> dirs{paths.DataDir};
  for (std::string_view subdir : kRuntimeSubdirs)
    dirs.push_back(base::joinPath({paths.DataDir, subdir}));
  return dirs;
}

std::vector<ownedRuntimeFile> runtimeOwnedFiles(const Paths& paths) {
  return {{paths.SecretFile(), 0600}, {paths.DBFile(), 0640}};
}

base::Status ensureDirs(Host& host, const Paths& paths) {
  QUELTO_TRY(ensureDataDirs(host, paths));
  return {};
}

base::Status ensureRuntimeDataOwnership(Host& host, const Paths& paths) {
  sys::OwnedPath data = QUELTO_TRY(ensureDataDirs(host, paths));
  for (const ownedRuntimeFile& file : runtimeOwnedFiles(paths)) {
    const std::string name = file.path.substr(file.path.find_last_of('/') + 1);
    auto opened = sys::openOwned(&data, name, file.path);
    if (!opened) return base::fail(requiredDirs(opened.error()));
    if (!*opened || !(*opened)->info().isRegular) continue;  // a first run has no database
    // Another name for the same inode may be a root-only file the service
    // user linked here: its owner and mode are not ours to change.
    if (struct stat st{}; ::fstat((*opened)->fd(), &st) == 0 && st.st_nlink > 1)
      return base::fail(requiredDirs(base::errorf(
          "{} has {} hard links; refusing to change its owner or mode", file.path, st.st_nlink)));
    if (auto st = (*opened)->chmod(file.mode); !st)
      return base::fail(requiredDirs(base::errorf("chmod {}: {}", file.path, st.error())));
    QUELTO_TRY(chownOwned(host, **opened, paths));
  }
  return {};
}

base::Status Apply(const sys::Context& ctx, Options opts, const Prepared& prepared,
                   Result& result) {
  QUELTO_TRY(errIfCanceled(ctx));
  opts.enableContainerMode();
  std::shared_ptr<Host> host = opts.host();
  Paths paths = opts.Paths;
  Answers answers = prepared.Answers;
  const State& state = prepared.State;

  result = Result{};
  result.Existing = state.Complete();
  result.RasterPreview = answers.RasterPreview;
  result.Container = opts.Container;

  if (opts.Container) {
    answers.Container = true;
    answers.TLS = std::string(kTLSExternal);
    if (paths.ListenAddr.empty() || paths.ListenAddr == kDefaultListenAddr)
      paths.ListenAddr = "0.0.0.0:8080";
    result.TLSState = "external";
  }

  auto host_name = NormalizeHostname(answers.Hostname);
  if (!host_name) return base::fail(Fail(kHostnameInvalid, host_name.error()));
  answers.Hostname = *host_name;
  result.URL = PublicURL(answers.Hostname);
  result.AdminUsername = base::trimmed(answers.AdminUsername);
  if (result.AdminUsername.empty())
    result.AdminUsername = trimmedLookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME");

  QUELTO_TRY(ValidateAnswers(answers, state));
  QUELTO_TRY(prepared.Pins.Validate());
  QUELTO_TRY(errIfCanceled(ctx));
  QUELTO_TRY(ensureRuntimeDataOwnership(*host, paths));
  QUELTO_TRY(errIfCanceled(ctx));

  auto merged =
      QUELTO_TRY(mergeEnv(opts.Container, paths, answers, state, prepared.Pins, opts.Env));
  result.SecretGenerated = merged.generated;
  // The service reads quelto.env only when it starts.
  const bool envChanged = !state.EnvFound || renderEnvFile(state.Env) != renderEnvFile(merged.env);
  QUELTO_TRY(errIfCanceled(ctx));
  if (auto st = writeEnvFile(paths.EnvFile(), merged.env, paths.User, paths.Group, *host); !st)
    return base::fail(requiredDirs(base::errorf("write {}: {}", paths.EnvFile(), st.error())));
  QUELTO_TRY(errIfCanceled(ctx));

  QUELTO_TRY(runHostStages(ctx,
                           {.paths = paths,
                            .answers = answers,
                            .state = state,
                            .pins = prepared.Pins,
                            .host = *host,
                            .out = opts.out(),
                            .SkipDocker = opts.SkipDocker,
                            .SkipApache = opts.SkipApache,
                            .SkipStart = opts.SkipStart,
                            .NonInteractive = opts.NonInteractive,
                            .prompter = opts.Prompter.get(),
                            .ReadyTimeout = opts.readyTimeout(),
                            .EnvChanged = envChanged},
                           result));

  auto written = config::ParseEnvFile(paths.EnvFile());
  const config::EnvMap env = written ? *written : config::EnvMap{};
  result.SMTPConfigured = !trimmedLookup(env, "QUELTO_SMTP_HOST").empty() &&
                          !trimmedLookup(env, "QUELTO_SMTP_FROM").empty();
  result.GoogleConfigured = !trimmedLookup(env, "QUELTO_GOOGLE_CLIENT_ID").empty() &&
                            !trimmedLookup(env, "QUELTO_GOOGLE_CLIENT_SECRET").empty();
  if (result.GDAL.empty()) result.GDAL = prepared.Pins.GDALVersion;
  return {};
}

}  // namespace quelto::setup
