/*
 * Runs verifyQGIS and ensureQGIS against a fake host that answers whole command lines with
 * prepared replies, then compares the final message and often the exact commands run. The fixture
 * starts from replies for a sidecar that passes the checks, and a test replaces the replies it is
 * about. Replies reach the host just before the call, so they are changed first and armed after.
 * The data folder is real, inside a temporary directory, because its checks go through the file
 * system. Table tests reset the fixture for each case, so no case sees another's replies, calls or
 * planted files.
 */
#include "internal/setup/qgis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/pins.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using base::Err;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using testing::kExit1;
using testing::says;
using Reply = FakeHost::Reply;

// The arguments are joined by single spaces with no shell quoting. The template is spelled out
// instead of taken from kQGISPortsTemplate, so editing it in the header makes the command
// comparisons below fail until this string follows.
const std::string kPortsInspect =
    "docker inspect -f {{range $p, $c := .HostConfig.PortBindings}}{{range "
    "$c}}{{$p}}={{.HostIp}}:{{.HostPort}};{{end}}{{end}} quelto-qgis";
// The reply is split at spaces into network mode, publish-all flag and image ID, so a replacement
// must keep the three in that order.
const std::string kContainerInspect =
    "docker inspect -f {{.HostConfig.NetworkMode}} {{.HostConfig.PublishAllPorts}} {{.Image}} "
    "quelto-qgis";
const std::string kMountsInspect =
    "docker inspect -f {{range .Mounts}}{{json .Destination}} {{json .Source}} rw={{.RW}};{{end}} "
    "quelto-qgis";
// Not the command ensureQGIS uses to see whether the image is present: that one has no -f, and is
// scripted separately where a test needs it.
const std::string kImageInspect = "docker image inspect -f {{.Id}} " + DefaultPins().QGISImage;
const std::string kStop = "docker stop -t 3 quelto-qgis";
// Built by checkSidecar from the pins' listen address, so it holds for the default pins; the test
// with another port registers its own URL.
const std::string kOWS = "http://127.0.0.1:8090/ows/";
const std::string kPinnedID = "sha256:" + std::string(64, 'c');
// The ending when no exposure was recorded. With one, the note reads "the container quelto-qgis,
// exposed on ADDR, has been stopped", so those cases spell it out.
const std::string kStopped = "; the container quelto-qgis has been stopped";

// Turns success and failure into one comparable string, so a table can hold "ok" beside the error
// texts.
std::string message(const base::Status& st) {
  return st ? "ok" : st.error().message();
}

// A data directory with its QGIS data folder, and a sidecar that is
// published, mounted and built as it should be and answers. A test changes
// the replies it needs, then arm() hands them to the host.
class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Also called inside the table loops. The temporary directory itself stays, so paths worked out
  // before a loop remain valid and a script written there survives. A failed ASSERT here leaves
  // this method, not the calling test.
  void reset() {
    host_ = FakeHost{};
    paths_ = testing::sandboxPaths(dir_.path());
    // Without a script path a failing unit has no fallback; tests of the fallback set the path
    // themselves.
    paths_.QGISSidecar.clear();
    (void)sys::removePath(folder());
    // checkQGISMounts opens the folder without creating it, so the passing state needs it on disk.
    ASSERT_TRUE(sys::mkdirAll(folder(), 0755));
    // Assigning the whole map also drops entries an earlier case added, such as a failing stop.
    replies_ = {
        {kPortsInspect, says("80/tcp=127.0.0.1:8090;\n")},
        {kContainerInspect, says("default false " + kPinnedID + "\n")},
        {kMountsInspect, says(mount(folder()))},
        {kImageInspect, says(kPinnedID + "\n")},
    };
    host_.httpReplies[kOWS] = 200;
  }

  // Call it after the last change to replies_. verify() does so itself; a test that calls
  // ensureQGIS or verifyQGIS directly on host_ has to do it first.
  void arm() {
    for (const auto& [command, reply] : replies_)
      host_.onRun(command, reply);
  }

  // Must give the same text as dataFolder() in the code under test, since the mount's source is
  // compared with it as a string.
  std::string folder() const { return paths_.DataDir + "/qgis"; }
  // The source goes between the quotes as it is, so a path with a quote or backslash must be
  // passed in already escaped.
  static std::string mount(const std::string& source, const std::string& rw = "false") {
    return "\"/data\" \"" + source + "\" rw=" + rw + ";\n";
  }

  // The short limit replaces the default 15 seconds. When nothing answers, the first two pauses of
  // 100 ms and 200 ms already use it up.
  base::Status verify(const QGISCheck& check = {.availabilityLimit = 300ms}) {
    arm();
    return verifyQGIS(sys::Context::background(), host_, paths_, DefaultPins(), check);
  }

  int stops() const { return static_cast<int>(std::ranges::count(host_.commands(), kStop)); }

  testing::TempDir dir_{"quelto-qgis"};
  Paths paths_;
  FakeHost host_;
  std::map<std::string, Reply> replies_;
};

