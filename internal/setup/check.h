// The operator's health check (--check): one line per fact of the
// installation with ok, warning or failed and the reason. It only reads:
// no file of the installation is written, no unit started, no image pulled,
// and the run lock is neither taken nor waited on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/environment.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/proxy.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

enum class CheckStatus { kOk, kWarning, kFailed };

// "ok", "warning" or "failed".
std::string_view checkStatusWord(CheckStatus status);

struct CheckLine {
  CheckStatus status = CheckStatus::kOk;
  std::string name;    // what was checked, e.g. "quelto.env"
  std::string reason;  // printable (control characters escaped), never a secret
};

struct CheckReport {
  bool Container = false;
  std::vector<CheckLine> Lines;

  size_t count(CheckStatus status) const;
  // Some check failed: the exit status is then 1.
  bool failed() const { return count(CheckStatus::kFailed) > 0; }
  // The worst status of all lines; ok for no lines.
  CheckStatus overall() const;
};

struct CheckInput {
  setup::Paths Paths;
  bool Container = false;
  // The runtime pins, or why they could not be loaded.
  base::Expected<setup::Pins> Pins = base::Expected<setup::Pins>(setup::Pins{});
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
  // Free space in the data directory below these is a failure or a warning.
  uint64_t FailFreeBytes = uint64_t{1} << 30;
  uint64_t WarnFreeBytes = uint64_t{5} << 30;
  // A certificate that expires within this many days is a warning.
  int WarnCertificateDays = 14;
  // Certbot's live directory: certificates below it are renewed by Certbot.
  std::string LetsEncryptLive = "/etc/letsencrypt/live";
  // Where a cron-driven Certbot renewal is found when its timer is not active.
  std::vector<std::string> CertbotCronFiles = {"/etc/cron.d/certbot",
                                               "/var/spool/cron/crontabs/root"};
  // The Docker daemon's proxy drop-in and the environment file it names.
  std::string DockerDropIn = std::string(kDockerDropInPath);
  std::string DockerProxyEnv = std::string(kDockerProxyEnvPath);
  // The proxy variables the check was given, or why they do not parse.
  base::Expected<ProxySettings> Proxy = base::Expected<ProxySettings>(ProxySettings{});
  // Told the secrets of quelto.env (and of the proxy files) as soon as a
  // file is read, before any command runs (the run log hides them in what
  // commands print).
  std::function<void(const std::vector<std::string>&)> OnSecrets;
};

// Runs every check that applies (in container mode: quelto.env, the secret
// key, the database and the data directory's free space). The Docker proxy
// line names the daemon's proxy when the tool's drop-in exists and checks
// that dockerd runs with the environment file's values and that only root
// can read that file; without a drop-in it says the proxy is not used, or
// warns when the check was given proxy variables. Commands go
// through host, each under its own time limit below ctx.
CheckReport runChecks(const sys::Context& ctx, Host& host, const CheckInput& in);

// One line per check ("ok       quelto.env: ..."), then
// "N checks: N ok, N warnings, N failed".
void writeCheckReport(std::ostream* out, const CheckReport& report);

// The report as a JSON document (schema in docs/provisioning.md).
std::string checkJSON(const CheckReport& report);

// checkJSON to the file named by QUELTO_SETUP_RESULT_FILE, written as the run's
// result file is (0600, replaced atomically); "Result file not written" on
// failure, nothing when the variable is unset or empty.
base::Status writeCheckFileFromEnv(const Environment& env, const CheckReport& report);

}  // namespace quelto::setup
