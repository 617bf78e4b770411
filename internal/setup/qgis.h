// The Raster Preview sidecar: the pinned QGIS Server image, its start through
// the packaged unit or script, and the checks the application relies on
// (published on loopback only, the installation's QGIS data folder mounted
// read-only at /data, the pinned image, an answering endpoint).
#pragma once

#include <chrono>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Pins;

// The folder below the data directory that the sidecar serves at /data.
inline constexpr std::string_view kQGISDataFolder = "qgis";
// How long the availability check waits for the sidecar to answer.
inline constexpr std::chrono::seconds kQGISAvailabilityLimit{15};

// The templates of "docker inspect -f" for the sidecar's published ports
// ("PORT/PROTO=ADDR:HOSTPORT;" for every binding) and mounts
// ("DESTINATION SOURCE rw=BOOL;", the paths as JSON strings).
inline constexpr std::string_view kQGISPortsTemplate =
    "{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{$p}}={{.HostIp}}:{{.HostPort}};"
    "{{end}}{{end}}";
inline constexpr std::string_view kQGISMountsTemplate =
    "{{range .Mounts}}{{json .Destination}} {{json .Source}} rw={{.RW}};{{end}}";

// The ports template's output: at least one binding and every one on
// 127.0.0.1. Where a binding can be reached from elsewhere is added to
// exposed. Plain errors ("QGIS is not bound only to loopback (%s)", "QGIS
// published on 0.0.0.0; must be 127.0.0.1 only").
[[nodiscard]] base::Status checkQGISBindings(std::string_view portsOutput,
                                             std::vector<std::string>* exposed = nullptr);
// The mounts template's output: a read-only mount at exactly /data whose
// source is the installation's QGIS data folder, and that folder a directory
// (never a link the service user planted). Plain errors.
[[nodiscard]] base::Status checkQGISMounts(std::string_view mountsOutput, const Paths& paths);

struct QGISCheck {
  // Tests shorten it.
  std::chrono::nanoseconds availabilityLimit = kQGISAvailabilityLimit;
  // Set when a container of the sidecar's name failed a check and could not
  // be stopped, so it may still run.
  bool* leftRunning = nullptr;
};

// With start false only the image is ensured. Before the start the QGIS data
// folder is created below the data directory. Errors are "QGIS unavailable"
// or "Setup canceled".
[[nodiscard]] base::Status ensureQGIS(const sys::Context& ctx, Host& host, bool start,
                                      std::ostream* out, const Paths& paths, const Pins& pins,
                                      const QGISCheck& check = {});

// A container of the sidecar's name that fails a check is stopped; the
// message then says so, and where it was exposed.
[[nodiscard]] base::Status verifyQGIS(const sys::Context& ctx, Host& host, const Paths& paths,
                                      const Pins& pins, const QGISCheck& check = {});

}  // namespace quelto::setup