// Each published binding is looked at, not only the first of each port.
TEST_F(Sidecar, EveryBindingMustBeLoopback) {
  // The trimmed output of the ports inspection follows in the parentheses, so the wanted texts
  // repeat the bindings.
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
      {"80/tcp=127.0.0.1:8090;80/tcp=127.0.0.1:8091;", "ok"},
      {"", notLoopback + ")" + kStopped},
      {"80/tcp=0.0.0.0:8090;",
       notLoopback +
           "80/tcp=0.0.0.0:8090;); the container quelto-qgis, exposed on 0.0.0.0:8090, has been "
           "stopped"},
      // A second binding of the same port.
      {"80/tcp=127.0.0.1:8090;80/tcp=0.0.0.0:8091;",
       wildcard + "; the container quelto-qgis, exposed on 0.0.0.0:8091, has been stopped"},
      {"80/tcp=127.0.0.1:8090;80/tcp=:::8091;",
       notLoopback +
           "80/tcp=127.0.0.1:8090;80/tcp=:::8091;); the container quelto-qgis, exposed on "
           "[::]:8091, has been stopped"},
      {"80/tcp=127.0.0.1:8090;81/tcp=0.0.0.0:8091;81/tcp=:::8091;",
       notLoopback + "80/tcp=127.0.0.1:8090;81/tcp=0.0.0.0:8091;81/tcp=:::8091;); the container "
                     "quelto-qgis, exposed on 0.0.0.0:8091, [::]:8091, has been stopped"},
      {"80/tcp=0.0.0.0:8091;81/tcp=127.0.0.1:8090;",
       wildcard + "; the container quelto-qgis, exposed on 0.0.0.0:8091, has been stopped"},
      // An empty host address publishes on every interface.
      {"80/tcp=127.0.0.1:8090;5432/tcp=:5432;",
       notLoopback +
           "80/tcp=127.0.0.1:8090;5432/tcp=:5432;); the container quelto-qgis, exposed on "
           "*:5432, has been stopped"},
      {"80/tcp=192.168.1.5:8090;81/tcp=127.0.0.1:8090;",
       notLoopback +
           "80/tcp=192.168.1.5:8090;81/tcp=127.0.0.1:8090;); the container quelto-qgis, exposed "
           "on 192.168.1.5:8090, has been stopped"},
      // Loopback, but not the address the application is given.
      {"80/tcp=127.0.0.10:8090;", notLoopback + "80/tcp=127.0.0.10:8090;)" + kStopped},
      {"80/tcp=127.0.0.1:8090;80/tcp=::1:8090;",
       notLoopback + "80/tcp=127.0.0.1:8090;80/tcp=::1:8090;)" + kStopped},
      {"garbage127.0.0.1",
       notLoopback +
           "garbage127.0.0.1); the container quelto-qgis, exposed on garbage127.0.0.1, has been "
           "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    reset();
    // The added spaces and newline must not show up in the wanted message, which quotes the
    // trimmed text.
    replies_[kPortsInspect] = says("  " + c.bindings + "\n");
    EXPECT_EQ(message(verify()), c.want);
    // A failed check leads to exactly one stop, and a passed one to none.
    EXPECT_EQ(stops(), c.want == "ok" ? 0 : 1);
  }
}

