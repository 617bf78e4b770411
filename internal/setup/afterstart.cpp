#include "internal/setup/afterstart.h"

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/components.h"
#include "internal/setup/detect.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/errors.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

constexpr std::string_view kBootstrapKeys[] = {"QUELTO_BOOTSTRAP_ADMIN_USERNAME",
                                               "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                                               "QUELTO_BOOTSTRAP_ADMIN_NAME"};

}  // namespace

base::Status ensureSyncRuntime(const sys::Context& ctx, Host& host, const Paths& paths) {
  const std::string script = paths.SyncInstallScript();
  // The installer is optional in the application's package.
  auto info = sys::statPath(script);
  if (!info || !info->isRegular) return {};
  CommandResult r = host.Run(ctx, "bash", {script});
  if (!r.ok())
    return base::fail(
        base::errorf("native Sync runtime install failed (Convert still works): {} ({})", *r.err,
                     truncate(r.output, 400)));
  return {};
}

base::Status stripBootstrapAfterStart(Host& host, const Paths& paths) {
  // Read again rather than taken from what this run wrote: the service user
  // owns quelto.env and the application has started since, so the file may
  // have changed, and the rewrite must keep whatever it holds now.
  auto env = config::ParseEnvFile(paths.EnvFile());
  if (!env) {
    // No file holds no password; any other failure may hide one.
    if (env.error().isNotExist()) return {};
    return base::fail(env.error());
  }
  if (base::trimmed(config::lookup(*env, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD")).empty()) return {};
  for (std::string_view key : kBootstrapKeys)
    env->erase(std::string(key));
  return writeEnvFile(paths.EnvFile(), *env, paths.User, paths.Group, host);
}

base::Expected<BootstrapCheck> checkBootstrapAfterStart(Host& host, const Paths& paths,
                                                        const State& state,
                                                        const config::EnvMap& written) {
  BootstrapCheck check;
  if (usersExist(paths.DBFile())) {
    // A password is in quelto.env only when this run wrote one (an earlier
    // run's that was never stripped is carried into what this run wrote):
    // without one there is nothing to strip, and the file is not read again.
    if (base::trimmed(config::lookup(written, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD")).empty()) {
      check.stripped = true;
      return check;
    }
    if (auto st = stripBootstrapAfterStart(host, paths); st)
      check.stripped = true;
    else
      check.stripErr = st.error();
    return check;
  }
  // Users counted before the run, or that could not be counted, may still be
  // there: a database unreadable now is no proof that none was created.
  if (state.HasUsers || state.UsersUnknown) return check;
  return base::fail(Failf(kQueltoFailedToStart, "bootstrap administrator was not created"));
}

base::Status verifyPublicHTTPS(const sys::Context& ctx, Host& host, const std::string& url) {
  std::string_view base = url;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  QUELTO_TRY(host.HTTPGet(ctx, std::string(base) + "/"));
  return {};
}

}  // namespace quelto::setup
