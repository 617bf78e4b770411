// The container runtime's first two stages: a usable Docker Engine for the
// service user (found, started, or installed from Docker's APT repository on
// Ubuntu 24.04 amd64) and the pinned GDAL image, proven to run.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/prompter.h"
#include "internal/setup/proxy.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Pins;

// What the Docker stage needs of the options: whether it may ask, the one
// prompter of the run (null: a terminal prompter on standard input), and the
// run's proxy, which apt and the Docker daemon are given.
struct DockerConsent {
  bool NonInteractive = false;
  Prompter* prompter = nullptr;
  ProxySettings proxy = {};
};

// Docker's APT repository for Ubuntu: its base URL (the signing key is at
// BaseURL + "/gpg") and the fingerprint its signing key must have before apt
// is told to trust it. Both come from the build settings.
struct DockerRepository {
  std::string BaseURL;
  std::string KeyFingerprint;  // upper-case hex, no blanks
};
DockerRepository builtDockerRepository();

inline constexpr std::string_view kDockerKeyPath = "/etc/apt/keyrings/docker.asc";
inline constexpr std::string_view kDockerListPath = "/etc/apt/sources.list.d/docker.list";

// How long the GDAL test container may run.
inline constexpr std::chrono::seconds kGDALVerifyLimit{120};

struct DockerPlatform {
  std::string ID;
  std::string VersionID;
  std::string Codename;
  std::string Arch;
  std::string Machine;
};

// Accepts a working engine, starts an installed one, or installs one, then
// proves that user can reach the daemon. Errors are "Docker unavailable",
// "Docker Engine installation failed" or "Setup canceled".
[[nodiscard]] base::Status ensureDocker(const sys::Context& ctx, Host& host,
                                        const std::string& user, std::ostream* out,
                                        const DockerConsent& consent,
                                        const DockerRepository& repo = builtDockerRepository());

bool dockerClientPresent(Host& host);
bool dockerAlreadyUsable(const sys::Context& ctx, Host& host);
[[nodiscard]] base::Status dockerDaemonReachable(const sys::Context& ctx, Host& host);
[[nodiscard]] base::Expected<bool> confirmDockerInstall(std::ostream* out,
                                                        const DockerConsent& consent);
[[nodiscard]] base::Status requireDockerInstallPlatform(const sys::Context& ctx, Host& host);
[[nodiscard]] base::Expected<DockerPlatform> detectDockerPlatform(const sys::Context& ctx,
                                                                  Host& host);
std::map<std::string, std::string> parseOSRelease(std::string_view text);
bool dockerInstallSupported(const DockerPlatform& platform);
// With a proxy, apt gets it through a root-only configuration file
// (kAptProxyConfPath, removed afterwards), never on its command line.
[[nodiscard]] base::Status installDockerEngine(
    const sys::Context& ctx, Host& host, std::ostream* out,
    const DockerRepository& repo = builtDockerRepository(), const ProxySettings& proxy = {});
[[nodiscard]] base::Status enableDockerService(const sys::Context& ctx, Host& host,
                                               std::ostream* out);
[[nodiscard]] base::Status ensureServiceUserDockerAccess(const sys::Context& ctx, Host& host,
                                                         const std::string& user);
[[nodiscard]] base::Status verifyDockerAccess(const sys::Context& ctx, Host& host,
                                              const std::string& user);
// apt-get without questions; configFile (when not empty) is read after the
// system's configuration.
CommandResult aptGet(const sys::Context& ctx, Host& host, const std::vector<std::string>& args,
                     const std::string& configFile = "");

// Brings the Docker daemon's proxy in line with the run's: with a proxy its
// environment file (kDockerProxyEnvPath, 0600 in a 0700 directory) and the
// drop-in naming it (kDockerDropInPath) are written; without one the tool's
// drop-in and file are removed, and no other drop-in is touched. Only when
// either changed: `systemctl daemon-reload` and, when docker is active, a
// progress line and `systemctl restart docker`. Returns whether they changed.
[[nodiscard]] base::Expected<bool> applyDockerProxy(const sys::Context& ctx, Host& host,
                                                    const ProxySettings& proxy, std::ostream* out);

// The fingerprints (40 upper-case hex digits) of the primary keys in an
// OpenPGP public key file, ASCII-armored or binary, in file order. Only
// version 4 keys are understood; anything else is an error.
[[nodiscard]] base::Expected<std::vector<std::string>> openPGPFingerprints(std::string_view data);

// The pinned GDAL image is present (pulled when not) and its gdalinfo reports
// the pinned version, run in a container without network that is removed
// afterwards, also when it outlives verifyLimit. Returns the version line;
// "GDAL image pull failed".
// verifyLimit bounds the test container (tests shorten it).
[[nodiscard]] base::Expected<std::string> ensureGDALImage(
    const sys::Context& ctx, Host& host, std::ostream* out, const Pins& pins,
    std::chrono::nanoseconds verifyLimit = kGDALVerifyLimit);

// The name of the GDAL test container of this process.
std::string gdalCheckContainer();

// Whether version occurs in text as a whole version: neither preceded nor
// followed by a digit or a dot.
bool containsVersion(std::string_view text, std::string_view version);

}  // namespace quelto::setup
