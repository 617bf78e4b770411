// The stages of Apply that change the host beyond the tool's own files, each
// group behind one switch.
#pragma once

#include <chrono>
#include <iosfwd>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/prompter.h"
#include "internal/setup/proxy.h"
#include "internal/setup/result.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;
struct State;
struct Pins;

// What the configuration stages hand on: the working paths and answers
// (container adjustments and the normalised host name applied), what
// detection found, the pins, and of the options only what the host stages
// use, so no stage can read a path or answer as it was before the adjustment.
struct HostStageInput {
  const Paths& paths;
  const Answers& answers;
  const State& state;
  const Pins& pins;
  Host& host;
  std::ostream* out = nullptr;
  bool SkipDocker = false;
  bool SkipApache = false;
  bool SkipStart = false;
  // Whether the Docker stage may ask before installing, and with what (null:
  // a terminal prompter on standard input).
  bool NonInteractive = false;
  Prompter* prompter = nullptr;
  // How long the service may take to listen (0: 120 s).
  std::chrono::nanoseconds ReadyTimeout{0};
  // This run changed quelto.env: a service already running is restarted so
  // that it reads the new settings.
  bool EnvChanged = false;
  // quelto.env as this run wrote it: the stages check and redact with it
  // rather than read the file again.
  const config::EnvMap& written;
  // The run's proxy, for apt and the Docker daemon.
  ProxySettings proxy = {};
};

// In this order, each group unless switched off: the container runtime
// (Docker Engine, the GDAL image, the QGIS sidecar when Raster Preview is on,
// the Sync runtime), Apache and TLS, then pre-start validation, the service
// start and the checks after it. Fills the fields of result that those stages
// own and adds their warnings in the order the stages ran.
base::Status runHostStages(const sys::Context& ctx, const HostStageInput& in, Result& result);

}  // namespace quelto::setup