// The port bindings stay correct here, so the refusal comes from the second inspection alone. Each
// refusal records its own words for the exposure, which the stop note then repeats.
TEST_F(Sidecar, TheHostsNetworkAndEveryExposedPortAreExposure) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bridge false " + kPinnedID, "ok"},
      {"host false " + kPinnedID,
       "QGIS unavailable: QGIS uses the host's network; must be published on 127.0.0.1 only; the "
       "container quelto-qgis, exposed on the host's network, has been stopped"},
      {"default true " + kPinnedID,
       "QGIS unavailable: QGIS publishes all its exposed ports; must be published on 127.0.0.1 "
       "only; the container quelto-qgis, exposed on every interface, has been stopped"},
  };
  for (const auto& [state, want] : cases) {
    SCOPED_TRACE(state);
    reset();
    replies_[kContainerInspect] = says(state + "\n");
    EXPECT_EQ(message(verify()), want);
  }
}

// The first mount whose destination is exactly /data decides, whatever stands before or after it.
// Its rw value must be the text "false", so an empty one is refused like "true". The source is
// cleaned before it is compared, which is why a trailing slash passes. "/data rw=false;" does not
// start with a JSON string, so parsing stops there and no mount is found.
TEST_F(Sidecar, DataMustBeTheQGISDataFolderReadOnly) {
  const std::string notFound = "QGIS unavailable: QGIS data mount /data not found" + kStopped;
  const std::string writable = "QGIS unavailable: QGIS data mount must be read-only" + kStopped;
  // Built once from the paths SetUp made; the reset in the loop recreates the folder at the same
  // place. In the last case the escaped quote belongs to the source and does not end it, so the
  // path is the folder's name followed by "x and differs from the folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {mount(folder()), "ok"},
      {mount(folder() + "/"), "ok"},
      {"\"/srv/data\" \"/tmp/x\" rw=true;" + mount(folder()), "ok"},
      {"\"/tmp/cache\" \"/tmp/c\" rw=true;" + mount(folder()) + "\"/srv\" \"/srv\" rw=true;", "ok"},
      // The source as the json template function escapes it.
      {"\"/data\" \"" + paths_.DataDir + "\\/qgis\" rw=false;", "ok"},
      {mount(folder(), "true"), writable},
      {mount(folder(), ""), writable},
      {"", notFound},
      {"\"/database\" \"" + folder() + "\" rw=false;", notFound},
      {"\"/data/sub\" \"" + folder() + "\" rw=false;", notFound},
      {"\"/srv/data\" \"" + folder() + "\" rw=false;", notFound},
      {"/data rw=false;", notFound},
      {mount("/etc"),
       "QGIS unavailable: QGIS data mount /data comes from \"/etc\", not " + folder() + kStopped},
      {mount(paths_.DataDir), "QGIS unavailable: QGIS data mount /data comes from \"" +
                                  paths_.DataDir + "\", not " + folder() + kStopped},
      {"\"/data\" \"" + folder() + "\\\"x\" rw=false;",
       "QGIS unavailable: QGIS data mount /data comes from \"" + folder() + "\\\"x\", not " +
           folder() + kStopped},
  };
  for (const auto& [mounts, want] : cases) {
    SCOPED_TRACE(mounts);
    reset();
    replies_[kMountsInspect] = says(mounts);
    EXPECT_EQ(message(verify()), want);
  }
}

