#include "internal/setup/qgis.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

constexpr std::string_view kQGISUnit = "quelto-qgis";
constexpr std::string_view kDataMount = "/data";

constexpr std::string_view kPortsTemplate =
    "{{range $p, $c := .HostConfig.PortBindings}}{{$p}}={{(index $c 0).HostIp}}:"
    "{{(index $c 0).HostPort}};{{end}}";
constexpr std::string_view kMountsTemplate = "{{range .Mounts}}{{.Destination}} rw={{.RW}};{{end}}";

// One published port as the ports template prints it: "PORT/PROTO=ADDR:HOSTPORT".
struct PortBinding {
  std::string address;
  bool wellFormed = false;
};

std::vector<PortBinding> parseBindings(std::string_view text) {
  std::vector<PortBinding> bindings;
  for (std::string_view record : base::split(text, ";")) {
    record = base::trimSpace(record);
    if (record.empty()) continue;
    PortBinding b;
    const size_t eq = record.find('=');
    std::string_view hostSide =
        eq == std::string_view::npos ? std::string_view() : record.substr(eq + 1);
    // The address may itself hold colons (IPv6): the host port follows the last one.
    const size_t colon = hostSide.rfind(':');
    if (eq != std::string_view::npos && colon != std::string_view::npos) {
      b.address = std::string(hostSide.substr(0, colon));
      b.wellFormed = true;
    }
    bindings.push_back(std::move(b));
  }
  return bindings;
}

// One mount as the mounts template prints it: "DESTINATION rw=BOOL".
struct Mount {
  std::string destination;
  std::string rw;
};

std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> mounts;
  for (std::string_view record : base::split(text, ";")) {
    record = base::trimSpace(record);
    if (record.empty()) continue;
    const size_t rw = record.rfind(" rw=");
    if (rw == std::string_view::npos) {
      mounts.push_back({std::string(record), ""});
    } else {
      mounts.push_back({std::string(record.substr(0, rw)), std::string(record.substr(rw + 4))});
    }
  }
  return mounts;
}

}  // namespace

base::Status verifyQGIS(const sys::Context& ctx, Host& host, const Paths&, const Pins& pins) {
  const std::string container =
      pins.QGISContainer.empty() ? std::string(kQGISUnit) : pins.QGISContainer;

  CommandResult ports =
      host.Run(ctx, "docker", {"inspect", "-f", std::string(kPortsTemplate), container});
  if (!ports.ok())
    return base::fail(Failf(kQGISUnavailable, "inspect ports: {} ({})", commandErr(ports),
                            truncate(ports.output, 400)));
  const std::string bindingsText = base::trimmed(ports.output);
  // Every published port must be bound to 127.0.0.1. A wildcard 0.0.0.0
  // beside a loopback binding gets its own message; any other address (an
  // empty one is every interface, :: is every IPv6 interface) is not loopback.
  const std::vector<PortBinding> bindings = parseBindings(bindingsText);
  bool loopback = false;
  bool wildcard = false;
  bool other = false;
  for (const PortBinding& b : bindings) {
    if (b.wellFormed && b.address == "127.0.0.1") {
      loopback = true;
    } else if (b.wellFormed && b.address == "0.0.0.0") {
      wildcard = true;
    } else {
      other = true;
    }
  }
  if (!loopback || other)
    return base::fail(
        Failf(kQGISUnavailable, "QGIS is not bound only to loopback ({})", bindingsText));
  if (wildcard)
    return base::fail(
        Fail(kQGISUnavailable, base::Err("QGIS published on 0.0.0.0; must be 127.0.0.1 only")));

  CommandResult mounts =
      host.Run(ctx, "docker", {"inspect", "-f", std::string(kMountsTemplate), container});
  if (!mounts.ok())
    return base::fail(Failf(kQGISUnavailable, "inspect mounts: {} ({})", commandErr(mounts),
                            truncate(mounts.output, 400)));
  bool found = false;
  bool writable = false;
  for (const Mount& m : parseMounts(mounts.output)) {
    if (m.destination != kDataMount) continue;
    found = true;
    if (m.rw != "false") writable = true;
  }
  if (!found)
    return base::fail(Fail(kQGISUnavailable, base::Err("QGIS data mount /data not found")));
  if (writable)
    return base::fail(Fail(kQGISUnavailable, base::Err("QGIS data mount must be read-only")));

  const std::string listen = pins.QGISListen();
  {
    auto [httpCtx, release] = sys::withTimeout(ctx, std::chrono::seconds(15));
    auto status = host.HTTPGet(httpCtx, "http://" + listen + "/ows/");
    release();
    if (status) return {};
  }
  QUELTO_TRY(errIfCanceled(ctx));
  if (auto st = host.Dial("tcp", listen, std::chrono::seconds(3)); !st)
    return base::fail(Failf(kQGISUnavailable, "availability check: {}", st.error()));
  return {};
}

base::Status ensureQGIS(const sys::Context& ctx, Host& host, bool start, std::ostream* out,
                        const Paths& paths, const Pins& pins) {
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Configuring QGIS Server...");
  CommandResult inspect = host.Run(ctx, "docker", {"image", "inspect", pins.QGISImage});
  if (!inspect.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    if (IsCanceled(inspect.err, ctx)) return base::fail(Fail(kSetupCanceled, inspect.err));
    progress(out, "Pulling QGIS image...");
    CommandResult pull = host.Run(ctx, "docker", {"pull", pins.QGISImage});
    if (!pull.ok())
      return base::fail(Failf(kQGISUnavailable, "pull {}: {} ({})", pins.QGISImage,
                              commandErr(pull), truncate(pull.output, 800)));
  }
  if (!start) return {};

  const std::string unit(kQGISUnit);
  CommandResult enable = host.Run(ctx, "systemctl", {"enable", "--now", unit});
  if (!enable.ok()) {
    if (sys::nonDirectoryExists(paths.QGISSidecar)) {
      CommandResult script = host.Run(ctx, paths.QGISSidecar, {"start"});
      if (!script.ok())
        return base::fail(Failf(kQGISUnavailable, "start sidecar: {} ({})", commandErr(script),
                                truncate(script.output, 400)));
    } else {
      return base::fail(Failf(kQGISUnavailable, "enable {}: {} ({})", unit, commandErr(enable),
                              truncate(enable.output, 400)));
    }
  }
  return verifyQGIS(ctx, host, paths, pins);
}

}  // namespace quelto::setup
