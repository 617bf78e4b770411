// The Raster Preview sidecar: the pinned QGIS Server image, its start through
// the packaged unit or script, and the checks the application relies on
// (loopback-only publishing, a read-only /data mount, an answering endpoint).
#pragma once

#include <ostream>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// With start false only the image is ensured. Errors are "QGIS unavailable"
// or "Setup canceled".
[[nodiscard]] base::Status ensureQGIS(const sys::Context& ctx, Host& host, bool start,
                                      std::ostream* out, const Paths& paths, const Pins& pins);

[[nodiscard]] base::Status verifyQGIS(const sys::Context& ctx, Host& host, const Paths& paths,
                                      const Pins& pins);

}  // namespace quelto::setup
