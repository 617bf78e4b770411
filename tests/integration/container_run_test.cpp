// The built binary in container mode, as root, in a sandbox of path overrides
// with a throwaway service user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/build_config.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/secret_check.h"
#include "internal/setup/testing/skip.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built setup program in container mode against a temporary directory tree and checks
// what it prints, writes, owns and refuses. The fixture makes a service user and points the
// program's paths into the tree through environment variables; baseEnv holds those paths and
// names, and firstRunEnv adds the answers of a first installation. Most tests go through run,
// which also searches for leaked secrets, while those that need runuser, strace or a
// pseudo-terminal start the process themselves. Runs within one test share the tree, so a later
// run sees what an earlier one left.
constexpr char kPassword[] = "correct horse battery";

// Registry and digest come from the build configuration, so the expected pin follows them, while
// the tag is fixed here. The summary shows that tag without its suffix: 3.13.3-1 in the image name
// is reported as GDAL 3.13.3, so a new version has to be changed in both places.
std::string gdalImage() {
  return std::string(build::kGDALRegistry) +
         "/quelto/quelto-gdal:3.13.3-1@sha256:" + build::kGDALDigest;
}

class ContainerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed to create the service user and to give files to it. A fatal failure in SetUp
    // keeps the test body from running, so the tests can dereference user_ without checking it.
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create("qsvc");
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
  }

  // Detection reads the machine's /etc/apache2.
  std::optional<ApacheTestLock> apacheLock_{std::in_place};

  std::string configDir() const { return root_.file("etc/quelto"); }
  std::string dataDir() const { return root_.file("var/lib/quelto"); }
  std::string envFile() const { return configDir() + "/quelto.env"; }

  // Holds no hostname or administrator answers, so a rerun with this environment succeeds only if
  // the program takes them from the quelto.env already there. It dereferences user_, which SetUp
  // must have filled.
  std::map<std::string, std::string> baseEnv() const {
    return {{"QUELTO_CONFIG_DIR", configDir()},
            {"QUELTO_SETUP_LOG_DIR", root_.file("log")},
            {"QUELTO_DATA_DIR", dataDir()},
            {"QUELTO_SHARE_DIR", root_.file("share")},
            {"QUELTO_LIB_DIR", root_.file("lib")},
            {"QUELTO_APACHE_TEMPLATES", root_.file("share/apache")},
            {"QUELTO_USER", user_->name()},
            {"QUELTO_GROUP", user_->group()},
            // Detection asks Docker for the sidecar container; a daemon that
            // another test runs on this machine must not make the sandbox
            // look like an installation.
            {"DOCKER_HOST", "unix://" + root_.file("no-docker.sock")}};
  }

  std::map<std::string, std::string> firstRunEnv() const {
    auto env = baseEnv();
    env["QUELTO_SETUP_HOSTNAME"] = "Quelto.Example.org.";
    env["QUELTO_SETUP_ADMIN_USERNAME"] = "admin";
    // The spaces in this password matter: the env file has to hold it in double quotes, unlike the
    // plain user name next to it.
    env["QUELTO_SETUP_ADMIN_PASSWORD"] = kPassword;
    return env;
  }

  // The default arguments make an unattended installation; a dialogue test passes its own
  // arguments and feeds the answers through input.
  Outcome run(const std::map<std::string, std::string>& env,
              std::vector<std::string> args = {"--container", "--non-interactive"},
              const std::string& input = "") const {
    // The program has to finish before the leak check, because the key is read from the env file
    // it leaves; a key generated by this very run is then searched for too.
    Outcome o = runProgram(QUELTO_SETUP_BIN, args, environWith(env, kSetupVariables), input);
    // Neither the password nor the key the run kept or made may show.
    expectNoSecretLeaks(o, CanarySecrets{}, {root_.path()}, user_->uid(), user_->gid(),
                        {kPassword, envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY")});
    return o;
  }

  // Looks at the path itself, not at what a link points to, so a link in place of a file does not
  // pass for its target. The mask 07777 drops the file type but keeps the setuid, setgid and
  // sticky bits: an expected 0640 fails on 02640. A failed stat ends this helper, not the calling
  // test.
  void expectOwned(const std::string& path, mode_t mode) const {
    SCOPED_TRACE(path);
    auto info = sys::lstatPath(path);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->mode & 07777, mode);
    EXPECT_EQ(info->uid, user_->uid());
    EXPECT_EQ(info->gid, user_->gid());
  }

  // Members are destroyed in reverse order of declaration: the service user goes first, then this
  // tree, and the Apache lock is released last, after both are gone.
  TempDir root_{"quelto-it"};
  std::unique_ptr<SystemUser> user_;
};

