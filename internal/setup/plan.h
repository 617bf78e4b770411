// --plan: every decision of a run (detection, the answers, the settings
// merge, the site files, the host stages' choices), reported instead of
// carried out. Nothing on the host changes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/apache_stage.h"
#include "internal/setup/options.h"
#include "internal/setup/prompter.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Prepared;

// The exit status of a plan that would change something (0: nothing, 1: an
// error, 2: a usage error).
inline constexpr int kPlanChangesStatus = 3;

struct EnvKeyChange {
  enum class Kind { kAdd, kChange, kRemove };
  Kind kind;
  std::string key;
  // As shown: a secret's value is "[redacted]".
  std::string before;
  std::string after;
};

struct SiteFileChange {
  std::string path;
  std::string diff;  // unified, current against what the run would write
};

struct RunPlan {
  std::string EnvFile;
  std::vector<EnvKeyChange> Env;
  // quelto.env would be rewritten though no key changes (its layout).
  bool EnvRewritten = false;
  std::vector<SiteFileChange> Sites;
  // The Docker daemon's proxy drop-in and environment file, written or
  // removed (a diff against /dev/null), each shown as a site file is.
  std::vector<SiteFileChange> DockerProxyFiles;
  std::vector<std::string> ModulesToEnable;
  std::vector<std::string> SitesToEnable;
  std::vector<std::string> SitesToDisable;
  std::vector<std::string> Packages;
  std::vector<std::string> GroupsToJoin;  // "USER to GROUP"
  std::vector<std::string> Images;
  std::vector<std::string> UnitsToStart;  // enabled and started
  std::vector<std::string> UnitsToRestart;
  std::vector<std::string> UnitsToReload;
  std::string CertbotHost;  // empty: Certbot would not be called
  // Every secret value the plan met (answers, current and merged settings),
  // kept out of what writePlan prints; never printed itself.
  std::vector<std::string> Secrets;

  // Anything at all in the lists above.
  bool changes() const;
  // The number of entries, for the closing line.
  size_t count() const;
};

// The plan of the prepared run. Reads files and asks the host read-only
// questions (docker image inspect, systemctl is-active ...); changes nothing.
base::Expected<RunPlan> planRun(const sys::Context& ctx, const Options& opts,
                                const Prepared& prepared, const ApacheHostFiles& files = {});

// One section per kind of change, then "No changes." or "N changes.". No
// value of plan.Secrets appears.
void writePlan(std::ostream* out, const RunPlan& plan);

// Prepare (with the run lock, released at the end), planRun and writePlan on
// the options' output writer.
base::Expected<RunPlan> Plan(Prompter* prompter, Options opts);

}  // namespace quelto::setup
