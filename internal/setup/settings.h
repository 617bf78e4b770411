// The settings merge: the new content of quelto.env from the current file,
// the answers, the detected state and the pins.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/environment.h"
#include "internal/setup/paths.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;
struct State;
struct Pins;

// The QGIS sidecar's service host name on the container network. A container
// installation's service definition must call the sidecar service "qgis"; the
// application reaches it on the default HTTP port.
inline constexpr std::string_view kContainerQGISHost = "qgis";
inline constexpr std::string_view kContainerQGISServerURL = "http://qgis/ows/";
// On a host the sidecar is published on loopback port 8090, whatever the
// manifest's QGISHostPort says.
inline constexpr std::string_view kHostQGISServerURL = "http://127.0.0.1:8090/ows/";

struct MergedEnv {
  config::EnvMap env;
  bool generated = false;  // the secret key was generated in this run
};

// The merged map, from quelto.env as detection read it (state): of the disk
// only the secret key file is read, and nothing changes. In container mode
// the QUELTO_HOST_DATA_DIR of processEnv, trimmed, is recorded when it is not
// blank. Fails with "Quelto configuration invalid" when the env file exists
// but could not be read or parsed (state.EnvError: its settings and key are
// never dropped), or with the secret key decision's error.
base::Expected<MergedEnv> mergeEnv(bool container, const Paths& paths, const Answers& answers,
                                   const State& state, const Pins& pins,
                                   const Environment& processEnv);

// Removes every key whose value is blank.
void scrubEmptyValues(config::EnvMap& env);

// The key takes value unless value is blank; a blank value leaves it as it was.
void setEnvValue(config::EnvMap& env, std::string_view key, std::string_view value);

// The key takes value only when it is absent.
void setIfMissing(config::EnvMap& env, std::string_view key, std::string_view value);

void dropKeys(config::EnvMap& env, std::initializer_list<std::string_view> keys);

// Removes QUELTO_BOOTSTRAP_ADMIN_USERNAME, _PASSWORD and _NAME.
void stripBootstrapKeys(config::EnvMap& env);

}  // namespace quelto::setup