// The administrator name is the one variable part; the rest follows from the answers in
// firstRunEnv. A run with another hostname or with Raster Preview off cannot be compared with this
// text, and a rerun prints detection notices in front of it.
std::string expectedSummary(const std::string& admin) {
  return "Quelto Dedicated setup complete.\n"
         "\n"
         "URL: https://quelto.example.org\n"
         "Quelto: not running\n"
         "GDAL: 3.13.3\n"
         "QGIS Server: not running\n"
         "Raster Preview: enabled\n"
         "Apache: not configured (use an external reverse proxy)\n"
         "TLS: external reverse proxy\n"
         "SMTP: not configured\n"
         "Google Drive: not configured\n"
         "\n"
         "Administrator: " +
         admin +
         "\n"
         "\n"
         "Important:\n"
         "This key is required to restore encrypted saved connections and OAuth credentials. It "
         "must be included in backups.\n"
         "Back up the persistent Quelto data directory (it includes quelto.env and quelto.db).\n"
         "Start or restart the application with: docker compose up -d\n"
         "Change the bootstrap password after first login.\n";
}

TEST_F(ContainerRun, FirstRunWritesTheEnvFileDirectoriesAndSummary) {
  auto env = firstRunEnv();
  // The surrounding spaces must be trimmed: the file is expected to end with
  // QUELTO_HOST_DATA_DIR=/srv/quelto, after a blank line that sets it apart from the standard
  // keys.
  env["QUELTO_HOST_DATA_DIR"] = "  /srv/quelto ";
  Outcome o = run(env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, expectedSummary("admin"));  // a fresh host prints no detection notice

  const std::string content = readOrEmpty(envFile());
  // The key differs from run to run, so it is read back, checked to be 64 lower-case hexadecimal
  // digits and then spliced into the expected text. The rest of the file is compared byte for
  // byte, which also fixes the order of the keys and the quoting.
  const std::string key = envValue(content, "QUELTO_SECRET_KEY");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(content,
            "# Quelto Dedicated installation configuration.\n"
            "# Generated by quelto-setup. Owner quelto:quelto mode 0640.\n"
            "#\n"
            "# QUELTO_SECRET_KEY encrypts saved connections and OAuth credentials.\n"
            "# This key is required to restore those secrets. Include it in backups.\n"
            "# Do not print or share this file.\n"
            "\n"
            "QUELTO_DEPLOYMENT=dedicated\n"
            "QUELTO_LISTEN_ADDR=0.0.0.0:8080\n"
            "QUELTO_DATA_DIR=" +
                dataDir() +
                "\n"
                "QUELTO_PUBLIC_URL=https://quelto.example.org\n"
                "QUELTO_COOKIE_SECURE=true\n"
                "QUELTO_SECRET_KEY=" +
                key +
                "\n"
                "GDAL_IMAGE=" +
                gdalImage() +
                "\n"
                "QUELTO_DOCKER=docker\n"
                "QUELTO_GDAL_PULL=true\n"
                "QUELTO_GDAL_TIMEOUT=120s\n"
                "QUELTO_CONTAINER_MEMORY=2g\n"
                "QUELTO_CONTAINER_CPUS=2\n"
                "QUELTO_CONTAINER_PIDS=128\n"
                "QUELTO_MAX_UPLOAD_MB=256\n"
                "QUELTO_MAX_ZIP_FILES=256\n"
                "QUELTO_MAX_UNCOMPRESSED_MB=1024\n"
                "QUELTO_JOB_TTL=60m\n"
                "QUELTO_LOG_LEVEL=info\n"
                "QUELTO_QFIELDCLOUD_CLI=/opt/quelto/runtime/qfield/.venv/bin/qfieldcloud-cli\n"
                "QUELTO_GEODIFF_BIN=/usr/local/bin/geodiff\n"
                "QUELTO_MERGIN_PYTHON=/opt/quelto/runtime/mergin/.venv/bin/python3\n"
                "QUELTO_MERGIN_DBSYNC=/opt/quelto/runtime/mergin/db-sync-2.1.1/dbsync_daemon.py\n"
                "QUELTO_RASTER_PROCESSING_ENABLED=true\n"
                "QUELTO_QGIS_SERVER_URL=http://qgis/ows/\n"
                "QUELTO_QGIS_DATA_DIR=/data\n"
                "QUELTO_QGIS_CONTAINER=quelto-qgis\n"
                "QUELTO_BOOTSTRAP_ADMIN_USERNAME=admin\n"
                "QUELTO_BOOTSTRAP_ADMIN_PASSWORD=\"correct horse battery\"\n"
                "QUELTO_BOOTSTRAP_ADMIN_NAME=Administrator\n"
                "\n"
                "QUELTO_HOST_DATA_DIR=/srv/quelto\n");

  expectOwned(envFile(), 0640);
  expectOwned(dataDir(), 0750);
  expectOwned(dataDir() + "/jobs", 0750);
  expectOwned(dataDir() + "/sync", 0750);
  // Unlike the data directories, the configuration directory stays with root. At 0750 its group
  // may enter and list it but cannot replace quelto.env.
  auto config = sys::statPath(configDir());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mode & 07777, 0750u);
  EXPECT_EQ(config->uid, 0u);
  // The temporary name next to the env file must be gone once the write is complete.
  EXPECT_FALSE(sys::statPath(envFile() + ".quelto-setup.tmp"));
}

