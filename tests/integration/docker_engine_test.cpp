// The container-runtime stages against a real Docker Engine: a dockerd this
// test starts, a loopback registry for digest-pinned pulls, and images made
// from busybox. The runtime manifest is written here with the registry's
// digests, as a package build would write it.
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/docker.h"
#include "internal/setup/errors.h"
#include "internal/setup/paths.h"
#include "internal/setup/pins.h"
#include "internal/setup/qgis.h"
#include "internal/setup/testing/docker_engine.h"
#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"
#include "internal/sys/net.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;

using testing::DockerEngine;
using ::testing::HasSubstr;
using testing::kRegistry;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;

const std::string kGDALRepo = std::string(kRegistry) + "/quelto/quelto-gdal";
// The tag never changes, whatever version the pushed image prints, so two pushes differ only by
// digest. Its 3.13.3 agrees with the GDAL_VERSION that writeManifest records.
const std::string kGDALTag = kGDALRepo + ":3.13.3-1";
const std::string kQGISTag = std::string(kRegistry) + "/quelto/qgis-server:3.40";

// Builds the script that takes the place of gdalinfo in the image. It ignores its arguments and
// prints one line: "3.13.3" gives "GDAL 3.13.3, released 2026/01/15", which the tests compare with
// the line ensureGDALImage returns.
std::string gdalinfo(const std::string& version) {
  return "#!/bin/sh\necho \"GDAL " + version + ", released 2026/01/15\"\n";
}

// Turns a status into one string, so a single EXPECT_EQ covers success ("ok") and the exact error
// text, and a failed check prints the real message.
std::string message(const base::Status& st) {
  return st ? "ok" : st.error().message();
}

// GoogleTest builds a new fixture object for each test, so each test starts its own engine and
// shares no images or containers with the others.
class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    engine_ = DockerEngine::start(why);
    if (!engine_) QUELTO_SKIP() << "no Docker Engine on this machine: " << why;
  }

  // Pushes a GDAL image whose gdalinfo prints version under the pinned tag
  // and returns its digest; nothing stays in the engine's store.
  std::string pushGDAL(const std::string& version) {
    // A test may call pushGDAL twice, so the registry start has to answer "ok" when it is asked
    // for again. The checks are EXPECT rather than ASSERT because ASSERT can only be used in a
    // function that returns void.
    EXPECT_EQ(message(engine_->startRegistry()), "ok");
    EXPECT_EQ(message(engine_->importImage(kGDALTag, {{"/usr/bin/gdalinfo", gdalinfo(version)}})),
              "ok");
    auto digest = engine_->pushAndForget(kGDALTag);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // digest that holds a value. After a failure the function still returns, with an empty digest.
    EXPECT_TRUE(digest) << digest.error().message();
    return digest.value_or("");
  }

  // The runtime manifest of a package built against the loopback registry.
  Pins writeManifest(const std::string& gdalDigest, const std::string& qgisDigest,
                     const std::string& container, int port) {
    // Each image reference is written as tag@digest. GDAL_VERSION is fixed at 3.13.3, so an image
    // that prints anything else contradicts the manifest. A second call in one test reuses the
    // file name; Pins loaded earlier are separate values. The path is kept in manifest_ for tests
    // that pass it on through the environment.
    manifest_ = engine_->scratch().write(
        "runtime.env",
        fmt::format("GDAL_IMAGE={}@{}\nGDAL_VERSION=3.13.3\nQGIS_IMAGE={}@{}\n"
                    "QGIS_CONTAINER={}\nQGIS_HOST_PORT={}\nQGIS_MEMORY=256m\nQGIS_CPUS=1\n",
                    kGDALTag, gdalDigest, kQGISTag, qgisDigest, container, port));
    // The pins come from parsing the written file, so the tests work with references as LoadPins
    // reads them, not with strings put together here.
    auto pins = LoadPins({manifest_});
    EXPECT_TRUE(pins) << pins.error().message();
    return pins.value_or(Pins{});
  }

  // "docker image inspect" looks only in the engine's local store and does not pull, so asking the
  // question cannot change the answer.
  bool imagePresent(const std::string& ref) {
    return engine_->docker({"image", "inspect", ref}).ok();
  }

  std::unique_ptr<DockerEngine> engine_;
  std::string manifest_;
  SystemHost host_;
  // The docker client picks its daemon from DOCKER_HOST, so a value inherited from the caller's
  // shell could send commands to another engine. As a member this takes effect before SetUp runs.
  ScopedEnv dockerHost_{"DOCKER_HOST", std::nullopt};
  const sys::Context ctx_ = sys::Context::background();
};

