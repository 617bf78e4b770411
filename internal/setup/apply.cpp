#include "internal/setup/apply.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/answers.h"
#include "internal/setup/components.h"
#include "internal/setup/env_writer.h"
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
// A directory above the configuration directory that the run has to create:
// the service user must be able to pass through it to reach quelto.env.
constexpr mode_t kParentDirMode = 0755;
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

// "chown PATH: reason", whatever part of the change failed (the lookup of
// the user or group included).
base::Status chownOwned(Host& host, const sys::OwnedPath& target, const std::string& user,
                        const std::string& group) {
  auto st = host.Chown(target.procPath(), user, group);
  if (st) return {};
  base::Err err = sys::nameFdPath(st.error(), target.fd(), target.path());
  if (!err.message().starts_with("chown " + target.path() + ":"))
    err = base::errorf("chown {}: {}", target.path(), err);
  return base::fail(requiredDirs(std::move(err)));
}

base::Status chmodOwned(const sys::OwnedPath& target, mode_t mode) {
  if (auto st = target.chmod(mode); !st) return base::fail(requiredDirs(st.error()));
  return {};
}

struct OpenedDirs {
  sys::OwnedPath config;
  sys::OwnedPath data;
};

// The configuration directory, opened from "/" one component at a time: in
// the container layout it lies below the data directory, where the service
// user may swap any name for a link; its mode changes on the opened inode.
// When this run creates it, it gets the service group, so the application
// can read quelto.env; an existing one keeps its owner.
base::Expected<sys::OwnedPath> ensureConfigDir(Host& host, const Paths& paths) {
  bool created = false;
  auto config =
      sys::openOwnedDir(paths.ConfigDir, sys::OwnedDirCreate{kDirMode, kParentDirMode}, &created);
  if (!config) return base::fail(requiredDirs(config.error()));
  if (created && !paths.User.empty())
    QUELTO_TRY(chownOwned(host, *config, "root", paths.Group.empty() ? paths.User : paths.Group));
  QUELTO_TRY(chmodOwned(*config, kDirMode));
  return std::move(*config);
}

base::Expected<OpenedDirs> ensureDataDirs(Host& host, const Paths& paths) {
  if (!paths.User.empty() && !host.UserExists(paths.User))
    return base::fail(
        requiredDirs(base::errorf("user {} not found; run deploy/install.sh first", paths.User)));

  sys::OwnedPath config = QUELTO_TRY(ensureConfigDir(host, paths));

  // The data directory itself is created by path: root placed its parents,
  // and a link root made to another disk is followed.
  if (auto st = sys::mkdirAll(paths.DataDir, kDirMode); !st)
    return base::fail(requiredDirs(st.error()));
  sys::OwnedPath data = QUELTO_TRY(openDataDir(paths.DataDir, nullptr, paths.DataDir));
  QUELTO_TRY(chmodOwned(data, kDirMode));
  QUELTO_TRY(chownOwned(host, data, paths.User, paths.Group));

  for (std::string_view subdir : kRuntimeSubdirs) {
    const std::string name(subdir);
    const std::string dir = base::joinPath({paths.DataDir, name});
    if (auto st = sys::mkdirIn(data, name, dir, kDirMode); !st)
      return base::fail(requiredDirs(st.error()));
    sys::OwnedPath sub = QUELTO_TRY(openDataDir(dir, &data, name));
    QUELTO_TRY(chmodOwned(sub, kDirMode));
    QUELTO_TRY(chownOwned(host, sub, paths.User, paths.Group));
  }
  return OpenedDirs{std::move(config), std::move(data)};
}

