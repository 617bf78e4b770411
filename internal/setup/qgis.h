// The Raster Preview sidecar: the pinned QGIS Server image, its start through
// the packaged unit or script, and the checks the application relies on
// (loopback-only publishing, a read-only /data mount, an answering endpoint).
#pragma once

#include <ostream>
#include <string_view>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The templates of "docker inspect -f" for the sidecar's published ports
// ("PORT/PROTO=ADDR:HOSTPORT;" each) and mounts ("DESTINATION rw=BOOL;" each).
inline constexpr std::string_view kQGISPortsTemplate =
    "{{range $p, $c := .HostConfig.PortBindings}}{{$p}}={{(index $c 0).HostIp}}:"
    "{{(index $c 0).HostPort}};{{end}}";
inline constexpr std::string_view kQGISMountsTemplate =
    "{{range .Mounts}}{{.Destination}} rw={{.RW}};{{end}}";

// The ports template's output: every published port on 127.0.0.1 and at
// least one. Plain errors ("QGIS is not bound only to loopback (%s)", "QGIS
// published on 0.0.0.0; must be 127.0.0.1 only").
[[nodiscard]] base::Status checkQGISBindings(std::string_view portsOutput);
// The mounts template's output: a mount at exactly /data, read-only. Plain
// errors ("QGIS data mount /data not found", "QGIS data mount must be
// read-only").
[[nodiscard]] base::Status checkQGISMounts(std::string_view mountsOutput);

// With start false only the image is ensured. Errors are "QGIS unavailable"
// or "Setup canceled".
[[nodiscard]] base::Status ensureQGIS(const sys::Context& ctx, Host& host, bool start,
                                      std::ostream* out, const Paths& paths, const Pins& pins);

[[nodiscard]] base::Status verifyQGIS(const sys::Context& ctx, Host& host, const Paths& paths,
                                      const Pins& pins);

}  // namespace quelto::setup