TEST_F(DockerEngineTest, UsableEngineGivesTheServiceUserAccess) {
  if (commandExists(host_, {"runuser"}).empty()) QUELTO_SKIP() << "runuser is not installed";
  auto user = testing::SystemUser::create("qdock");
  ASSERT_TRUE(user) << user.error().message();
  const std::string name = (*user)->name();
  // Membership must be absent at first; otherwise the checks after ensureDocker would pass without
  // the stage having done anything.
  ASSERT_FALSE(host_.UserInGroup(name, "docker"));
  // Before the stage the user cannot reach the socket.
  ASSERT_FALSE(host_.Run(ctx_, "runuser", {"-u", name, "--", "docker", "info"}).ok());

  std::ostringstream out;
  EXPECT_EQ(message(ensureDocker(ctx_, host_, name, &out, {.NonInteractive = true})), "ok");
  EXPECT_TRUE(host_.UserInGroup(name, "docker"));
  // runuser sets up the user's groups anew for each command, so the new membership counts at once.
  // A process already running as that user would keep its old groups.
  EXPECT_TRUE(host_.Run(ctx_, "runuser", {"-u", name, "--", "docker", "info"}).ok());
  EXPECT_EQ(out.str(), "");  // nothing installed, nothing enabled
}

TEST_F(DockerEngineTest, GDALImageIsPulledByDigestAndProven) {
  const std::string digest = pushGDAL("3.13.3");
  Pins pins = writeManifest(digest, digest, "unused", 1);
  // The image must be missing here, or the "Pulling GDAL image..." line expected below would have
  // no reason to appear.
  ASSERT_FALSE(imagePresent(pins.GDALImage));

  std::ostringstream out;
  auto line = ensureGDALImage(ctx_, host_, &out, pins);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "GDAL 3.13.3, released 2026/01/15");
  // Verification is announced first, and the pull follows only because the image was not there.
  // The second call, with the image present, prints the first line alone.
  EXPECT_EQ(out.str(), "Verifying GDAL image...\nPulling GDAL image...\n");
  EXPECT_TRUE(imagePresent(pins.GDALImage));

  // Present now: verified again without a pull.
  std::ostringstream again;
  ASSERT_TRUE(ensureGDALImage(ctx_, host_, &again, pins));
  EXPECT_EQ(again.str(), "Verifying GDAL image...\n");
  // The test container ran without a network and was removed.
  EXPECT_EQ(engine_->docker({"ps", "-aq"}).output, "");
}

TEST_F(DockerEngineTest, TheDigestDecidesWhichImageRuns) {
  const std::string pinned = pushGDAL("3.13.3");
  // Later, another image is pushed under the same tag, and the engine holds
  // it under that tag too.
  const std::string other = pushGDAL("3.12.1");
  // The two images differ only in the version their script prints. Equal digests would leave
  // nothing for the rest of the test to tell apart.
  ASSERT_NE(pinned, other);
  // Pulling by tag fetches the latest push, so locally the tag now names the 3.12.1 image. A stage
  // that ran the tag without its digest would get the wrong version.
  ASSERT_TRUE(engine_->docker({"pull", kGDALTag}).ok());

  // The manifest names the same tag as the image just pulled but the digest of the first push, so
  // the 3.13.3 line below can come only from the digest being followed.
  Pins good = writeManifest(pinned, pinned, "unused", 1);
  auto line = ensureGDALImage(ctx_, host_, nullptr, good);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "GDAL 3.13.3, released 2026/01/15");

  // Pinned to the other digest, the same tag fails the version check.
  Pins wrong = writeManifest(other, other, "unused", 1);
  auto bad = ensureGDALImage(ctx_, host_, nullptr, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "GDAL image pull failed: pinned GDAL 3.13.3 not found in \"GDAL 3.12.1, released "
            "2026/01/15\"");
}