TEST_F(ContainerRun, RerunKeepsTheKeyAndTheOperatorsSettings) {
  ASSERT_EQ(run(firstRunEnv()).status, 0);
  const std::string first = readOrEmpty(envFile());
  const std::string key = envValue(first, "QUELTO_SECRET_KEY");
  // The edits cover three situations: a standard key with a changed value, a key the program does
  // not know, and a second assignment of a key. QUELTO_LOG_LEVEL=info is already in the file, so
  // the appended debug comes later and loses.
  std::string edited =
      std::regex_replace(first, std::regex("QUELTO_MAX_UPLOAD_MB=256"), "QUELTO_MAX_UPLOAD_MB=512");
  edited += "OPERATOR_SETTING=\"kept as is\"\nQUELTO_LOG_LEVEL=debug\n";
  ASSERT_TRUE(sys::writeFileSync(envFile(), edited, 0640));

  // No administrator answers: the interrupted first run's bootstrap
  // administrator is taken over from quelto.env.
  Outcome o = run(baseEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Incomplete Quelto installation detected; resuming setup.\n"
                                "Existing QUELTO_SECRET_KEY will be preserved.\n"
                                "Quelto Dedicated setup complete.\n"));
  EXPECT_THAT(o.out, HasSubstr("\nAdministrator: admin\n"));
  const std::string second = readOrEmpty(envFile());
  EXPECT_EQ(envValue(second, "QUELTO_SECRET_KEY"), key);
  EXPECT_EQ(envValue(second, "QUELTO_MAX_UPLOAD_MB"), "512");
  EXPECT_EQ(envValue(second, "QUELTO_LOG_LEVEL"), "info");  // the first assignment wins
  // envValue returns the text as it stands in the file, quotes included, so this also shows that
  // the operator's quoting survives the rewrite.
  EXPECT_EQ(envValue(second, "OPERATOR_SETTING"), "\"kept as is\"");
  EXPECT_EQ(envValue(second, "QUELTO_PUBLIC_URL"), "https://quelto.example.org");
  EXPECT_EQ(envValue(second, "QUELTO_BOOTSTRAP_ADMIN_USERNAME"), "admin");
  EXPECT_EQ(envValue(second, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD"), "\"correct horse battery\"");
}

