/*
 * Works out what a run would change and prints it. Plan obtains the state and answers through
 * Prepare, planRun merges them and compares the result with the current quelto.env, and the
 * Docker, Apache and service stages then add their entries to one RunPlan. A stage is left out
 * when its Skip flag is set. Secrets are collected in plan.Secrets before the stages question the
 * host, and writePlan redacts the finished text with them. The entries also make up the number of
 * changes reported at the end.
 */
#include "internal/setup/plan.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <sstream>

#include "internal/base/diff.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/answers.h"
#include "internal/setup/apache.h"
#include "internal/setup/apply.h"
#include "internal/setup/docker.h"
#include "internal/setup/env_writer.h"
#include "internal/setup/errors.h"
#include "internal/setup/proxy.h"
#include "internal/setup/records.h"
#include "internal/setup/settings.h"
#include "internal/setup/setup.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

// A site file is a few kilobytes; anything longer is not one the run wrote.
constexpr size_t kSiteReadLimit = size_t{1} << 20;

// Values of these keys are masked while the plan is built, so code that reads RunPlan.Env without
// going through writePlan does not get them either.
constexpr std::string_view kSecretKeys[] = {"QUELTO_SECRET_KEY", "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                                            "QUELTO_SMTP_PASSWORD", "QUELTO_GOOGLE_CLIENT_SECRET"};

bool secretKey(std::string_view key) {
  return std::ranges::find(kSecretKeys, key) != std::end(kSecretKeys);
}

std::string shown(std::string_view key, const std::string& value) {
  return secretKey(key) ? std::string(kRedacted) : value;
}

// The keys as the written file would hold them: blank values are left out.
std::vector<EnvKeyChange> envChanges(const config::EnvMap& before, const config::EnvMap& after) {
  auto value = [](const config::EnvMap& env, const std::string& key) -> std::string {
    return config::lookup(env, key);
  };
  // Collects, once each, the keys that have a value on at least one side. A key blank on both
  // sides gives no change.
  std::vector<std::string> keys;
  for (const config::EnvMap* env : {&before, &after})
    for (const auto& [key, v] : *env)
      if (!v.empty() && std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  // The file's own order: the ordered keys first, then the rest sorted.
  auto rank = [](const std::string& key) {
    // A key not listed gets the rank kEnvKeyOrder.size(), which puts it after every listed one;
    // equal ranks are then ordered by name.
    auto it = std::ranges::find(kEnvKeyOrder, key);
    return static_cast<size_t>(it - kEnvKeyOrder.begin());
  };
  std::ranges::sort(keys, [&](const std::string& a, const std::string& b) {
    const size_t ra = rank(a);
    const size_t rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<EnvKeyChange> changes;
  for (const std::string& key : keys) {
    const std::string old = value(before, key);
    const std::string now = value(after, key);
    // The real values are compared, before shown masks them, so a changed secret is still
    // reported, with the same mask on both sides.
    if (old == now) continue;
    // Blank and absent are the same here: "" to "x" is an addition, "x" to "" a removal and "x" to
    // "y" a change.
    if (old.empty()) {
      changes.push_back({EnvKeyChange::Kind::kAdd, key, "", shown(key, now)});
    } else if (now.empty()) {
      changes.push_back({EnvKeyChange::Kind::kRemove, key, shown(key, old), ""});
    } else {
      changes.push_back({EnvKeyChange::Kind::kChange, key, shown(key, old), shown(key, now)});
    }
  }
  return changes;
}

// The current content of a root-owned site file; a missing one is empty.
base::Expected<std::string> currentSite(const std::string& path, bool& exists) {
  exists = false;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // Only ENOENT means missing. A permission error, for example, fails the plan instead of
    // presenting the site as a new file.
    if (errno == ENOENT) return std::string();
    return base::fail(base::Err::fromErrno("open " + path, errno));
  }
  exists = true;
  return sys::readBounded(fd.get(), path, kSiteReadLimit);
}

base::Status planSite(RunPlan& plan, const std::string& path, const std::string& text) {
  bool exists = false;
  std::string current = QUELTO_TRY(currentSite(path, exists));
  // Content alone cannot decide this: a missing and an empty file both read as "", yet the missing
  // one still has to be created.
  if (exists && current == text) return {};
  std::string diff = base::unifiedDiff(exists ? path : "/dev/null", path, current, text);
  plan.Sites.push_back({path, std::move(diff)});
  return {};
}

bool active(const sys::Context& ctx, Host& host, const std::string& unit) {
  // A result that is not ok reads as inactive, whatever the reason for it.
  return host.Run(ctx, "systemctl", {"is-active", "--quiet", unit}).ok();
}

bool enabled(const sys::Context& ctx, Host& host, const std::string& unit) {
  return host.Run(ctx, "systemctl", {"is-enabled", "--quiet", unit}).ok();
}

bool imagePresent(const sys::Context& ctx, Host& host, const std::string& image) {
  // "docker image inspect" looks at local images and pulls nothing, so it can be used while
  // planning.
  return host.Run(ctx, "docker", {"image", "inspect", image}).ok();
}

// The daemon's proxy files as the run's proxy step decides them, and its
// restart: a running daemon is restarted, and so is the one a Docker Engine
// installation has just started (the package starts it before the run's
// drop-in exists).
void planDockerProxy(const sys::Context& ctx, Host& host, const DockerProxyChange& change,
                     bool client, RunPlan& plan) {
  for (const DockerProxyFile* file : {&change.envFile, &change.dropIn}) {
    // Files that stay as they are do not enter the plan. For the others, "/dev/null" stands for
    // the side that does not exist: the old name of a new file, or the new name of a removed one.
    if (file->change == ProxyFileChange::kKeep) continue;
    const bool removed = file->change == ProxyFileChange::kRemove;
    plan.DockerProxyFiles.push_back(
        {file->path, base::unifiedDiff(file->before ? file->path : "/dev/null",
                                       removed ? "/dev/null" : file->path,
                                       file->before.value_or(""), file->after)});
  }
  if (!change.restart) return;
  // The question the run asks after the files are in place; a daemon that
  // is not running reads them when the run starts it.
  const bool running =
      !client || host.Run(ctx, "systemctl", {"is-active", "--quiet", "docker"}).ok();
  // Without a Docker client systemctl is not asked, and docker can then be in both UnitsToStart
  // and UnitsToRestart, which counts as two changes.
  if (running) plan.UnitsToRestart.emplace_back("docker");
}

base::Status planContainerRuntime(
    const sys::Context& ctx, Host& host, const Paths& paths, const Answers& answers,
    const Pins& pins, const ProxySettings& proxy, bool startSidecar, RunPlan& plan,
    const std::function<void(const std::vector<std::string>&)>& onSecrets) {
  // The proxy files are read before any command runs: an earlier run's
  // password in them reaches the log's redaction first.
  const DockerProxyChange change = QUELTO_TRY(dockerProxyChange(host, proxy));
  if (std::vector<std::string> secrets = change.secrets(); !secrets.empty()) {
    // The callback has to come first, because the loop below moves the strings out of this vector.
    if (onSecrets) onSecrets(secrets);
    for (std::string& secret : secrets)
      plan.Secrets.push_back(std::move(secret));
  }
  const bool client = dockerClientPresent(host);
  // Usability is tested only when there is a client. A client without a usable daemon needs the
  // unit started but no package installed.
  const bool usable = client && dockerAlreadyUsable(ctx, host);
  if (!client) {
    plan.Packages.emplace_back("Docker Engine");
    plan.UnitsToStart.emplace_back("docker");
  } else if (!usable) {
    plan.UnitsToStart.emplace_back("docker");
  }
  planDockerProxy(ctx, host, change, client, plan);
  // The group is looked up only for a named account that exists; an absent account gives no entry.
  if (!paths.User.empty() && host.UserExists(paths.User) && !host.UserInGroup(paths.User, "docker"))
    plan.GroupsToJoin.push_back(paths.User + " to docker");
  // The GDAL image is needed in every case, the QGIS one just for raster previews. Without a
  // client no image can be present, so they are listed without asking docker.
  std::vector<std::string> images{pins.GDALImage};
  if (answers.RasterPreview) images.push_back(pins.QGISImage);
  for (const std::string& image : images)
    if (!image.empty() && (!client || !imagePresent(ctx, host, image)))
      plan.Images.push_back(image);
  if (answers.RasterPreview && startSidecar && !active(ctx, host, "quelto-qgis"))
    plan.UnitsToStart.emplace_back("quelto-qgis");
  return {};
}

base::Status planApache(const sys::Context& ctx, Host& host, const Paths& paths,
                        const Answers& answers, const State& state, const ApacheHostFiles& files,
                        RunPlan& plan) {
  // One load serves both the site texts and the list of modules, so a template that cannot be
  // loaded stops this stage before it adds anything.
  auto templates = loadApacheTemplates(paths.ApacheTemplates);
  if (!templates) return base::fail(templates.error());
  const ApacheSitePlan sites = planApacheSites(*templates, paths, answers, state, files);
  QUELTO_TRY(planSite(plan, paths.HTTPSite(), sites.httpText));
  // Until the plan says sslReady, the TLS site is neither compared here nor listed for enabling
  // below.
  if (sites.sslReady) QUELTO_TRY(planSite(plan, paths.SSLSite(), sites.sslText));

  // A module counts as enabled when its load file is there: for a module named "ssl" that is
  // ssl.load in modsEnabled.
  for (const std::string& module : requiredApacheModules(templates->http, templates->ssl))
    if (!sys::nonDirectoryExists(base::joinPath({files.modsEnabled, module + ".load"})))
      plan.ModulesToEnable.push_back(module);
  if (!sys::nonDirectoryExists(paths.HTTPSiteEnabled()))
    plan.SitesToEnable.emplace_back(kHTTPSiteName);
  if (sites.sslReady && !sys::nonDirectoryExists(paths.SSLSiteEnabled()))
    plan.SitesToEnable.emplace_back(kSSLSiteName);
  if (defaultSiteEnabled(ctx, host, files.defaultSiteEnabled))
    plan.SitesToDisable.emplace_back(kDefaultSiteName);
  const std::string defaultSSLLink =
      base::joinPath({paths.ApacheSitesEnabled, std::string(kDefaultSSLSiteName) + ".conf"});
  if (sys::lstatPath(defaultSSLLink)) plan.SitesToDisable.emplace_back(kDefaultSSLSiteName);

  // Certbot is asked for a certificate when none is in use yet, as the TLS
  // step decides it: Certbot installed, an address given, no hold after
  // recent failures (unless a retry was asked for).
  if (answers.TLS == kTLSLetsEncrypt) {
    const std::string live = base::joinPath({files.letsEncryptLive, answers.Hostname});
    // Chain, key and enabled TLS site must all be there. Certificate files whose site is not
    // enabled yet do not count as in use, so Certbot may still be listed.
    const bool inUse = sys::nonDirectoryExists(live + "/fullchain.pem") &&
                       sys::nonDirectoryExists(live + "/privkey.pem") &&
                       sys::nonDirectoryExists(paths.SSLSiteEnabled());
    // When a retry is asked for, the recorded failures are not looked up at all.
    const bool held =
        !answers.TLSRetry && acmeHold(files.acmeFailures, answers.Hostname, Clock::now());
    if (!inUse && !commandExists(host, {"certbot"}).empty() &&
        !base::trimSpace(answers.TLSEmail).empty() && !held)
      plan.CertbotHost = answers.Hostname;
  }
  // This must stay after all the Apache and Certbot decisions, because it reads their results.
  // However many there are, they share one entry, marked "(start)" when apache2 is not active.
  if (!plan.Sites.empty() || !plan.ModulesToEnable.empty() || !plan.SitesToEnable.empty() ||
      !plan.SitesToDisable.empty() || !plan.CertbotHost.empty())
    plan.UnitsToReload.emplace_back(active(ctx, host, "apache2") ? "apache2" : "apache2 (start)");
  return {};
}

void section(std::ostream& out, std::string_view title, const std::vector<std::string>& items) {
  // An empty list prints nothing, not even its title.
  if (items.empty()) return;
  out << title << ": " << base::join(items, " ") << '\n';
}

}  // namespace

bool RunPlan::changes() const {
  return count() > 0;
}

size_t RunPlan::count() const {
  // Each entry counts as one, and so do a rewrite without key changes and a Certbot call: two
  // keys, one site and one reload make 4.
  size_t n = Env.size() + (EnvRewritten ? 1 : 0) + Sites.size() + DockerProxyFiles.size();
  // A list added to RunPlan has to be added here as well, or a plan holding nothing else would
  // print "No changes."
  for (const auto* list : {&ModulesToEnable, &SitesToEnable, &SitesToDisable, &Packages,
                           &GroupsToJoin, &Images, &UnitsToStart, &UnitsToRestart, &UnitsToReload})
    n += list->size();
  return n + (CertbotHost.empty() ? 0 : 1);
}

base::Expected<RunPlan> planRun(const sys::Context& ctx, const Options& given,
                                const Prepared& prepared, const ApacheHostFiles& files) {
  // Works on a copy, since container mode sets flags. Plan has applied it already, but a direct
  // caller of planRun gets it here.
  Options opts = given;
  opts.enableContainerMode();
  std::shared_ptr<Host> host = opts.host();
  Paths paths = opts.Paths;
  Answers answers = prepared.Answers;
  const State& state = prepared.State;
  // Runs before the first use of paths and answers, so that everything below sees the same values.
  // Both are local copies, and the caller's stay untouched.
  adjustRunInputs(opts.Container, paths, answers);

  RunPlan plan;
  plan.EnvFile = paths.EnvFile();
  const MergedEnv merged =
      QUELTO_TRY(mergeEnv(opts.Container, paths, answers, state, prepared.Pins, opts.Env));
  plan.Secrets = answerSecrets(answers);
  // Both sides are searched, because a password being replaced can turn up in output just as the
  // new one can.
  for (const config::EnvMap* env : {&state.Env, &merged.env})
    for (std::string& secret : secretsFromEnv(*env))
      plan.Secrets.push_back(std::move(secret));
  for (std::string& secret : prepared.Proxy.secrets())
    plan.Secrets.push_back(std::move(secret));
  // Before the host is asked anything: the log hides them in what commands
  // print.
  if (opts.OnSecrets) opts.OnSecrets(plan.Secrets);

  // A missing quelto.env always counts as changed. This flag also decides below whether a running
  // service is restarted.
  const bool envChanged = !state.EnvFound || renderEnvFile(state.Env) != renderEnvFile(merged.env);
  // Without an existing file the old side is empty, and every non-blank key appears as an
  // addition.
  plan.Env = envChanges(state.EnvFound ? state.Env : config::EnvMap{}, merged.env);
  // Set only when no key change is listed, so the rewrite counts as one change and is not added on
  // top of key changes.
  plan.EnvRewritten = envChanged && plan.Env.empty();

  if (!opts.SkipDocker) {
    if (auto st = planContainerRuntime(ctx, *host, paths, answers, prepared.Pins, prepared.Proxy,
                                       !opts.SkipStart, plan, opts.OnSecrets);
        !st)
      return base::fail(st.error());
  }
  if (!opts.SkipApache) {
    if (auto st = planApache(ctx, *host, paths, answers, state, files, plan); !st)
      return base::fail(st.error());
  }
  if (!opts.SkipStart) {
    // A unit that runs but is not enabled belongs here too, under the title "Units to enable and
    // start". The service is listed for a start or a restart, not both.
    if (!enabled(ctx, *host, "quelto") || !active(ctx, *host, "quelto")) {
      plan.UnitsToStart.emplace_back("quelto");
    } else if (envChanged) {
      // The service reads quelto.env only when it starts.
      plan.UnitsToRestart.emplace_back("quelto");
    }
  }
  return plan;
}

void writePlan(std::ostream* out, const RunPlan& plan) {
  // The text is built in memory first, so that Redact sees all of it, site and proxy diffs
  // included, before anything reaches the stream.
  std::ostringstream text;
  if (!plan.Env.empty() || plan.EnvRewritten) {
    text << "quelto.env (" << plan.EnvFile << "):\n";
    for (const EnvKeyChange& c : plan.Env) {
      switch (c.kind) {
        case EnvKeyChange::Kind::kAdd:
          text << "  add " << c.key << "=" << c.after << '\n';
          break;
        case EnvKeyChange::Kind::kChange:
          text << "  change " << c.key << ": " << c.before << " -> " << c.after << '\n';
          break;
        case EnvKeyChange::Kind::kRemove:
          // The old value stays in the change record but is not printed.
          text << "  remove " << c.key << '\n';
          break;
      }
    }
    if (plan.EnvRewritten) text << "  rewrite in the current layout; no key changes\n";
  }
  for (const SiteFileChange& site : plan.Sites)
    text << "Apache site " << site.path << ":\n" << site.diff;
  for (const SiteFileChange& file : plan.DockerProxyFiles)
    text << "Docker proxy file " << file.path << ":\n" << file.diff;
  section(text, "Apache modules to enable", plan.ModulesToEnable);
  section(text, "Apache sites to enable", plan.SitesToEnable);
  section(text, "Apache sites to disable", plan.SitesToDisable);
  section(text, "Packages to install", plan.Packages);
  section(text, "Users to add to groups", plan.GroupsToJoin);
  section(text, "Images to pull", plan.Images);
  section(text, "Units to enable and start", plan.UnitsToStart);
  section(text, "Units to restart", plan.UnitsToRestart);
  section(text, "Units to reload", plan.UnitsToReload);
  if (!plan.CertbotHost.empty())
    text << "Certbot: would be called for " << plan.CertbotHost << '\n';
  const size_t n = plan.count();
  if (n == 0) {
    text << "No changes.\n";
  } else {
    text << n << (n == 1 ? " change.\n" : " changes.\n");
  }
  // Redaction comes before escaping: a secret with a control character in it would no longer match
  // once escaped.
  std::ostream* w = out != nullptr ? out : &std::cout;
  *w << base::escapeControl(Redact(text.str(), plan.Secrets), true) << std::flush;
}

base::Expected<RunPlan> Plan(Prompter* prompter, Options opts) {
  // Done before Prepare, so that it works with the same flags as planRun.
  opts.enableContainerMode();
  // An empty ConfigDir is taken to mean that no paths were given. The whole set is then replaced,
  // including other fields the caller may have filled.
  if (opts.Paths.ConfigDir.empty()) opts.Paths = DefaultPaths(opts.Env);
  // Prepare holds the run lock, without waiting for it, until the plan is
  // made: a plan never reads a state a run is half-way through writing.
  auto prepared = QUELTO_TRY(Prepare(prompter, opts));
  auto plan = planRun(sys::Context::background(), opts, prepared);
  // An error goes back to the caller without passing through writePlan, so it is redacted here
  // with the answers.
  if (!plan) return base::fail(redactErr(plan.error(), prepared.Answers));
  writePlan(opts.out(), *plan);
  return plan;
}

}  // namespace quelto::setup