TEST_F(DockerEngineTest, ATestContainerPastItsLimitIsStopped) {
  ASSERT_EQ(message(engine_->startRegistry()), "ok");
  // With exec, sleep replaces the shell as the container's main process. Its 600 seconds go far
  // beyond the 3-second limit passed below, so the command cannot finish by itself in time.
  ASSERT_EQ(message(engine_->importImage(kGDALTag,
                                         {{"/usr/bin/gdalinfo", "#!/bin/sh\nexec sleep 600\n"}})),
            "ok");
  auto digest = engine_->pushAndForget(kGDALTag);
  ASSERT_TRUE(digest) << digest.error().message();
  Pins pins = writeManifest(*digest, *digest, "unused", 1);
  // The image is already in the store, so the first verification has something to run and reaches
  // the command that hangs.
  ASSERT_TRUE(engine_->docker({"pull", pins.GDALImage}).ok());

  auto r = ensureGDALImage(ctx_, host_, nullptr, pins, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("GDAL image pull failed: verify: signal: killed"));
  // Killing the docker client does not stop the container it started, so an empty list shows that
  // the container was removed as well. The -a flag makes stopped containers count too.
  EXPECT_EQ(engine_->docker({"ps", "-aq"}).output, "");
}

TEST_F(DockerEngineTest, AnImageMissingFromTheRegistryIsAPullFailure) {
  ASSERT_EQ(message(engine_->startRegistry()), "ok");
  // Sixty-four hex digits make a well-formed sha256 digest, so the reference parses and the
  // failure comes from the registry, to which this test has pushed nothing.
  Pins pins = writeManifest("sha256:" + std::string(64, '0'), "sha256:" + std::string(64, '0'),
                            "unused", 1);
  auto r = ensureGDALImage(ctx_, host_, nullptr, pins);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("GDAL image pull failed: exit status 1 ("));
  EXPECT_THAT(r.error().message(), HasSubstr("not found"));
}

// A host over the real system that keeps what each HTTP request got.
class RecordingHost : public SystemHost {
 public:
  // Passes the request to the real host and returns its result unchanged. On the way it stores the
  // status code as text, such as "404", or the error message, in the order of the attempts.
  base::Expected<int> HTTPGet(const sys::Context& ctx, const std::string& url) override {
    auto r = SystemHost::HTTPGet(ctx, url);
    answers.push_back(r ? std::to_string(*r) : r.error().message());
    return r;
  }
  std::vector<std::string> answers;
};

class EngineSidecarTest : public DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // A skip in the base SetUp ends only that function. Without this check the code below would
    // use engine_ while it is null.
    if (IsSkipped()) return;
    ASSERT_EQ(message(engine_->startRegistry()), "ok");
    // The -f flag keeps httpd in the foreground, so the container lives as long as the server. It
    // serves /data, where the tests mount the host folder.
    ASSERT_EQ(
        message(engine_->importImage(kQGISTag, {}, {"httpd", "-f", "-p", "80", "-h", "/data"})),
        "ok");
    auto digest = engine_->pushAndForget(kQGISTag);
    ASSERT_TRUE(digest) << digest.error().message();
    // The port is picked before the manifest is written because the manifest records it. It is
    // closed at this moment but not reserved.
    port_ = testing::closedLocalPort();
    pins_ = writeManifest("sha256:" + std::string(64, 'a'), *digest, container_, port_);
    paths_.DataDir = engine_->scratch().file("data");
    paths_.QGISSidecar = std::string(QUELTO_APP_DIR) + "/lib/qgis-sidecar.sh";
    ASSERT_EQ(message(sys::mkdirAll(paths_.DataDir, 0750)), "ok");
  }

  // SetUp creates DataDir but not this folder: one test expects ensureQGIS to make it, and another
  // puts a link in its place.
  std::string folder() const { return paths_.DataDir + "/qgis"; }

  // The container's State.Running, or the failure.
  std::string running() const {
    auto r = engine_->docker({"inspect", "-f", "{{.State.Running}}", container_});
    // The result is "true" or "false" for an existing container and starts with "inspect failed"
    // for one that does not exist, so tests can also assert that there is no container.
    return r.ok() ? base::trimmed(r.output) : "inspect failed: " + r.output;
  }

  std::string container_ = "quelto-qgis-test-" + std::to_string(::getpid());
  int port_ = 0;
  Pins pins_;
  Paths paths_ = DefaultPaths(Environment{});
};

