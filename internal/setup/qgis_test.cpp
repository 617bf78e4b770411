#include "internal/setup/qgis.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/pins.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"

namespace quelto::setup {
namespace {

using base::Err;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using testing::kExit1;
using testing::says;
using Reply = FakeHost::Reply;

const std::string kPortsInspect =
    "docker inspect -f {{range $p, $c := .HostConfig.PortBindings}}{{$p}}={{(index $c "
    "0).HostIp}}:{{(index $c 0).HostPort}};{{end}} quelto-qgis";
const std::string kMountsInspect =
    "docker inspect -f {{range .Mounts}}{{.Destination}} rw={{.RW}};{{end}} quelto-qgis";
const std::string kOWS = "http://127.0.0.1:8090/ows/";

std::string message(const base::Status& st) {
  return st ? "ok" : st.error().message();
}

// A sidecar that is published and mounted as it should be and answers.
void healthySidecar(FakeHost& host) {
  host.onRun(kPortsInspect, says("80/tcp=127.0.0.1:8090;\n"));
  host.onRun(kMountsInspect, says("/data rw=false;\n"));
  host.httpReplies[kOWS] = 200;
}

TEST(VerifyQGIS, PublishedPortsMustAllBeLoopback) {
  const std::string notLoopback = "QGIS unavailable: QGIS is not bound only to loopback (";
  const std::string wildcard =
      "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only";
  struct Case {
    std::string bindings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"80/tcp=127.0.0.1:8090;", "ok"},
      {"80/tcp=127.0.0.1:8090;8443/tcp=127.0.0.1:8443;", "ok"},
      {"", notLoopback + ")"},
      {"80/tcp=0.0.0.0:8090;", notLoopback + "80/tcp=0.0.0.0:8090;)"},
      {"80/tcp=127.0.0.1:8090;81/tcp=0.0.0.0:8091;", wildcard},
      {"80/tcp=0.0.0.0:8091;81/tcp=127.0.0.1:8090;", wildcard},
      // An empty host address publishes on every interface.
      {"80/tcp=127.0.0.1:8090;5432/tcp=:5432;",
       notLoopback + "80/tcp=127.0.0.1:8090;5432/tcp=:5432;)"},
      {"80/tcp=127.0.0.1:8090;81/tcp=:::8091;",
       notLoopback + "80/tcp=127.0.0.1:8090;81/tcp=:::8091;)"},
      {"80/tcp=192.168.1.5:8090;81/tcp=127.0.0.1:8090;",
       notLoopback + "80/tcp=192.168.1.5:8090;81/tcp=127.0.0.1:8090;)"},
      {"80/tcp=127.0.0.10:8090;", notLoopback + "80/tcp=127.0.0.10:8090;)"},
      {"garbage127.0.0.1", notLoopback + "garbage127.0.0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    FakeHost scripted;
    scripted.onRun(kPortsInspect, says("  " + c.bindings + "\n"));
    scripted.onRun(kMountsInspect, says("/data rw=false;\n"));
    scripted.httpReplies[kOWS] = 200;
    EXPECT_EQ(message(verifyQGIS(sys::Context::background(), scripted, Paths{}, DefaultPins())),
              c.want);
  }
}

TEST(VerifyQGIS, DataMustBeMountedReadOnlyAtData) {
  const std::string notFound = "QGIS unavailable: QGIS data mount /data not found";
  const std::string writable = "QGIS unavailable: QGIS data mount must be read-only";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data rw=false;", "ok"},
      {"/srv/data rw=true;/data rw=false;", "ok"},
      {"/tmp/cache rw=true;/data rw=false;/srv rw=true;", "ok"},
      {"/data rw=true;", writable},
      {"/data rw=;", writable},
      {"", notFound},
      {"/database rw=false;", notFound},
      {"/data/sub rw=false;", notFound},
      {"/srv/data rw=false;", notFound},
  };
  for (const auto& [mounts, want] : cases) {
    SCOPED_TRACE(mounts);
    FakeHost host;
    host.onRun(kPortsInspect, says("80/tcp=127.0.0.1:8090;"));
    host.onRun(kMountsInspect, says(mounts + "\n"));
    host.httpReplies[kOWS] = 200;
    EXPECT_EQ(message(verifyQGIS(sys::Context::background(), host, Paths{}, DefaultPins())), want);
  }
}

TEST(VerifyQGIS, AvailabilityAndInspectionFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> arrange;
    std::vector<std::string> calls;  // after the two inspections
    std::string want;
  };
  const std::vector<Case> cases = {
      {"any HTTP answer counts",
       [](FakeHost& h) { h.httpReplies[kOWS] = 500; },
       {"httpget " + kOWS},
       "ok"},
      {"TCP fallback opens",
       [](FakeHost& h) {
         h.httpReplies.erase(kOWS);
         h.dialReplies["127.0.0.1:8090"] = {};
       },
       {"httpget " + kOWS, "dial tcp 127.0.0.1:8090 3000ms"},
       "ok"},
      {"nothing listens",
       [](FakeHost& h) { h.httpReplies.erase(kOWS); },
       {"httpget " + kOWS, "dial tcp 127.0.0.1:8090 3000ms"},
       "QGIS unavailable: availability check: dial tcp 127.0.0.1:8090: connect: connection "
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    healthySidecar(host);
    c.arrange(host);
    EXPECT_EQ(message(verifyQGIS(sys::Context::background(), host, Paths{}, DefaultPins())),
              c.want);
    std::vector<std::string> want = {"run " + kPortsInspect, "run " + kMountsInspect};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_THAT(host.calls, ElementsAreArray(want));
  }

  const std::vector<std::pair<std::string, std::string>> inspections = {
      {kPortsInspect, "QGIS unavailable: inspect ports: exit status 1 ("},
      {kMountsInspect, "QGIS unavailable: inspect mounts: exit status 1 ("},
  };
  for (const auto& [command, prefix] : inspections) {
    SCOPED_TRACE(command);
    FakeHost host;
    host.onRun(command, {std::string(450, 'e'), kExit1});
    healthySidecar(host);
    EXPECT_EQ(message(verifyQGIS(sys::Context::background(), host, Paths{}, DefaultPins())),
              prefix + std::string(400, 'e') + "\u2026)");
  }
}

TEST(VerifyQGIS, ContainerNameAndPortComeFromThePins) {
  FakeHost host;
  Pins pins = DefaultPins();
  pins.QGISContainer = "";
  pins.QGISHostPort = "18090";
  host.onRun(kPortsInspect, says("80/tcp=127.0.0.1:18090;"));
  host.onRun(kMountsInspect, says("/data rw=false;"));
  host.httpReplies["http://127.0.0.1:18090/ows/"] = 404;
  EXPECT_EQ(message(verifyQGIS(sys::Context::background(), host, Paths{}, pins)), "ok");
}

TEST(EnsureQGIS, ImageStartAndVerify) {
  const std::string image = DefaultPins().QGISImage;
  const std::string inspect = "docker image inspect " + image;
  const std::string pull = "docker pull " + image;
  const std::string enable = "systemctl enable --now quelto-qgis";
  testing::TempDir dir("quelto-qgis");
  const std::string script = dir.write("qgis-sidecar.sh", "#!/bin/sh\n", 0755);
  struct Case {
    std::string name;
    bool start;
    bool imagePresent;
    Reply pullReply;
    Reply enableReply;
    std::string sidecar;  // QGISSidecar
    Reply scriptReply;
    std::vector<std::string> commands;
    std::string progress;
    std::string want;
  };
  const std::string configuring = "Configuring QGIS Server...\n";
  const std::string pulling = "Configuring QGIS Server...\nPulling QGIS image...\n";
  const std::vector<Case> cases = {
      {"start off: image only", false, true, {}, {}, script, {}, {inspect}, configuring, "ok"},
      {"start off: image pulled", false, false, {}, {}, script, {}, {inspect, pull}, pulling, "ok"},
      {"pull fails",
       true,
       false,
       {std::string(900, 'p'), kExit1},
       {},
       script,
       {},
       {inspect, pull},
       pulling,
       "QGIS unavailable: pull " + image + ": exit status 1 (" + std::string(800, 'p') + "\u2026)"},
      {"unit starts",
       true,
       true,
       {},
       {},
       script,
       {},
       {inspect, enable, kPortsInspect, kMountsInspect},
       configuring,
       "ok"},
      {"unit fails, script succeeds",
       true,
       true,
       {},
       {"Unit not found", kExit1},
       script,
       {},
       {inspect, enable, script + " start", kPortsInspect, kMountsInspect},
       configuring,
       "ok"},
      {"unit and script fail",
       true,
       true,
       {},
       {"Unit not found", kExit1},
       script,
       {std::string(500, 's'), Err("exit status 2")},
       {inspect, enable, script + " start"},
       configuring,
       "QGIS unavailable: start sidecar: exit status 2 (" + std::string(400, 's') + "\u2026)"},
      {"unit fails, no script",
       true,
       true,
       {},
       {std::string(500, 'u'), kExit1},
       dir.file("missing.sh"),
       {},
       {inspect, enable},
       configuring,
       "QGIS unavailable: enable quelto-qgis: exit status 1 (" + std::string(400, 'u') + "\u2026)"},
      {"unit fails, script path is a directory",
       true,
       true,
       {},
       {"no unit", kExit1},
       dir.path(),
       {},
       {inspect, enable},
       configuring,
       "QGIS unavailable: enable quelto-qgis: exit status 1 (no unit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (!c.imagePresent) host.onRun(inspect, {"Error: No such image", kExit1});
    host.onRun(pull, c.pullReply);
    host.onRun(enable, c.enableReply);
    host.onRun(script + " start", c.scriptReply);
    healthySidecar(host);
    Paths paths = testing::sandboxPaths(dir.path());
    paths.QGISSidecar = c.sidecar;
    std::ostringstream out;
    EXPECT_EQ(
        message(ensureQGIS(sys::Context::background(), host, c.start, &out, paths, DefaultPins())),
        c.want);
    EXPECT_THAT(host.commands(), ElementsAreArray(c.commands));
    EXPECT_EQ(out.str(), c.progress);
  }
}

TEST(EnsureQGIS, CancellationIsNotASidecarWarning) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  cancel();
  FakeHost host;
  EXPECT_EQ(message(ensureQGIS(ctx, host, true, nullptr, Paths{}, DefaultPins())),
            "Setup canceled: context canceled");
  EXPECT_THAT(host.commands(), ::testing::IsEmpty());

  // Cancelled while the image was inspected.
  auto [ctx2, cancel2] = sys::withCancel(sys::Context::background());
  FakeHost inspecting;
  inspecting.onRun("docker image inspect " + DefaultPins().QGISImage,
                   {"", Err("signal: killed", Err::canceled()), [&] { cancel2(); }});
  EXPECT_EQ(message(ensureQGIS(ctx2, inspecting, true, nullptr, Paths{}, DefaultPins())),
            "Setup canceled: context canceled");
  EXPECT_THAT(inspecting.commands(),
              ElementsAre("docker image inspect " + DefaultPins().QGISImage));
}

}  // namespace
}  // namespace quelto::setup