TEST_F(ContainerRun, ResultFileForProvisioning) {
  const std::string result = root_.file("out/result.json");
  // The directory has to exist beforehand: the program does not create the parent of the result
  // file, as the test after this one shows.
  ASSERT_TRUE(sys::mkdirAll(root_.file("out"), 0700));
  auto env = firstRunEnv();
  env["QUELTO_SETUP_RESULT_FILE"] = result;
  Outcome o = run(env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, expectedSummary("admin"));  // the summary is the same with the file

  auto info = sys::lstatPath(result);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->mode & 07777, 0600u);
  EXPECT_EQ(info->uid, 0u);
  const std::string document = readOrEmpty(result);
  // Comparing the whole document fixes the names, order and types of the fields for whoever parses
  // it; the unknown certificate expiry, for example, is null and not an empty string.
  EXPECT_EQ(document, R"({
  "existing_installation": false,
  "container_mode": true,
  "url": "https://quelto.example.org",
  "started": false,
  "gdal_version": "3.13.3",
  "qgis_started": false,
  "raster_preview": true,
  "apache_configured": false,
  "tls_state": "external",
  "tls_certificate_expires": null,
  "smtp_configured": false,
  "google_drive_configured": false,
  "admin_username": "admin",
  "secret_key_generated": true,
  "bootstrap_stripped": false,
  "remaining_actions": [],
  "warnings": []
}
)");
  const std::string key = envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY");
  // An empty string is found at position 0 of any text, so without this check a missing key would
  // show up below as a leaked one.
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(document.find(key), std::string::npos);
  EXPECT_EQ(document.find(kPassword), std::string::npos);

  // A rerun keeps the key and says so.
  env = baseEnv();
  // The same path is used again, so the second run must replace the first document, which said
  // that a key had been generated.
  env["QUELTO_SETUP_RESULT_FILE"] = result;
  o = run(env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(readOrEmpty(result), HasSubstr("\n  \"secret_key_generated\": false,\n"));
  EXPECT_EQ(envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY"), key);
}

TEST_F(ContainerRun, AResultFileThatCannotBeWrittenFailsTheRunAfterTheSummary) {
  auto env = firstRunEnv();
  // The parent directory is missing, and the error names that directory, not the JSON file. The
  // summary is still expected in full, so the failure shows in the exit status and on standard
  // error.
  env["QUELTO_SETUP_RESULT_FILE"] = root_.file("missing/result.json");
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, expectedSummary("admin"));
  EXPECT_EQ(errorLines(o), "Result file not written: open " + root_.file("missing") +
                               ": No such file or directory\n");
  // The installation itself is done; a rerun finds it.
  EXPECT_THAT(readOrEmpty(envFile()), HasSubstr("\nQUELTO_SECRET_KEY="));
}

TEST_F(ContainerRun, RuntimeFilesGetTheirModesAndOwner) {
  // Both files exist before the first run, created by root and with wider modes than expected
  // afterwards: 0644 has to become 0600 and 0666 has to become 0640, each with the service user as
  // owner.
  root_.write("var/lib/quelto/quelto.secret", std::string(64, 'a') + "\n", 0644);
  root_.write("var/lib/quelto/quelto.db", "", 0666);
  Outcome o = run(firstRunEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  expectOwned(dataDir() + "/quelto.secret", 0600);
  expectOwned(dataDir() + "/quelto.db", 0640);
  // The key of the secret file is recovered, not replaced.
  EXPECT_EQ(envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY"), std::string(64, 'a'));
  EXPECT_THAT(o.out, StartsWith("Incomplete Quelto installation detected; resuming setup.\n"
                                "Existing QUELTO_SECRET_KEY will be preserved.\n"));
}

// The application reads quelto.env itself: a configuration directory the run
// creates is root's with the service group, so the service user can open the
// file; one that exists keeps its owner.
TEST_F(ContainerRun, TheServiceUserCanReadTheEnvFileInANewConfigurationDirectory) {
  // To open quelto.env the service user needs search permission on each directory above it, so the
  // root of the sandbox is opened as well.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  Outcome o = run(firstRunEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  auto info = sys::lstatPath(configDir());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, 0u);
  EXPECT_EQ(info->gid, user_->gid());
  EXPECT_EQ(info->mode & 07777, 0750u);
  // Asking as the service user lets the kernel decide over the whole path, which comparing the
  // owner and mode of single entries would not prove.
  Outcome read = runProgram("/usr/sbin/runuser",
                            {"-u", user_->name(), "--", "test", "-r", envFile()}, environWith({}));
  EXPECT_EQ(read.status, 0) << read.out << read.err;

  // Takes the group away from the directory, now an existing one. The rerun must leave it at 0,
  // although a directory it creates gets the service group.
  ASSERT_EQ(::chown(configDir().c_str(), 0, 0), 0);
  Outcome again = run(firstRunEnv());
  ASSERT_EQ(again.status, 0) << again.err;
  info = sys::lstatPath(configDir());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->gid, 0u) << "an existing directory keeps its owner";
}

// A service group that neither resolves nor has the user's name: the message
// names the directory whose owner could not be changed.
TEST_F(ContainerRun, AServiceGroupThatCannotBeResolvedNamesTheDirectory) {
  auto lone = SystemUser::createWithoutOwnGroup("qnog");
  ASSERT_TRUE(lone) << lone.error().message();
  auto env = firstRunEnv();
  env["QUELTO_USER"] = (*lone)->name();
  env["QUELTO_GROUP"] = "qnog-no-such-group";
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1);
  // The text after the group name is left open; the prefix fixes the stage, the directory and the
  // group. The count of newlines below then makes sure that the error is a single line.
  EXPECT_THAT(o.err, StartsWith("Required directories: chown " + dataDir() +
                                ": group qnog-no-such-group: "));
  const std::string errText = errorLines(o);
  EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << o.err;
}