// ensureRuntimeDataOwnership, keeping the opened configuration directory.
base::Expected<sys::OwnedPath> ownRuntimeData(Host& host, const Paths& paths) {
  OpenedDirs dirs = QUELTO_TRY(ensureDataDirs(host, paths));
  for (const ownedRuntimeFile& file : runtimeOwnedFiles(paths)) {
    const std::string name = file.path.substr(file.path.find_last_of('/') + 1);
    auto opened = sys::openOwned(&dirs.data, name, file.path);
    if (!opened) return base::fail(requiredDirs(opened.error()));
    if (!*opened || !(*opened)->info().isRegular) continue;  // a first run has no database
    // Another name for the same inode may be a root-only file the service
    // user linked here: its owner and mode are not ours to change.
    struct stat info {};
    if (::fstat((*opened)->fd(), &info) != 0)
      return base::fail(requiredDirs(base::Err::fromErrno("stat " + file.path, errno)));
    if (info.st_nlink > 1)
      return base::fail(requiredDirs(base::errorf(
          "{} has {} hard links; refusing to change its owner or mode", file.path, info.st_nlink)));
    QUELTO_TRY(chmodOwned(**opened, file.mode));
    QUELTO_TRY(chownOwned(host, **opened, paths.User, paths.Group));
  }
  return std::move(dirs.config);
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

void adjustRunInputs(bool container, Paths& paths, Answers& answers) {
  if (!container) return;
  answers.Container = true;
  answers.TLS = std::string(kTLSExternal);
  if (paths.ListenAddr.empty() || paths.ListenAddr == kDefaultListenAddr)
    paths.ListenAddr = "0.0.0.0:8080";
}

base::Status ensureDirs(Host& host, const Paths& paths) {
  QUELTO_TRY(ensureDataDirs(host, paths));
  return {};
}

base::Status ensureRuntimeDataOwnership(Host& host, const Paths& paths) {
  QUELTO_TRY(ownRuntimeData(host, paths));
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

  if (opts.Container) result.TLSState = "external";
  adjustRunInputs(opts.Container, paths, answers);
  result.URL = PublicURL(answers.Hostname);
  result.AdminUsername = base::trimmed(answers.AdminUsername);
  if (result.AdminUsername.empty())
    result.AdminUsername = config::trimmedLookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME");

  QUELTO_TRY(errIfCanceled(ctx));
  const sys::OwnedPath config = QUELTO_TRY(ownRuntimeData(*host, paths));
  QUELTO_TRY(errIfCanceled(ctx));

  // The settings are read and written in the directory opened above, never
  // by its name again: in the container layout the service user may have put
  // a link there since. Messages name the directory as the operator knows it.
  Paths pinned = paths;
  pinned.ConfigDir = config.procPath();
  const std::string configName = base::cleanPath(paths.ConfigDir);
  auto named = [&](const base::Err& err) {
    return rewriteMessages(
        err, [&](std::string_view text) { return unpinned(text, pinned.ConfigDir, configName); });
  };
  auto mergedOr = mergeEnv(opts.Container, pinned, answers, state, prepared.Pins, opts.Env);
  if (!mergedOr) return base::fail(named(mergedOr.error()));
  const MergedEnv& merged = *mergedOr;
  // The key this run may have generated is known from here on.
  if (opts.OnSecrets) opts.OnSecrets(secretsFromEnv(merged.env));
  result.SecretGenerated = merged.generated;
  // The service reads quelto.env only when it starts.
  const bool envChanged = !state.EnvFound || renderEnvFile(state.Env) != renderEnvFile(merged.env);
  QUELTO_TRY(errIfCanceled(ctx));
  if (auto st = writeEnvFile(pinned.EnvFile(), merged.env, paths.User, paths.Group, *host); !st)
    return base::fail(
        requiredDirs(base::errorf("write {}: {}", paths.EnvFile(), named(st.error()))));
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
                            .EnvChanged = envChanged,
                            .written = merged.env,
                            .proxy = prepared.Proxy},
                           result));

  // What this run wrote; the bootstrap strip after the start removes only
  // the administrator's keys.
  const config::EnvMap& env = merged.env;
  result.SMTPConfigured = !config::trimmedLookup(env, "QUELTO_SMTP_HOST").empty() &&
                          !config::trimmedLookup(env, "QUELTO_SMTP_FROM").empty();
  result.GoogleConfigured = !config::trimmedLookup(env, "QUELTO_GOOGLE_CLIENT_ID").empty() &&
                            !config::trimmedLookup(env, "QUELTO_GOOGLE_CLIENT_SECRET").empty();
  if (result.GDAL.empty()) result.GDAL = prepared.Pins.GDALVersion;

  // Warnings quote what commands printed (a sidecar script that echoes its
  // environment, an installer's trace): none of the run's secrets may reach
  // the summary or the result file through them.
  std::vector<std::string> secrets = answerSecrets(answers);
  for (std::string& secret : prepared.Proxy.secrets())
    secrets.push_back(std::move(secret));
  for (const config::EnvMap* source : {&merged.env, &state.Env})
    for (std::string& secret : secretsFromEnv(*source))
      secrets.push_back(std::move(secret));
  for (std::string& warning : result.Warnings)
    warning = Redact(warning, secrets);
  return {};
}

}  // namespace quelto::setup