// The data directory belongs to the service user, so the folder's name is
// looked at through its descriptor: a link planted there would hand the
// container its target.
TEST_F(Sidecar, TheDataFolderMustBeADirectoryOfItsOwn) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string want;
  };
  // Each plant function finds the folder's name free, because the loop removes what reset() made
  // there.
  const std::vector<Case> cases = {
      {"a link the service user made",
       [](const std::string& f) {
         ASSERT_EQ(::symlink("/etc", f.c_str()), 0);
         // lchown changes the link itself, where chown would follow it to /etc. The owner has to
         // be other than uid 0, because the link check lets root's own links pass. Giving a file
         // to another user takes root's privilege, so this case needs it too.
         ASSERT_EQ(::lchown(f.c_str(), 4242, 4242), 0);
       },
       " is a symbolic link owned by uid 4242"},
      {"a file", [](const std::string& f) { ASSERT_TRUE(sys::writeFileSync(f, "", 0644)); },
       " is not a directory"},
      {"missing", [](const std::string&) {}, " is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(sys::removePath(folder()));
    c.plant(folder());
    // The mounts reply still names the right folder, so the source comparison passes and the
    // failure comes from opening the folder.
    EXPECT_EQ(message(verify()),
              "QGIS unavailable: QGIS data folder " + folder() + c.want + kStopped);

    // Before a start the folder is made when missing; anything else there
    // stops the stage before the sidecar starts, and a running sidecar with it.
    for (bool running : {false, true}) {
      SCOPED_TRACE(running ? "a sidecar runs" : "no sidecar");
      reset();
      ASSERT_TRUE(sys::removePath(folder()));
      c.plant(folder());
      // The folder is checked before any inspection, so ensureQGIS asks the host whether the
      // container exists to decide if there is something to stop.
      if (running) host_.containers.insert("quelto-qgis");
      arm();
      auto st = ensureQGIS(sys::Context::background(), host_, true, nullptr, paths_, DefaultPins(),
                           {.availabilityLimit = 300ms});
      // Creating the folder cures just this case: the unit is then enabled and the checks run
      // through to success.
      if (c.name == "missing") {
        EXPECT_EQ(message(st), "ok");
        auto info = sys::lstatPath(folder());
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->isDir);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so an extra special bit would fail as well.
        EXPECT_EQ(info->mode & 07777, 0755u);
        continue;
      }
      EXPECT_EQ(message(st), "QGIS unavailable: QGIS data folder " + folder() + c.want +
                                 (running ? kStopped : ""));
      // The unit must not be enabled, since that could start a container on the refused folder.
      EXPECT_EQ(std::ranges::count(host_.commands(), "systemctl enable --now quelto-qgis"), 0);
      EXPECT_EQ(stops(), running ? 1 : 0);
    }
  }
}

// The running image's ID ends in 64 times d and the pinned one in 64 times c. The message names
// both, so a wrong order of the two would show.
TEST_F(Sidecar, TheContainerMustRunThePinnedImage) {
  replies_[kContainerInspect] = says("default false sha256:" + std::string(64, 'd'));
  EXPECT_EQ(message(verify()), "QGIS unavailable: QGIS runs image sha256:" + std::string(64, 'd') +
                                   ", not the pinned " + DefaultPins().QGISImage + " (" +
                                   kPinnedID + ")" + kStopped);

  reset();
  // The container was already inspected by the time the pinned image is looked up, so a failed
  // lookup stops it too.
  replies_[kImageInspect] = {"Error: No such image", kExit1};
  EXPECT_EQ(message(verify()), "QGIS unavailable: inspect image " + DefaultPins().QGISImage +
                                   ": exit status 1 (Error: No such image)" + kStopped);
}