TEST_F(EngineSidecarTest, PackagedScriptStartsAContainerThatPassesTheChecks) {
  // Both variables name the same manifest and data directory as pins_ and paths_, so a script that
  // reads the environment and the checks that take arguments describe one sidecar.
  ScopedEnv manifest("QUELTO_RUNTIME_FILE", manifest_);
  ScopedEnv data("QUELTO_DATA_DIR", paths_.DataDir);
  std::ostringstream out;
  // No systemd here: the unit cannot start, so the packaged script does.
  EXPECT_EQ(message(ensureQGIS(ctx_, host_, true, &out, paths_, pins_)), "ok");
  EXPECT_EQ(out.str(), "Configuring QGIS Server...\nPulling QGIS image...\n");
  auto ports = engine_->docker({"port", container_});
  // docker port prints a line per binding, so equality with this single line also rules out a
  // further published port or address.
  EXPECT_EQ(base::trimmed(ports.output), fmt::format("80/tcp -> 127.0.0.1:{}", port_));
  // The stage made the folder the container serves.
  auto info = sys::lstatPath(folder());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir);
  EXPECT_EQ(running(), "true");

  // With the start stage skipped only the (now present) image is checked.
  std::ostringstream skipped;
  EXPECT_EQ(message(ensureQGIS(ctx_, host_, false, &skipped, paths_, pins_)), "ok");
  EXPECT_EQ(skipped.str(), "Configuring QGIS Server...\n");
}

