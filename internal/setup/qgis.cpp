#include "internal/setup/qgis.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/records.h"
#include "internal/sys/file.h"
#include "internal/sys/owned.h"

namespace quelto::setup {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQGISUnit = "quelto-qgis";
constexpr std::string_view kDataMount = "/data";

constexpr std::string_view kPortsTemplate = kQGISPortsTemplate;
constexpr std::string_view kMountsTemplate = kQGISMountsTemplate;
// What else decides where the container is reachable and what it runs.
constexpr std::string_view kContainerTemplate =
    "{{.HostConfig.NetworkMode}} {{.HostConfig.PublishAllPorts}} {{.Image}}";

std::string containerName(const Pins& pins) {
  return pins.QGISContainer.empty() ? std::string(kQGISUnit) : pins.QGISContainer;
}

std::string dataFolder(const Paths& paths) {
  return base::joinPath({paths.DataDir, kQGISDataFolder});
}

// One published port as the ports template prints it: "PORT/PROTO=ADDR:HOSTPORT".
struct PortBinding {
  std::string record;
  std::string address;
  std::string hostPort;
  bool wellFormed = false;
};

std::vector<PortBinding> parseBindings(std::string_view text) {
  std::vector<PortBinding> bindings;
  for (std::string_view record : base::split(text, ";")) {
    record = base::trimSpace(record);
    if (record.empty()) continue;
    PortBinding b;
    b.record = std::string(record);
    const size_t eq = record.find('=');
    std::string_view hostSide =
        eq == std::string_view::npos ? std::string_view() : record.substr(eq + 1);
    // The address may itself hold colons (IPv6): the host port follows the last one.
    const size_t colon = hostSide.rfind(':');
    if (eq != std::string_view::npos && colon != std::string_view::npos) {
      b.address = std::string(hostSide.substr(0, colon));
      b.hostPort = std::string(hostSide.substr(colon + 1));
      b.wellFormed = true;
    }
    bindings.push_back(std::move(b));
  }
  return bindings;
}

// Reachable from this machine only: 127.0.0.0/8 or ::1.
bool loopbackOnly(const PortBinding& b) {
  return b.wellFormed && (b.address.starts_with("127.") || b.address == "::1");
}

// Where a binding that is not loopback can be reached, as ADDR:PORT.
std::string where(const PortBinding& b) {
  if (!b.wellFormed) return b.record;
  if (b.address.empty()) return "*:" + b.hostPort;  // every interface
  if (b.address.find(':') != std::string::npos) return "[" + b.address + "]:" + b.hostPort;
  return b.address + ":" + b.hostPort;
}

// A JSON string at the start of text (the json template function); text is
// advanced past it. Nothing when it is not one.
std::optional<std::string> takeJSONString(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  const auto hex4 = [&](size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  };
  const auto utf8 = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4(i);
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 1 < text.size() && text[i] == '\\' &&
            text[i + 1] == 'u') {
          if (auto low = hex4(i + 2); low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        utf8(*cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// One mount as the mounts template prints it: "DESTINATION SOURCE rw=BOOL",
// destination and source as JSON strings.
struct Mount {
  std::string destination;
  std::string source;
  std::string rw;
};

// The mounts in order; parsing stops at the first record it cannot read.
std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> mounts;
  for (;;) {
    text = base::trimSpace(text);
    if (text.empty()) break;
    Mount m;
    auto destination = takeJSONString(text);
    if (!destination || !text.starts_with(" ")) break;
    text.remove_prefix(1);
    auto source = takeJSONString(text);
    if (!source || !text.starts_with(" rw=")) break;
    text.remove_prefix(4);
    const size_t end = text.find(';');
    m.destination = std::move(*destination);
    m.source = std::move(*source);
    m.rw = std::string(base::trimSpace(text.substr(0, end)));
    mounts.push_back(std::move(m));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return mounts;
}

// The data directory belongs to the service user: the QGIS data folder in it
// is opened through its descriptor and must be a directory there, never a
// link the service user planted (the container would serve its target).
// When create is set a missing folder is made, as the packaged sidecar would
// make it (mkdir -p as root).
base::Status checkDataFolder(const Paths& paths, bool create) {
  const std::string folder = dataFolder(paths);
  auto data = sys::openOwned(nullptr, paths.DataDir, paths.DataDir);
  if (!data) return base::fail(base::errorf("QGIS data folder {}: {}", folder, data.error()));
  if (!*data || !(*data)->info().isDir)
    return base::fail(base::errorf("QGIS data folder {}: the data directory {} is missing", folder,
                                   paths.DataDir));
  const std::string name(kQGISDataFolder);
  if (create) {
    if (auto st = sys::mkdirIn(**data, name, folder, 0755); !st)
      return base::fail(base::errorf("QGIS data folder {}: {}", folder, st.error()));
  }
  struct stat st {};
  if (::fstatat((*data)->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode) && st.st_uid != 0)
    return base::fail(
        base::errorf("QGIS data folder {} is a symbolic link owned by uid {}", folder, st.st_uid));
  auto opened = sys::openOwned(&**data, name, folder);
  if (!opened) return base::fail(base::errorf("QGIS data folder {}: {}", folder, opened.error()));
  if (!*opened) return base::fail(base::errorf("QGIS data folder {} is missing", folder));
  if (!(*opened)->info().isDir)
    return base::fail(base::errorf("QGIS data folder {} is not a directory", folder));
  return {};
}

// What the checks learnt about the container before one failed.
struct Findings {
  bool containerSeen = false;        // the container was inspected
  std::vector<std::string> exposed;  // where it can be reached from elsewhere
};

// The checks in order; a failure is the plain cause, or "Setup canceled".
base::Status checkSidecar(const sys::Context& ctx, Host& host, const Paths& paths, const Pins& pins,
                          const QGISCheck& check, Findings& found) {
  const std::string container = containerName(pins);

  CommandResult ports =
      host.Run(ctx, "docker", {"inspect", "-f", std::string(kPortsTemplate), container});
  if (!ports.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    return base::fail(
        base::errorf("inspect ports: {} ({})", commandErr(ports), truncate(ports.output, 400)));
  }
  found.containerSeen = true;
  QUELTO_TRY(checkQGISBindings(ports.output, &found.exposed));

  CommandResult state =
      host.Run(ctx, "docker", {"inspect", "-f", std::string(kContainerTemplate), container});
  if (!state.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    return base::fail(
        base::errorf("inspect container: {} ({})", commandErr(state), truncate(state.output, 400)));
  }
  const std::vector<std::string_view> fields = base::split(base::trimSpace(state.output), " ");
  const std::string_view networkMode = fields.empty() ? std::string_view() : fields[0];
  const std::string_view publishAll = fields.size() > 1 ? fields[1] : std::string_view();
  const std::string imageID = fields.size() > 2 ? std::string(fields[2]) : std::string();
  // The host's network and the publication of every exposed port bypass the
  // bindings above.
  if (networkMode == "host") {
    found.exposed.emplace_back("the host's network");
    return base::fail(
        base::Err("QGIS uses the host's network; must be published on 127.0.0.1 only"));
  }
  if (publishAll == "true") {
    found.exposed.emplace_back("every interface");
    return base::fail(
        base::Err("QGIS publishes all its exposed ports; must be published on 127.0.0.1 only"));
  }

  CommandResult mounts =
      host.Run(ctx, "docker", {"inspect", "-f", std::string(kMountsTemplate), container});
  if (!mounts.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    return base::fail(
        base::errorf("inspect mounts: {} ({})", commandErr(mounts), truncate(mounts.output, 400)));
  }
  QUELTO_TRY(checkQGISMounts(mounts.output, paths));

  CommandResult pinned =
      host.Run(ctx, "docker", {"image", "inspect", "-f", "{{.Id}}", pins.QGISImage});
  if (!pinned.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    return base::fail(base::errorf("inspect image {}: {} ({})", pins.QGISImage, commandErr(pinned),
                                   truncate(pinned.output, 400)));
  }
  const std::string pinnedID = base::trimmed(pinned.output);
  if (imageID.empty() || imageID != pinnedID)
    return base::fail(base::errorf("QGIS runs image {}, not the pinned {} ({})",
                                   imageID.empty() ? "(none)" : imageID, pins.QGISImage, pinnedID));

  // QGIS Server takes a while to listen after its start: until the deadline
  // a failed request is tried again after a short pause that grows.
  const std::string listen = pins.QGISListen();
  {
    auto [httpCtx, release] = sys::withTimeout(ctx, check.availabilityLimit);
    std::chrono::milliseconds pause = 100ms;
    bool answered = false;
    for (;;) {
      if (host.HTTPGet(httpCtx, "http://" + listen + "/ows/")) {
        answered = true;
        break;
      }
      if (!sys::sleepFor(httpCtx, pause)) break;
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    release();
    if (answered) return {};
  }
  QUELTO_TRY(errIfCanceled(ctx));
  if (auto st = host.Dial("tcp", listen, std::chrono::seconds(3)); !st)
    return base::fail(base::errorf("availability check: {}", st.error()));
  return {};
}

// Stops the sidecar's container after a failed check; the words added to
// the message say so. The stop has a context of its own: an interrupt must
// not leave an exposed container running.
std::string stopContainer(Host& host, const std::string& container,
                          const std::vector<std::string>& exposed, bool& stopped) {
  auto [stopCtx, done] = sys::withTimeout(sys::Context::background(), 60s);
  CommandResult stop = host.Run(stopCtx, "docker", {"stop", "-t", "3", container});
  done();
  stopped = stop.ok();
  const std::string subject = exposed.empty() ? fmt::format("the container {}", container)
                                              : fmt::format("the container {}, exposed on {},",
                                                            container, base::join(exposed, ", "));
  if (stopped) return subject + " has been stopped";
  return fmt::format("{} could not be stopped: {} ({})", subject, commandErr(stop),
                     truncate(stop.output, 200));
}

// Labels a failure of the sidecar stage and stops a container that failed.
base::Err sidecarFailure(const base::Err& cause, Host& host, const Pins& pins, bool containerSeen,
                         const std::vector<std::string>& exposed, const QGISCheck& check) {
  if (auto labelled = asError(cause); labelled && labelled->Component == kSetupCanceled)
    return cause;
  if (!containerSeen || cause.isCanceled()) return Fail(kQGISUnavailable, cause);
  bool stopped = false;
  const std::string note = stopContainer(host, containerName(pins), exposed, stopped);
  if (!stopped && check.leftRunning) *check.leftRunning = true;
  return Fail(kQGISUnavailable, base::errorf("{}; {}", cause, note));
}

}  // namespace

base::Status checkQGISBindings(std::string_view portsOutput, std::vector<std::string>* exposed) {
  const std::string bindingsText = base::trimmed(portsOutput);
  // Every binding of every published port must be on 127.0.0.1. A wildcard
  // 0.0.0.0 beside a loopback binding gets its own message; any other
  // address (an empty one is every interface, :: every IPv6 interface) is not
  // loopback.
  bool loopback = false;
  bool wildcard = false;
  bool other = false;
  for (const PortBinding& b : parseBindings(bindingsText)) {
    if (!loopbackOnly(b) && exposed) exposed->push_back(where(b));
    if (b.wellFormed && b.address == "127.0.0.1") {
      loopback = true;
    } else if (b.wellFormed && b.address == "0.0.0.0") {
      wildcard = true;
    } else {
      other = true;
    }
  }
  if (!loopback || other)
    return base::fail(base::errorf("QGIS is not bound only to loopback ({})", bindingsText));
  if (wildcard) return base::fail(base::Err("QGIS published on 0.0.0.0; must be 127.0.0.1 only"));
  return {};
}

base::Status checkQGISMounts(std::string_view mountsOutput, const Paths& paths) {
  std::optional<Mount> data;
  for (Mount& m : parseMounts(mountsOutput))
    if (m.destination == kDataMount && !data) data = std::move(m);
  if (!data) return base::fail(base::Err("QGIS data mount /data not found"));
  if (data->rw != "false") return base::fail(base::Err("QGIS data mount must be read-only"));
  const std::string folder = dataFolder(paths);
  if (base::cleanPath(data->source) != folder)
    return base::fail(base::errorf("QGIS data mount /data comes from {}, not {}",
                                   base::quote(data->source), folder));
  return checkDataFolder(paths, false);
}

base::Status verifyQGIS(const sys::Context& ctx, Host& host, const Paths& paths, const Pins& pins,
                        const QGISCheck& check) {
  Findings found;
  auto st = checkSidecar(ctx, host, paths, pins, check, found);
  if (st) return {};
  base::Err err = sidecarFailure(st.error(), host, pins, found.containerSeen, found.exposed, check);
  // An interrupt during the checks ends as the run's cancellation.
  QUELTO_TRY(errIfCanceled(ctx));
  return base::fail(err);
}

base::Status ensureQGIS(const sys::Context& ctx, Host& host, bool start, std::ostream* out,
                        const Paths& paths, const Pins& pins, const QGISCheck& check) {
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Configuring QGIS Server...");
  CommandResult inspect = host.Run(ctx, "docker", {"image", "inspect", pins.QGISImage});
  if (!inspect.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    if (IsCanceled(inspect.err, ctx)) return base::fail(Fail(kSetupCanceled, inspect.err));
    progress(out, "Pulling QGIS image...");
    CommandResult pull = host.Run(ctx, "docker", {"pull", pins.QGISImage});
    if (!pull.ok()) {
      QUELTO_TRY(errIfCanceled(ctx));
      return base::fail(Failf(kQGISUnavailable, "pull {}: {} ({})", pins.QGISImage,
                              commandErr(pull), truncate(pull.output, 800)));
    }
  }
  if (!start) return {};

  // The folder must be a directory before anything mounts it; a sidecar
  // already running from it is stopped when it is not.
  if (auto st = checkDataFolder(paths, true); !st) {
    const bool exists = host.ContainerExists(containerName(pins));
    return base::fail(sidecarFailure(st.error(), host, pins, exists, {}, check));
  }

  const std::string unit(kQGISUnit);
  CommandResult enable = host.Run(ctx, "systemctl", {"enable", "--now", unit});
  if (!enable.ok()) {
    QUELTO_TRY(errIfCanceled(ctx));
    if (sys::nonDirectoryExists(paths.QGISSidecar)) {
      CommandResult script = host.Run(ctx, paths.QGISSidecar, {"start"});
      if (!script.ok()) {
        QUELTO_TRY(errIfCanceled(ctx));
        return base::fail(Failf(kQGISUnavailable, "start sidecar: {} ({})", commandErr(script),
                                truncate(script.output, 400)));
      }
    } else {
      return base::fail(Failf(kQGISUnavailable, "enable {}: {} ({})", unit, commandErr(enable),
                              truncate(enable.output, 400)));
    }
  }
  return verifyQGIS(ctx, host, paths, pins, check);
}

}  // namespace quelto::setup