// A host whose endpoint refuses a given number of requests before it answers.
class LateHost : public FakeHost {
 public:
  // Refused requests are recorded like answered ones, so the test can count the total. Once the
  // refusals are used up, the base class answers from its replies.
  base::Expected<int> HTTPGet(const sys::Context& ctx, const std::string& url) override {
    if (refusals > 0) {
      --refusals;
      calls.push_back("httpget " + url);
      return base::fail(Err("Get \"" + url + "\": connection refused"));
    }
    return FakeHost::HTTPGet(ctx, url);
  }
  int refusals = 0;
};

// Uses the default limit, as the three refusals cost pauses of 100, 200 and 400 ms, 700 ms
// together, which the fixture's 300 ms would not cover.
TEST_F(Sidecar, AvailabilityWaitsForASidecarThatStartsLate) {
  LateHost late;
  late.refusals = 3;
  // This test has its own host, so the replies go there directly; arm() would hand them to host_.
  for (const auto& [command, reply] : replies_)
    late.onRun(command, reply);
  // A 404 still shows that something is listening, and the check asks for no more than an answer.
  late.httpReplies[kOWS] = 404;
  EXPECT_EQ(message(verifyQGIS(sys::Context::background(), late, paths_, DefaultPins())), "ok");
  // Three refused requests and the one that was answered.
  EXPECT_EQ(std::ranges::count(late.calls, "httpget " + kOWS), 4);
  EXPECT_EQ(std::ranges::count(late.calls, "dial tcp 127.0.0.1:8090 3000ms"), 0);
}

TEST_F(Sidecar, AvailabilityAndInspectionFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"any HTTP answer counts", [](FakeHost& h) { h.httpReplies[kOWS] = 500; }, "ok"},
      {"TCP fallback opens",
       [](FakeHost& h) {
         // Without an HTTP answer the loop runs to its limit, and a single TCP connection then
         // decides.
         h.httpReplies.erase(kOWS);
         h.dialReplies["127.0.0.1:8090"] = {};
       },
       "ok"},
      {"nothing listens", [](FakeHost& h) { h.httpReplies.erase(kOWS); },
       "QGIS unavailable: availability check: dial tcp 127.0.0.1:8090: connect: connection "
       "refused" +
           kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange(host_);
    EXPECT_EQ(message(verify()), c.want);
    // The inspections in the order checkSidecar makes them; the list is compared as a whole, so an
    // extra or reordered command fails the test.
    std::vector<std::string> commands = {kPortsInspect, kContainerInspect, kMountsInspect,
                                         kImageInspect};
    if (c.want != "ok") commands.push_back(kStop);
    EXPECT_THAT(host_.commands(), ElementsAreArray(commands));
    // The connection is tried once and only after the HTTP wait has failed; 3000ms is its own
    // timeout, apart from the availability limit.
    EXPECT_EQ(std::ranges::count(host_.calls, "dial tcp 127.0.0.1:8090 3000ms"),
              c.name == "any HTTP answer counts" ? 0 : 1);
  }

  // A container that cannot be inspected is not there to be stopped.
  const std::vector<std::pair<std::string, std::string>> inspections = {
      {kPortsInspect, "QGIS unavailable: inspect ports: exit status 1 ("},
      {kContainerInspect, "QGIS unavailable: inspect container: exit status 1 ("},
      {kMountsInspect, "QGIS unavailable: inspect mounts: exit status 1 ("},
  };
  for (const auto& [command, prefix] : inspections) {
    SCOPED_TRACE(command);
    reset();
    // 450 characters are more than the 400 the message keeps, so the wanted text holds 400 of them
    // and an ellipsis.
    replies_[command] = {std::string(450, 'e'), kExit1};
    // The container counts as seen once the ports inspection succeeds. A later failure therefore
    // stops it, while a failure of that first one does not.
    const bool seen = command != kPortsInspect;
    EXPECT_EQ(message(verify()),
              prefix + std::string(400, 'e') + "\u2026)" + (seen ? kStopped : ""));
    EXPECT_EQ(stops(), seen ? 1 : 0);
  }
}