TEST_F(EngineSidecarTest, ContainersThatBreakThePromisesAreStopped) {
  ASSERT_EQ(message(sys::mkdirAll(folder(), 0755)), "ok");
  const std::string elsewhere = engine_->scratch().file("elsewhere");
  ASSERT_EQ(message(sys::mkdirAll(elsewhere, 0755)), "ok");
  const std::string otherImage = std::string(kRegistry) + "/quelto/qgis-server:other";
  // The extra file gives this image a different ID from the pinned one, although both run the same
  // command. It is not pushed, so it stays in the local store for the last case.
  ASSERT_EQ(message(engine_->importImage(otherImage, {{"/srv/marker", "other"}},
                                         {"httpd", "-f", "-p", "80", "-h", "/data"})),
            "ok");
  // Pulls only when the image is absent. It has to be local before the loop because its ID is read
  // next for the expected message of the "another image" case.
  ASSERT_TRUE(imagePresent(pins_.QGISImage) || engine_->docker({"pull", pins_.QGISImage}).ok());
  const std::string pinnedID =
      base::trimmed(engine_->docker({"image", "inspect", "-f", "{{.Id}}", pins_.QGISImage}).output);
  const std::string otherID =
      base::trimmed(engine_->docker({"image", "inspect", "-f", "{{.Id}}", otherImage}).output);
  ASSERT_NE(pinnedID, otherID);

  const int second = testing::closedLocalPort();
  const std::string loopback = fmt::format("127.0.0.1:{}:80", port_);
  const std::string readOnly = folder() + ":/data:ro";
  const std::string stopped = fmt::format("; the container {} has been stopped", container_);
  // Two endings are expected: failures about ports or the network also say where the container was
  // exposed, while mount and image failures use the plain text in stopped.
  const auto exposed = [this](const std::string& where) {
    return fmt::format("; the container {}, exposed on {}, has been stopped", container_, where);
  };
  struct Case {
    std::string name;
    std::vector<std::string> runArgs;
    std::string want;
    std::string image = "";                 // the pinned one when empty
    std::vector<std::string> command = {};  // the image's own when empty
  };
  const std::vector<Case> cases = {
      {"as the package starts it", {"-p", loopback, "-v", readOnly}, "ok"},
      {"all interfaces",
       {"-p", fmt::format("{}:80", port_), "-v", readOnly},
       fmt::format("QGIS unavailable: QGIS is not bound only to loopback (80/tcp=:{};)", port_) +
           exposed(fmt::format("*:{}", port_))},
      {"a second port on all interfaces",
       {"-p", loopback, "-p", fmt::format("{}:81", second), "-v", readOnly},
       fmt::format("QGIS unavailable: QGIS is not bound only to loopback (80/tcp=127.0.0.1:{};"
                   "81/tcp=:{};)",
                   port_, second) +
           exposed(fmt::format("*:{}", second))},
      {"a second port on 0.0.0.0",
       {"-p", loopback, "-p", fmt::format("0.0.0.0:{}:81", second), "-v", readOnly},
       "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only" +
           exposed(fmt::format("0.0.0.0:{}", second))},
      {"the same port also on 0.0.0.0",
       {"-p", loopback, "-p", fmt::format("0.0.0.0:{}:80", second), "-v", readOnly},
       "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only" +
           exposed(fmt::format("0.0.0.0:{}", second))},
      {"the host's network",
       {"--network", "host", "-p", loopback, "-v", readOnly},
       "QGIS unavailable: QGIS uses the host's network; must be published on 127.0.0.1 only" +
           exposed("the host's network"),
       "",
       {"sleep", "600"}},
      {"writable data",
       {"-p", loopback, "-v", folder() + ":/data"},
       "QGIS unavailable: QGIS data mount must be read-only" + stopped},
      {"data elsewhere",
       {"-p", loopback, "-v", folder() + ":/database:ro"},
       "QGIS unavailable: QGIS data mount /data not found" + stopped},
      {"data from another folder",
       {"-p", loopback, "-v", elsewhere + ":/data:ro"},
       "QGIS unavailable: QGIS data mount /data comes from " + base::quote(elsewhere) + ", not " +
           folder() + stopped},
      {"another image",
       {"-p", loopback, "-v", readOnly},
       fmt::format("QGIS unavailable: QGIS runs image {}, not the pinned {} ({})", otherID,
                   pins_.QGISImage, pinnedID) +
           stopped,
       otherImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // docker run takes its options before the image and the command after it, so the pieces are
    // appended in that order.
    std::vector<std::string> run = {"run", "-d", "--name", container_};
    run.insert(run.end(), c.runArgs.begin(), c.runArgs.end());
    run.push_back(c.image.empty() ? pins_.QGISImage : c.image);
    run.insert(run.end(), c.command.begin(), c.command.end());
    auto started = engine_->docker(run);
    ASSERT_TRUE(started.ok()) << started.output;
    // Finds the cases that publish the second port by looking for its number in the arguments. For
    // those, the port must accept a connection before the check, so that finding it closed
    // afterwards means something.
    const bool publishesSecond = std::ranges::any_of(c.runArgs, [second](const std::string& a) {
      return a.find(std::to_string(second)) != std::string::npos;
    });
    if (publishesSecond) {
      EXPECT_TRUE(sys::dialTCP("tcp", fmt::format("127.0.0.1:{}", second), 1s));
    }
    EXPECT_EQ(message(verifyQGIS(ctx_, host_, paths_, pins_)), c.want);
    // A container that failed is not left running, and its ports are closed.
    EXPECT_EQ(running(), c.want == "ok" ? "true" : "false");
    if (c.want != "ok") {
      EXPECT_FALSE(sys::dialTCP("tcp", fmt::format("127.0.0.1:{}", second), 1s));
    }
    // Every case reuses the same container name, so a container left behind would make the next
    // docker run fail.
    ASSERT_TRUE(engine_->docker({"rm", "-f", container_}).ok());
  }
  // Nothing listens once the container is gone, and nothing is stopped.
  auto gone = verifyQGIS(ctx_, host_, paths_, pins_);
  EXPECT_THAT(message(gone), StartsWith("QGIS unavailable: inspect ports: exit status 1 ("));
  EXPECT_THAT(message(gone), Not(HasSubstr("stopped")));
}

// The service user owns the data directory: a link it plants where the QGIS
// data folder belongs would hand the container the link's target.
TEST_F(EngineSidecarTest, ALinkPlantedForTheDataFolderIsCaught) {
  auto user = testing::SystemUser::create("qlink");
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_EQ(::symlink("/etc", folder().c_str()), 0);
  // lchown changes the owner of the link itself. chown would follow the link and give the host's
  // /etc to the test user.
  ASSERT_EQ(::lchown(folder().c_str(), (*user)->uid(), (*user)->gid()), 0);
  auto started = engine_->docker({"run", "-d", "--name", container_, "-p",
                                  fmt::format("127.0.0.1:{}:80", port_), "-v",
                                  folder() + ":/data:ro", pins_.QGISImage});
  ASSERT_TRUE(started.ok()) << started.output;
  // The container serves the host's /etc.
  auto passwd = engine_->docker({"exec", container_, "cat", "/data/hostname"});
  ASSERT_TRUE(passwd.ok()) << passwd.output;

  EXPECT_EQ(message(verifyQGIS(ctx_, host_, paths_, pins_)),
            fmt::format("QGIS unavailable: QGIS data folder {} is a symbolic link owned by uid {}; "
                        "the container {} has been stopped",
                        folder(), (*user)->uid(), container_));
  EXPECT_EQ(running(), "false");

  // A new start refuses the link before anything mounts it.
  ScopedEnv manifest("QUELTO_RUNTIME_FILE", manifest_);
  ScopedEnv data("QUELTO_DATA_DIR", paths_.DataDir);
  // The old container has to go first, so that the failed inspect at the end shows that the
  // refused start created none. For the same reason the message below has no "has been stopped"
  // ending.
  ASSERT_TRUE(engine_->docker({"rm", "-f", container_}).ok());
  EXPECT_EQ(message(ensureQGIS(ctx_, host_, true, nullptr, paths_, pins_)),
            fmt::format("QGIS unavailable: QGIS data folder {} is a symbolic link owned by uid {}",
                        folder(), (*user)->uid()));
  EXPECT_THAT(running(), StartsWith("inspect failed"));
  ASSERT_EQ(::unlink(folder().c_str()), 0);
}

// QGIS Server listens some seconds after its container starts: the check
// waits for its answer instead of reporting a healthy sidecar unavailable.
TEST_F(EngineSidecarTest, ASidecarThatListensLateIsWaitedFor) {
  ASSERT_EQ(message(sys::mkdirAll(folder(), 0755)), "ok");
  ASSERT_TRUE(imagePresent(pins_.QGISImage) || engine_->docker({"pull", pins_.QGISImage}).ok());
  // The command given here replaces the image's own: the port is published at once, but httpd
  // starts only after 3 seconds, so early requests find no server behind it.
  auto started =
      engine_->docker({"run", "-d", "--name", container_, "-p",
                       fmt::format("127.0.0.1:{}:80", port_), "-v", folder() + ":/data:ro",
                       pins_.QGISImage, "sh", "-c", "sleep 3; exec httpd -f -p 80 -h /data"});
  ASSERT_TRUE(started.ok()) << started.output;
  RecordingHost host;
  EXPECT_EQ(message(verifyQGIS(ctx_, host, paths_, pins_)), "ok");
  // It answered over HTTP (the directory has no index: 404) after at least
  // one failed attempt.
  ASSERT_GE(host.answers.size(), 2u);
  EXPECT_EQ(host.answers.back(), "404");
  EXPECT_NE(host.answers.front(), "404");
  EXPECT_EQ(running(), "true");
}

TEST_F(DockerEngineTest, AStoppedDaemonIsNotReachable) {
  // The daemon must be reachable first, so that the failure below can be put down to stopDaemon.
  ASSERT_EQ(message(dockerDaemonReachable(ctx_, host_)), "ok");
  engine_->stopDaemon();
  const std::string got = message(dockerDaemonReachable(ctx_, host_));
  EXPECT_THAT(got, StartsWith("daemon not reachable: exit status 1 ("));
  EXPECT_THAT(got, HasSubstr("Cannot connect to the Docker daemon"));
  // The docker client is still installed at this point, so its presence alone must not count as a
  // usable Docker.
  EXPECT_FALSE(dockerAlreadyUsable(ctx_, host_));
}

}  // namespace
}  // namespace quelto::setup