TEST_F(ContainerRun, TLSIsExternalWhateverTheEnvironmentAsks) {
  auto env = firstRunEnv();
  // The request names a certificate that does not exist, so acting on it could not lead to the
  // successful run expected here.
  env["QUELTO_SETUP_TLS"] = "existing";
  env["QUELTO_SETUP_TLS_CERT"] = "/nonexistent/fullchain.pem";
  env["QUELTO_SETUP_RASTER_PREVIEW"] = "off";
  Outcome o = run(env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\nTLS: external reverse proxy\n"));
  EXPECT_THAT(o.out, HasSubstr("\nRaster Preview: disabled\n"));
  const std::string content = readOrEmpty(envFile());
  EXPECT_EQ(envValue(content, "QUELTO_RASTER_PROCESSING_ENABLED"), "false");
  EXPECT_EQ(envValue(content, "QUELTO_QGIS_SERVER_URL"), "");
}

TEST_F(ContainerRun, ContainerModeFromTheEnvironment) {
  auto env = firstRunEnv();
  // The variable alone selects container mode, as the arguments leave --container out. Surrounding
  // spaces and capitals are accepted.
  env["QUELTO_SETUP_CONTAINER"] = " Yes ";
  Outcome o = run(env, {"--non-interactive"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Apache: not configured (use an external reverse proxy)\n"));
}

// The entries of env replace or extend those of firstRunEnv by key, so each case states just what
// differs from a good first run.
struct ErrorCase {
  const char* name;
  std::map<std::string, std::string> env;  // on top of the first-run environment
  std::string stderrText;                  // exact; {share} is the share directory
};

TEST_F(ContainerRun, ErrorsStopBeforeAnyChange) {
  const std::string bad =
      root_.write("badshare/runtime.env", "# pins\n\nQGIS_HOST_PORT=8090\nGDAL_IMAGE\n");
  // In the third case the hostname contains the administrator password that firstRunEnv also sets,
  // and the message must show [redacted] in its place. The fourth password has 5 characters where
  // 10 are required.
  const ErrorCase cases[] = {
      {"malformed pins",
       {{"QUELTO_SHARE_DIR", root_.file("badshare")}},
       "Runtime pins: " + bad + ":4: expected KEY=VALUE\n"},
      {"missing service user",
       {{"QUELTO_USER", "qsvc-no-such-user"}},
       "Required directories: user qsvc-no-such-user not found; run deploy/install.sh first\n"},
      {"password in a message",
       {{"QUELTO_SETUP_HOSTNAME", std::string("x/") + kPassword + ".example.org"}},
       "Hostname invalid: invalid hostname \"x/[redacted].example.org\"\n"},
      {"short password",
       {{"QUELTO_SETUP_ADMIN_PASSWORD", "short"}},
       "Administrator fields invalid: password must be at least 10 characters\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = firstRunEnv();
    for (const auto& [k, v] : c.env)
      env[k] = v;
    Outcome o = run(env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(errorLines(o), c.stderrText);
    EXPECT_EQ(o.out, "");
    // The cases share one tree, so this is also what the next case relies on: a directory left
    // behind here would make it start from something other than a fresh host.
    EXPECT_FALSE(sys::statPath(configDir())) << "nothing may be created";
    EXPECT_FALSE(sys::statPath(dataDir()));
  }
}

TEST_F(ContainerRun, NotRootIsRefusedBeforeAnythingIsRead) {
  // A malformed manifest would fail the pins; the root check comes first.
  root_.write("share/runtime.env", "GDAL_IMAGE\n");
  auto env = environWith(firstRunEnv(), kSetupVariables);
  // The program runs as the service user here, so it is started from a copy which that user can
  // reach.
  auto binary = ReachableCopy::create(QUELTO_SETUP_BIN);
  ASSERT_TRUE(binary) << binary.error().message();
  Outcome o = runProgram(
      "/usr/sbin/runuser",
      {"-u", user_->name(), "--", (*binary)->path(), "--container", "--non-interactive"}, env);
  EXPECT_EQ(o.status, 1);
  // The exact text also proves the order of the checks: the malformed manifest in the share
  // directory is not mentioned.
  EXPECT_EQ(o.err, "quelto-setup must run as root (sudo quelto-setup)\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(sys::statPath(configDir()));
}

// The service user owns the data directory and may have planted links in it
// before root runs the tool.
TEST_F(ContainerRun, RefusesLinksTheServiceUserPlanted) {
  const std::string fakeEtc = root_.file("fake-etc");
  const std::string fakeShadow = root_.write("fake-etc/shadow", "root:*:1::::::\n", 0640);
  // Sets the mode explicitly, whatever the umask made of it, because the test later expects
  // exactly 0755 on this directory.
  ASSERT_EQ(::chmod(fakeEtc.c_str(), 0755), 0);
  ASSERT_TRUE(sys::mkdirAll(dataDir(), 0750));
  ASSERT_EQ(::chown(dataDir().c_str(), user_->uid(), user_->gid()), 0);

  // One entry is a directory the program would prepare and two are files whose mode it would
  // adjust. Each stands for a way to make root change something outside the data directory.
  struct Case {
    const char* entry;
    std::string target;
  } cases[] = {{"jobs", fakeEtc}, {"quelto.secret", fakeShadow}, {"quelto.db", fakeShadow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string link = dataDir() + "/" + c.entry;
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    // lchown changes the link itself. A plain chown would follow it and give the target to the
    // service user, and the ownership checks below would then fail whatever the program did.
    ASSERT_EQ(::lchown(link.c_str(), user_->uid(), user_->gid()), 0);

    Outcome o = run(firstRunEnv());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(errorLines(o), "Required directories: " + link + " is a symbolic link owned by uid " +
                                 std::to_string(user_->uid()) +
                                 "; refusing to change the owner or mode of its target\n");
    // Both targets are examined after each case, through statPath, and must still belong to root
    // with the modes they started with.
    for (const std::string& target : {fakeEtc, fakeShadow}) {
      auto info = sys::statPath(target);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->uid, 0u) << target;
      EXPECT_EQ(info->gid, 0u) << target;
      EXPECT_EQ(info->mode & 07777, target == fakeEtc ? 0755u : 0640u) << target;
    }
    EXPECT_FALSE(sys::statPath(envFile())) << "the env file is not written";
    // Removes the link before the next case; otherwise a run could stop at this one and report the
    // wrong path.
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
}

TEST_F(ContainerRun, FollowsADataDirectoryLinkThatRootPlaced) {
  const std::string disk = root_.file("disk/quelto");
  ASSERT_TRUE(sys::mkdirAll(disk, 0700));
  ASSERT_TRUE(sys::mkdirAll(root_.file("var/lib"), 0755));
  // The test runs as root, so root owns this link. That is the difference from the links refused
  // in the previous test: the owner of the link decides, not the fact that it is one.
  ASSERT_EQ(::symlink(disk.c_str(), dataDir().c_str()), 0);
  Outcome o = run(firstRunEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  // The target started at 0700 with root as owner, so mode and ownership must have been applied
  // through the link. The link itself must still be there and not be replaced by a directory.
  expectOwned(disk, 0750);
  expectOwned(disk + "/jobs", 0750);
  auto link = sys::lstatPath(dataDir());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isSymlink);
}

// The dialogue on a pipe: the non-terminal path, passwords read as lines.
TEST_F(ContainerRun, DialogueThroughAPipe) {
  // The answers must stand in the order of the prompts, one line each. The URL is reduced to its
  // host, so /app disappears; the password keeps its two spaces on either side; ONSITE is accepted
  // in capitals and stored as onsite.
  Outcome o = run(baseEnv(), {"--container"},
                  "https://Quelto.Example.org/app\n"  // hostname as a URL
                  "admin\n"
                  "  piped password  \n"
                  "  piped password  \n"
                  "n\n"       // Raster Preview
                  "ONSITE\n"  // deployment
                  "\n"        // SMTP: default no
                  "no\n");    // Google Drive
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  // The prompts run together on one line because a pipe does not echo the newlines of the answers.
  EXPECT_THAT(o.out, StartsWith("Quelto hostname: QUELTO_PUBLIC_URL=https://quelto.example.org\n"
                                "Administrator username: Administrator password: Confirm "
                                "password: Enable Raster Preview? [Y/n] Deployment type "
                                "(dedicated, onsite): [dedicated]: Configure SMTP now? [y/N] "
                                "Configure Google Drive OAuth now? [y/N] Quelto Dedicated setup "
                                "complete.\n"));
  const std::string content = readOrEmpty(envFile());
  EXPECT_EQ(envValue(content, "QUELTO_DEPLOYMENT"), "onsite");
  EXPECT_EQ(envValue(content, "QUELTO_RASTER_PROCESSING_ENABLED"), "false");
  EXPECT_EQ(envValue(content, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD"), "\"  piped password  \"");
  EXPECT_THAT(o.out, Not(HasSubstr("piped password")));
}

// What an operator sees: the prompt, then a terminal that no longer echoes.
bool echoGoesOff(const PtySession& s) {
  // Polls 500 times with 10 ms between the looks, so it gives up after about 5 seconds. The prompt
  // may appear a moment before echo is switched off, and a password typed in that gap would show
  // up in the transcript.
  for (int i = 0; i < 500; ++i) {
    if (!s.echoOn()) return true;
    ::usleep(10000);
  }
  return false;
}

// The dialogue on a real pseudo-terminal: prompts in order with their
// defaults, and no echo while a password is typed.
TEST_F(ContainerRun, DialogueThroughATerminal) {
  // A earlier run left a host name to offer as the default.
  root_.write("etc/quelto/quelto.env", "QUELTO_PUBLIC_URL=https://old.example.org\n", 0640);
  // This run bypasses the run helper, so the leak check has to be made by hand further down.
  PtySession s(QUELTO_SETUP_BIN, {"--container"}, environWith(baseEnv(), kSetupVariables));
  ASSERT_TRUE(s.waitFor("Quelto hostname: [old.example.org]: ")) << s.transcript();
  // Enter on a terminal sends a carriage return. An empty answer accepts the default in brackets,
  // here the old host name.
  s.type("\r");
  ASSERT_TRUE(s.waitFor("Administrator username: ")) << s.transcript();
  s.type("operator\r");
  ASSERT_TRUE(s.waitFor("Administrator password: ")) << s.transcript();
  ASSERT_TRUE(echoGoesOff(s));
  s.type("typed secret 123\r");
  ASSERT_TRUE(s.waitFor("Confirm password: ")) << s.transcript();
  ASSERT_TRUE(echoGoesOff(s));
  s.type("typed secret 123\r");
  // The default is no here, while the dialogue through a pipe offers yes: that one starts without
  // a quelto.env, this one from a file that has no Raster Preview setting. Echo must be back on
  // for ordinary questions.
  ASSERT_TRUE(s.waitFor("Enable Raster Preview? [y/N] ")) << s.transcript();
  EXPECT_TRUE(s.echoOn());
  s.type("y\r");
  ASSERT_TRUE(s.waitFor("Deployment type (dedicated, onsite): [dedicated]: ")) << s.transcript();
  s.type("\r");
  ASSERT_TRUE(s.waitFor("Configure SMTP now? [y/N] ")) << s.transcript();
  s.type("\r");
  ASSERT_TRUE(s.waitFor("Configure Google Drive OAuth now? [y/N] ")) << s.transcript();
  s.type("\r");
  EXPECT_EQ(s.finish(), 0) << s.transcript();
  // Wraps the transcript as standard output so that the common check can search it, together with
  // the tree. It follows finish, when quelto.env holds the final key.
  expectNoSecretLeaks(Outcome{s.transcript(), "", 0, root_.file("log")}, CanarySecrets{},
                      {root_.path()}, user_->uid(), user_->gid(),
                      {"typed secret 123", envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY")});
  EXPECT_THAT(s.transcript(), HasSubstr("QUELTO_PUBLIC_URL=https://old.example.org"));
  EXPECT_THAT(s.transcript(), HasSubstr("Administrator: operator"));
  EXPECT_THAT(s.transcript(), Not(HasSubstr("typed secret")));
  const std::string content = readOrEmpty(envFile());
  EXPECT_EQ(envValue(content, "QUELTO_BOOTSTRAP_ADMIN_USERNAME"), "operator");
  EXPECT_EQ(envValue(content, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD"), "\"typed secret 123\"");
  EXPECT_EQ(envValue(content, "QUELTO_PUBLIC_URL"), "https://old.example.org");
}

// LeakSanitizer cannot run under ptrace: the traced run is of the default
// build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
// A constant instead of an #if around the test keeps its body compiled in both builds, and a
// sanitized build reports the test as skipped.
constexpr bool kSanitized = false;
#endif

// The opens of quelto.env for reading (attempts included) that the tool's own
// process made, from an strace -f log of openat and execve: a process that
// executed another program (runuser, docker, the application) is not the
// tool.
int toolEnvReads(const std::string& log) {
  // Splits a line such as 12 openat(AT_FDCWD, "/x/quelto.env", O_RDONLY) = 3 into process id, call
  // and the rest. When strace splits a call in two, the resumed half does not match, so the call
  // counts once.
  const std::regex call(R"(^(\d+)\s+(openat|execve)\((.*)$)");
  // Counts are kept per process and added up at the end, because a child may open the file first
  // and execute another program later. Its id then lands in others and all its opens are left out.
  // If process 12 reads once and process 13 reads twice and runs docker, the result is 1.
  std::map<std::string, int> reads;
  std::set<std::string> others;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;
    const std::string pid = m[1], args = m[3];
    if (m[2] == "execve") {
      if (!args.starts_with("\"" + std::string(QUELTO_SETUP_BIN) + "\"")) others.insert(pid);
      continue;
    }
    // The closing quote and comma tie the match to the end of the path, so
    // quelto.env.quelto-setup.tmp is not counted. The result of the call is not looked at, which
    // is how a failed open counts as an attempt.
    if (args.find("quelto.env\",") == std::string::npos) continue;
    // Opens for writing or creating the file, or for a mere path handle, do not read its content.
    if (args.find("O_WRONLY") != std::string::npos || args.find("O_RDWR") != std::string::npos ||
        args.find("O_PATH") != std::string::npos || args.find("O_CREAT") != std::string::npos)
      continue;
    ++reads[pid];
  }
  int total = 0;
  for (const auto& [pid, n] : reads)
    if (!others.contains(pid)) total += n;
  return total;
}

// quelto.env is read once per run, by detection; the later stages use that
// reading or what the run wrote. The check and the plan read it once too.
TEST_F(ContainerRun, TheEnvFileIsReadOncePerRun) {
  if (::access("/usr/bin/strace", X_OK) != 0) QUELTO_SKIP() << "strace is not installed";
  if (kSanitized) GTEST_SKIP() << "LeakSanitizer does not run under strace";
  const std::vector<std::string> setup = {"--container", "--non-interactive"};
  // Prepares an installation with an untraced run, so its own reads do not enter the count. A
  // failed assertion leaves this function but not the test.
  const auto installed = [this] { ASSERT_EQ(run(firstRunEnv()).status, 0); };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int reads;
  } cases[] = {
      // No configuration directory: nothing to open.
      {"first run, nothing there", [] {}, setup, 0},
      // The package made the directory: one open finds no file.
      {"first run, empty configuration directory",
       [this] { ASSERT_TRUE(sys::mkdirAll(configDir(), 0750)); }, setup, 1},
      {"rerun over the run's own file", installed, setup, 1},
      {"check", installed, {"--check", "--container"}, 1},
      {"plan", installed, {"--plan", "--container", "--non-interactive"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the sandbox but keeps its root, so each case begins as on a fresh host before its
    // own preparation.
    for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
      std::filesystem::remove_all(entry.path());
    c.before();
    const std::string log = root_.file("strace.log");
    // strace follows child processes and writes to a file of its own, which keeps its output apart
    // from what the program prints. The filter limits the log to the two calls that toolEnvReads
    // understands.
    std::vector<std::string> args = {
        "-f", "-qq", "-o", log, "-e", "trace=openat,execve", QUELTO_SETUP_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = runProgram("/usr/bin/strace", args, environWith(firstRunEnv(), kSetupVariables));
    // The check's status says what it found; the plan's is 0 or 3.
    if (c.args == setup) {
      ASSERT_EQ(o.status, 0) << o.err;
    }
    // Status 2 means that the arguments were refused; such a run would say nothing about how often
    // the file is read.
    EXPECT_NE(o.status, 2) << o.err;
    const std::string trace = readOrEmpty(log);
    // Proves that the program was really traced. Without it an empty log would satisfy the first
    // case, which expects 0 reads.
    ASSERT_NE(trace.find("execve(\"" + std::string(QUELTO_SETUP_BIN)), std::string::npos) << trace;
    EXPECT_EQ(toolEnvReads(trace), c.reads) << trace;
    // Holds for all the cases: the setup runs have written this address, and the check and the
    // plan must have left it in place.
    EXPECT_EQ(envValue(readOrEmpty(envFile()), "QUELTO_PUBLIC_URL"), "https://quelto.example.org");
  }
}

}  // namespace
}  // namespace quelto::setup::testing