// With the stop refused, the message keeps the original cause and the exposure, adds the stop's
// own error, and leftRunning is set for the caller.
TEST_F(Sidecar, AContainerThatCannotBeStoppedIsReportedAsRunning) {
  replies_[kPortsInspect] = says("80/tcp=127.0.0.1:8090;80/tcp=0.0.0.0:8091;");
  replies_[kStop] = {"Error response from daemon: cannot stop", kExit1};
  bool leftRunning = false;
  EXPECT_EQ(message(verify({.availabilityLimit = 300ms, .leftRunning = &leftRunning})),
            "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only; the container "
            "quelto-qgis, exposed on 0.0.0.0:8091, could not be stopped: exit status 1 (Error "
            "response from daemon: cannot stop)");
  EXPECT_TRUE(leftRunning);

  // A stopped one is not.
  reset();
  // The reset removed the failing stop reply, so the check fails again but this time the stop
  // works.
  replies_[kPortsInspect] = says("80/tcp=0.0.0.0:8091;");
  bool stopped = false;
  // The variable receives leftRunning, which is written just when a stop fails, so it must keep
  // its false.
  EXPECT_FALSE(verify({.availabilityLimit = 300ms, .leftRunning = &stopped}));
  EXPECT_FALSE(stopped);
}

// An empty container name falls back to quelto-qgis, which the prepared inspect commands expect.
// The port from the pins goes into the URL; the binding check looks at addresses and does not
// compare ports.
TEST_F(Sidecar, ContainerNameAndPortComeFromThePins) {
  Pins pins = DefaultPins();
  pins.QGISContainer = "";
  pins.QGISHostPort = "18090";
  replies_[kPortsInspect] = says("80/tcp=127.0.0.1:18090;");
  host_.httpReplies["http://127.0.0.1:18090/ows/"] = 404;
  arm();
  EXPECT_EQ(message(verifyQGIS(sys::Context::background(), host_, paths_, pins)), "ok");
}

TEST_F(Sidecar, EnsureImageStartAndVerify) {
  const std::string image = DefaultPins().QGISImage;
  const std::string inspect = "docker image inspect " + image;
  const std::string pull = "docker pull " + image;
  const std::string enable = "systemctl enable --now quelto-qgis";
  // Written once for the whole table: reset() clears the QGIS data folder, and this file lies
  // outside it.
  const std::string script = dir_.write("qgis-sidecar.sh", "#!/bin/sh\n", 0755);
  const std::vector<std::string> checks = {kPortsInspect, kContainerInspect, kMountsInspect,
                                           kImageInspect};
  // The commands are the exact list in order, so a case also shows what must not run after a
  // failure. Cases are filled by position, so a new field has to keep the order of the
  // initializers below.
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
  // A start that succeeds goes straight on to verification, so its command list ends with the four
  // inspections.
  auto then = [&checks](std::vector<std::string> first) {
    first.insert(first.end(), checks.begin(), checks.end());
    return first;
  };
  // An empty Reply means success without output. The script is tried after the unit fails, and
  // just when its path exists and is no directory; otherwise the unit's own error is reported.
  // Outputs of 900 and 500 characters go past the limits of 800 for the pull and 400 for the start
  // commands.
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
      {"unit starts", true, true, {}, {}, script, {}, then({inspect, enable}), configuring, "ok"},
      {"unit fails, script succeeds",
       true,
       true,
       {},
       {"Unit not found", kExit1},
       script,
       {},
       then({inspect, enable, script + " start"}),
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
       dir_.file("missing.sh"),
       {},
       {inspect, enable},
       configuring,
       "QGIS unavailable: enable quelto-qgis: exit status 1 (" + std::string(400, 'u') + "\u2026)"},
      {"unit fails, script path is a directory",
       true,
       true,
       {},
       {"no unit", kExit1},
       dir_.path(),
       {},
       {inspect, enable},
       configuring,
       "QGIS unavailable: enable quelto-qgis: exit status 1 (no unit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A present image needs no entry here, as the plain inspect succeeds without a prepared reply.
    if (!c.imagePresent) replies_[inspect] = {"Error: No such image", kExit1};
    replies_[pull] = c.pullReply;
    replies_[enable] = c.enableReply;
    replies_[script + " start"] = c.scriptReply;
    paths_.QGISSidecar = c.sidecar;
    arm();
    std::ostringstream out;
    EXPECT_EQ(message(ensureQGIS(sys::Context::background(), host_, c.start, &out, paths_,
                                 DefaultPins())),
              c.want);
    EXPECT_THAT(host_.commands(), ElementsAreArray(c.commands));
    EXPECT_EQ(out.str(), c.progress);
  }
}

