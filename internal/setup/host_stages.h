// The stages of Apply that change the host beyond the tool's own files, each
// behind one switch of the options.
#pragma once

#include <memory>
#include <ostream>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/options.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"
#include "internal/setup/result.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// What the configuration stages hand on: the options after
// enableContainerMode, the working paths and answers (container adjustments
// and the normalised host name applied), what detection found and the pins.
struct HostStageInput {
  const Options& opts;
  const Paths& paths;
  const Answers& answers;
  const State& state;
  const Pins& pins;
  Host& host;
  std::ostream* out;
};

// In this order, each unless switched off: the container runtime (Docker
// Engine, the GDAL image, the QGIS sidecar when Raster Preview is on, the
// Sync runtime), Apache and TLS, then pre-start validation, the service start
// and the checks after it. Fills the fields of result that those stages own.
base::Status runHostStages(const sys::Context& ctx, const HostStageInput& in, Result& result);

}  // namespace quelto::setup