TEST_F(Sidecar, CancellationIsNotASidecarWarning) {
  const std::string image = "docker image inspect " + DefaultPins().QGISImage;
  const std::string enable = "systemctl enable --now quelto-qgis";
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  // Cancelled before the call, so ensureQGIS returns at its first check and no command may run.
  cancel();
  FakeHost canceled;
  EXPECT_EQ(message(ensureQGIS(ctx, canceled, true, nullptr, paths_, DefaultPins())),
            "Setup canceled: context canceled");
  EXPECT_THAT(canceled.commands(), ::testing::IsEmpty());

  // Cancelled while a command ran: the same text whichever it was, and
  // nothing runs after it.
  const std::string script = dir_.write("qgis-sidecar.sh", "#!/bin/sh\n", 0755);
  struct Case {
    std::string command;
    std::string sidecar;
    std::vector<std::string> commands;
  };
  const Reply killed = {"", Err("signal: killed", Err::canceled())};
  // With the unit interrupted, the script must not run although it exists, because cancellation is
  // checked before the fallback. In the last case the container has been seen but no stop is
  // listed: a cancelled run is handed back without stopping it.
  const std::vector<Case> cases = {
      {image, script, {image}},
      {enable, "", {image, enable}},
      {enable, script, {image, enable}},
      {script + " start", script, {image, enable, script + " start"}},
      {kPortsInspect, "", {image, enable, kPortsInspect}},
      {kMountsInspect, "", {image, enable, kPortsInspect, kContainerInspect, kMountsInspect}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.sidecar);
    reset();
    auto [runCtx, stop] = sys::withCancel(sys::Context::background());
    // The unit fails by itself when the script is the one interrupted.
    if (c.command == script + " start") replies_[enable] = {"no unit", kExit1};
    // The callback cancels the context while the command runs, so both the command's error and the
    // context report the interruption.
    replies_[c.command] = {killed.output, killed.err, [&stop] { stop(); }};
    paths_.QGISSidecar = c.sidecar;
    arm();
    EXPECT_EQ(message(ensureQGIS(runCtx, host_, true, nullptr, paths_, DefaultPins())),
              "Setup canceled: context canceled");
    EXPECT_THAT(host_.commands(), ElementsAreArray(c.commands));
  }

  // Cancelled during the wait for the endpoint.
  reset();
  auto [waitCtx, interrupt] = sys::withCancel(sys::Context::background());
  host_.httpReplies.erase(kOWS);
  // The inspection itself succeeds with the right ID, so the checks reach the endpoint wait with
  // the context already cancelled.
  replies_[kImageInspect] = {kPinnedID, std::nullopt, [&interrupt] { interrupt(); }};
  arm();
  EXPECT_EQ(message(verifyQGIS(waitCtx, host_, paths_, DefaultPins())),
            "Setup canceled: context canceled");
  // Cancellation is checked between the wait and the TCP attempt, so the connection is not tried.
  EXPECT_EQ(std::ranges::count(host_.calls, "dial tcp 127.0.0.1:8090 3000ms"), 0);
}

}  // namespace
}  // namespace quelto::setup
