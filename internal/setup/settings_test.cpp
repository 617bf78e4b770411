/*
 * Runs mergeEnv against a throwaway directory tree and checks the map it returns, then checks the
 * small map helpers on their own. A test writes quelto.env, adjusts the fixture's answers, paths
 * or environment, and calls merge(), which first re-reads the file into state_ and then merges
 * from that state. Failure cases call mergeEnv directly, because merge() records an error as a
 * test failure. Since the merge leaves the disk alone, a second merge in one test starts from the
 * same file unless the test rewrites it.
 */
#include "internal/setup/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/detect.h"
#include "internal/setup/records.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;
using config::EnvMap;

// 64 lowercase hex digits, the same shape a generated key has. Tests that store it expect it back
// unchanged.
const std::string kHexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The image is pinned by digest and reaches the merge through pins_. It must differ from the
// old/gdal:1 stored in one test, or that test could not tell the pin from the stored value.
const std::string kGDALImage =
    "registry.example.com/quelto/gdal:3.9.2@sha256:"
    "555cd89de9fd1afcf52dbeef313f919a23f54861192dfb496b7d698b1643381d";

// Binary mode keeps the bytes exact for the comparison with what was written. A file that cannot
// be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An empty string passes too, so the caller checks the length as well.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A sandbox with its own configuration and data directories; the run's
// environment holds only what a test puts in env_.
class MergeEnvTest : public ::testing::Test {
 protected:
  // Sets up answers that are enough for a first run without mail or Google settings. Deployment
  // and AdminName are left unset on purpose of the defaults: FirstRun expects "dedicated" and
  // "Administrator" for them.
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string of its own
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "quelto-settings-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    paths_.ConfigDir = root_ + "/etc/quelto";
    paths_.DataDir = root_ + "/var/lib/quelto";
    paths_.ListenAddr = "127.0.0.1:8080";
    // An ofstream creates no parent directories, so these must exist before a test writes the env
    // file or the secret file.
    fs::create_directories(paths_.ConfigDir);
    fs::create_directories(paths_.DataDir);

    answers_.Hostname = "q.example.com";
    answers_.AdminUsername = "admin";
    answers_.AdminPassword = "correct horse";
    answers_.RasterPreview = true;
    answers_.TLS = "letsencrypt";

    pins_.GDALImage = kGDALImage;
    pins_.QGISContainer = "quelto-qgis";
  }
  // Runs after a failed ASSERT too, so a test that stops early still leaves no directory behind.
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the
  // content is on disk before the next detection reads it.
  void writeEnv(const std::string& content) { std::ofstream(paths_.EnvFile()) << content; }

  // An existing installation's file: a valid key plus the given lines.
  void writeExisting(const std::string& lines) {
    // With a valid key stored, tests about other settings stay clear of the key decision.
    // BootstrapRule needs this: it sets HasUsers, and without a key the merge would refuse to run.
    writeEnv("QUELTO_SECRET_KEY=" + kHexKey + "\n" + lines);
  }

  // The state with quelto.env as detection reads it, the merge's input.
  const State& detected() {
    // Reads the file again on each call, so a test may rewrite it between merges. What a test put
    // in HasUsers survives the call; SecretKeyDecision relies on that. The returned reference is
    // to the shared state_, so a later call changes what an earlier caller sees.
    detectEnvFile(paths_, state_);
    return state_;
  }

  // Uses EXPECT because ASSERT does not compile in a function that returns a value. After a
  // failure it hands back an empty MergedEnv, so the caller's own checks fail too instead of
  // reading a missing value. The error text is evaluated only when the expectation fails.
  MergedEnv merge(bool container = false) {
    auto got = mergeEnv(container, paths_, answers_, detected(), pins_, env_);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : MergedEnv{};
  }

  // GoogleTest builds a new fixture for each test, so changes here do not leak between tests.
  // Inside a test they do carry over: a loop over cases must set every field its cases vary.
  std::string root_;
  Paths paths_;
  Answers answers_;
  State state_;
  Pins pins_;
  Environment env_;
};

TEST_F(MergeEnvTest, FirstRun) {
  MergedEnv got = merge();
  EXPECT_TRUE(got.generated);
  // A generated key differs from run to run, so its shape is checked here and the value itself is
  // copied into the expected map below.
  const std::string key = config::lookup(got.env, "QUELTO_SECRET_KEY");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(isLowerHex(key)) << key;

  EnvMap want{
      {"QUELTO_DEPLOYMENT", "dedicated"},
      {"QUELTO_LISTEN_ADDR", "127.0.0.1:8080"},
      {"QUELTO_DATA_DIR", paths_.DataDir},
      {"QUELTO_PUBLIC_URL", "https://q.example.com"},
      {"QUELTO_COOKIE_SECURE", "true"},
      {"QUELTO_SECRET_KEY", key},
      {"GDAL_IMAGE", kGDALImage},
      {"QUELTO_DOCKER", "docker"},
      {"QUELTO_GDAL_PULL", "true"},
      {"QUELTO_GDAL_TIMEOUT", "120s"},
      {"QUELTO_CONTAINER_MEMORY", "2g"},
      {"QUELTO_CONTAINER_CPUS", "2"},
      {"QUELTO_CONTAINER_PIDS", "128"},
      {"QUELTO_MAX_UPLOAD_MB", "256"},
      {"QUELTO_MAX_ZIP_FILES", "256"},
      {"QUELTO_MAX_UNCOMPRESSED_MB", "1024"},
      {"QUELTO_JOB_TTL", "60m"},
      {"QUELTO_LOG_LEVEL", "info"},
      {"QUELTO_QFIELDCLOUD_CLI", "/opt/quelto/runtime/qfield/.venv/bin/qfieldcloud-cli"},
      {"QUELTO_GEODIFF_BIN", "/usr/local/bin/geodiff"},
      {"QUELTO_MERGIN_PYTHON", "/opt/quelto/runtime/mergin/.venv/bin/python3"},
      {"QUELTO_MERGIN_DBSYNC", "/opt/quelto/runtime/mergin/db-sync-2.1.1/dbsync_daemon.py"},
      {"QUELTO_RASTER_PROCESSING_ENABLED", "true"},
      {"QUELTO_QGIS_SERVER_URL", "http://127.0.0.1:8090/ows/"},
      {"QUELTO_QGIS_DATA_DIR", "/data"},
      {"QUELTO_QGIS_CONTAINER", "quelto-qgis"},
      {"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
      {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "correct horse"},
      {"QUELTO_BOOTSTRAP_ADMIN_NAME", "Administrator"},
  };
  EXPECT_EQ(got.env, want);
  // The new key exists only in the returned map at this point; a caller that discards the map
  // loses it.
  EXPECT_FALSE(fs::exists(paths_.EnvFile())) << "the merge writes nothing";
  EXPECT_FALSE(fs::exists(paths_.SecretFile()));
}

TEST_F(MergeEnvTest, ExistingSettingsAndRequiredKeys) {
  // The lines cover four outcomes. An upload limit of 512 beats the default 256, and an unknown
  // key is carried along. The public URL, cookie flag, data directory and image are replaced by
  // this run's values. Blank values count as unset.
  writeExisting(
      "QUELTO_MAX_UPLOAD_MB=512\n"
      "QUELTO_LOG_LEVEL=\n"
      "QUELTO_PUBLIC_URL=https://old.example.com\n"
      "QUELTO_COOKIE_SECURE=false\n"
      "QUELTO_DATA_DIR=/elsewhere\n"
      "GDAL_IMAGE=old/gdal:1\n"
      "QUELTO_CUSTOM_FLAG=kept\n"
      "QUELTO_BLANK_EXTRA=   \n");
  MergedEnv got = merge();
  EXPECT_FALSE(got.generated);
  EXPECT_EQ(config::lookup(got.env, "QUELTO_SECRET_KEY"), kHexKey);
  EXPECT_EQ(config::lookup(got.env, "QUELTO_MAX_UPLOAD_MB"), "512");
  // The blank entry has to go before defaults are filled in: setIfMissing looks at whether the key
  // is present, so it would leave the empty value in place.
  EXPECT_EQ(config::lookup(got.env, "QUELTO_LOG_LEVEL"), "info");
  EXPECT_EQ(config::lookup(got.env, "QUELTO_PUBLIC_URL"), "https://q.example.com");
  EXPECT_EQ(config::lookup(got.env, "QUELTO_COOKIE_SECURE"), "true");
  EXPECT_EQ(config::lookup(got.env, "QUELTO_DATA_DIR"), paths_.DataDir);
  EXPECT_EQ(config::lookup(got.env, "GDAL_IMAGE"), kGDALImage);
  EXPECT_EQ(config::lookup(got.env, "QUELTO_CUSTOM_FLAG"), "kept");
  // Three spaces are blank, and this key has no default, so it disappears altogether.
  EXPECT_FALSE(got.env.contains("QUELTO_BLANK_EXTRA"));
}

TEST_F(MergeEnvTest, DeploymentAndListenAddress) {
  struct Case {
    std::string deployment;
    std::string listen;
    std::string existingListen;
    std::string wantDeployment;
    std::string wantListen;
  } cases[] = {
      {"onsite", "127.0.0.1:8080", "", "onsite", "127.0.0.1:8080"},
      {"ONSITE", "127.0.0.1:8080", "", "dedicated", "127.0.0.1:8080"},
      {"", "", "10.0.0.1:9", "dedicated", "127.0.0.1:8080"},
      {"dedicated", "   ", "10.0.0.1:9", "dedicated", "10.0.0.1:9"},
      {"", "0.0.0.0:8080", "10.0.0.1:9", "dedicated", "0.0.0.0:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deployment + "|" + c.listen);
    // An empty existingListen writes no line at all, so the case tests an absent key and not a
    // blank one.
    writeExisting(c.existingListen.empty() ? "" : "QUELTO_LISTEN_ADDR=" + c.existingListen + "\n");
    answers_.Deployment = c.deployment;
    paths_.ListenAddr = c.listen;
    MergedEnv got = merge();
    EXPECT_EQ(config::lookup(got.env, "QUELTO_DEPLOYMENT"), c.wantDeployment);
    EXPECT_EQ(config::lookup(got.env, "QUELTO_LISTEN_ADDR"), c.wantListen);
  }
}

TEST_F(MergeEnvTest, SecretKeyDecision) {
  // A key only in the secret file is carried into the map, not regenerated.
  writeEnv("QUELTO_SECRET_KEY=too-short\n");
  // The stored "too-short" is not a valid key, so the decision moves on to this file. The newline
  // at its end must not become part of the key.
  std::ofstream(paths_.SecretFile()) << kHexKey << "\n";
  // With users present a new key would be refused, so the merge can succeed only by finding the
  // one in the file.
  state_.HasUsers = true;
  MergedEnv got = merge();
  EXPECT_FALSE(got.generated);
  EXPECT_EQ(config::lookup(got.env, "QUELTO_SECRET_KEY"), kHexKey);

  // No key anywhere on an installation with users: no map at all.
  fs::remove(paths_.SecretFile());
  // The env file still says "too-short", so an invalid key is treated like a missing one once the
  // secret file is gone.
  auto refused = mergeEnv(false, paths_, answers_, detected(), pins_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Quelto configuration invalid: QUELTO_SECRET_KEY is missing or invalid on an "
            "installation that already has users; the original key was not regenerated");
}

TEST_F(MergeEnvTest, RasterPreview) {
  // Each value differs from what the merge would write itself, so the checks can tell a kept value
  // from a new one.
  const std::string earlier =
      "QUELTO_RASTER_PROCESSING_ENABLED=true\n"
      "QUELTO_QGIS_SERVER_URL=http://127.0.0.1:9999/ows/\n"
      "QUELTO_QGIS_DATA_DIR=/old\n"
      "QUELTO_QGIS_CONTAINER=old-qgis\n";
  writeExisting(earlier);
  // Switching the preview off changes the flag alone; the three sidecar settings stay as stored.
  answers_.RasterPreview = false;
  MergedEnv off = merge();
  EXPECT_EQ(config::lookup(off.env, "QUELTO_RASTER_PROCESSING_ENABLED"), "false");
  EXPECT_EQ(config::lookup(off.env, "QUELTO_QGIS_SERVER_URL"), "http://127.0.0.1:9999/ows/");
  EXPECT_EQ(config::lookup(off.env, "QUELTO_QGIS_DATA_DIR"), "/old");
  EXPECT_EQ(config::lookup(off.env, "QUELTO_QGIS_CONTAINER"), "old-qgis");

  // Switching it on overwrites them: port 9999 becomes 8090, /old becomes /data and old-qgis
  // becomes quelto-qgis.
  answers_.RasterPreview = true;
  MergedEnv on = merge();
  EXPECT_EQ(config::lookup(on.env, "QUELTO_RASTER_PROCESSING_ENABLED"), "true");
  EXPECT_EQ(config::lookup(on.env, "QUELTO_QGIS_SERVER_URL"), "http://127.0.0.1:8090/ows/");
  EXPECT_EQ(config::lookup(on.env, "QUELTO_QGIS_DATA_DIR"), "/data");
  EXPECT_EQ(config::lookup(on.env, "QUELTO_QGIS_CONTAINER"), "quelto-qgis");

  // With nothing stored, a run without the preview must not introduce sidecar settings.
  writeExisting("");
  answers_.RasterPreview = false;
  MergedEnv fresh = merge();
  EXPECT_FALSE(fresh.env.contains("QUELTO_QGIS_SERVER_URL"));
  EXPECT_FALSE(fresh.env.contains("QUELTO_QGIS_CONTAINER"));
}

TEST_F(MergeEnvTest, ContainerMode) {
  // The spaces around the path check that it is trimmed before it is recorded.
  env_ = Environment{{"QUELTO_HOST_DATA_DIR", " /srv/quelto "}};
  paths_.ListenAddr = "0.0.0.0:8080";  // Apply's container adjustment
  MergedEnv got = merge(true);
  EXPECT_EQ(config::lookup(got.env, "QUELTO_HOST_DATA_DIR"), "/srv/quelto");
  EXPECT_EQ(config::lookup(got.env, "QUELTO_QGIS_SERVER_URL"), "http://qgis/ows/");
  // Ties the two header constants together: changing the service name without the URL, or the
  // reverse, fails here.
  EXPECT_EQ(config::lookup(got.env, "QUELTO_QGIS_SERVER_URL"),
            "http://" + std::string(kContainerQGISHost) + "/ows/");
  EXPECT_EQ(config::lookup(got.env, "QUELTO_LISTEN_ADDR"), "0.0.0.0:8080");

  // Outside container mode the variable adds nothing, and a stored value stays.
  MergedEnv host = merge(false);
  // The container merge above wrote no file, so its host directory cannot show up in this one.
  EXPECT_FALSE(host.env.contains("QUELTO_HOST_DATA_DIR"));
  writeExisting("QUELTO_HOST_DATA_DIR=/mnt/data\n");
  EXPECT_EQ(config::lookup(merge(false).env, "QUELTO_HOST_DATA_DIR"), "/mnt/data");

  // A blank variable leaves the stored value in container mode too.
  env_ = Environment{{"QUELTO_HOST_DATA_DIR", "  "}};
  EXPECT_EQ(config::lookup(merge(true).env, "QUELTO_HOST_DATA_DIR"), "/mnt/data");
}

// The same seven settings as kOldSMTP, as file text. Change both together, and keep the
// QUELTO_SMTP_PORT=465 line as it is, since one case edits it by text replacement.
const std::string kFileSMTP =
    "QUELTO_SMTP_HOST=smtp.old.example.com\n"
    "QUELTO_SMTP_PORT=465\n"
    "QUELTO_SMTP_USERNAME=olduser\n"
    "QUELTO_SMTP_PASSWORD=oldpass\n"
    "QUELTO_SMTP_TLS=tls\n"
    "QUELTO_SMTP_FROM=old@example.com\n"
    "QUELTO_SMTP_FROM_NAME=Old Name\n";

const EnvMap kOldSMTP{
    {"QUELTO_SMTP_HOST", "smtp.old.example.com"},
    {"QUELTO_SMTP_PORT", "465"},
    {"QUELTO_SMTP_USERNAME", "olduser"},
    {"QUELTO_SMTP_PASSWORD", "oldpass"},
    {"QUELTO_SMTP_TLS", "tls"},
    {"QUELTO_SMTP_FROM", "old@example.com"},
    {"QUELTO_SMTP_FROM_NAME", "Old Name"},
};

// Selects by prefix and not from a list, so an unexpected mail key left in the map also fails the
// comparison.
EnvMap smtpKeys(const EnvMap& env) {
  EnvMap out;
  for (const auto& [k, v] : env)
    if (k.starts_with("QUELTO_SMTP_")) out.insert_or_assign(k, v);
  return out;
}

// Mail settings are kept, replaced or removed as a group. A complete stored group stays unless
// overwrite is set, a usable answer fills in where there is none, and an incomplete group without
// a usable answer is removed whole.
TEST_F(MergeEnvTest, SMTPRule) {
  // Host, port 2525 and sender are fixed; the cases vary the parts that may be blank.
  auto answer = [](std::string user, std::string pass, std::string tls, std::string fromName) {
    return std::make_shared<SMTPConfig>(
        SMTPConfig{"smtp.new.example.com", 2525, user, pass, tls, "new@example.com", fromName});
  };
  // The spaces in " new pass " must survive, since they may belong to the password.
  const EnvMap newSMTP{
      {"QUELTO_SMTP_HOST", "smtp.new.example.com"},
      {"QUELTO_SMTP_PORT", "2525"},
      {"QUELTO_SMTP_USERNAME", "newuser"},
      {"QUELTO_SMTP_PASSWORD", " new pass "},
      {"QUELTO_SMTP_TLS", "none"},
      {"QUELTO_SMTP_FROM", "new@example.com"},
      {"QUELTO_SMTP_FROM_NAME", "New Name"},
  };
  // stateConfigured is set to agree with the file text. An overwrite with a blank login keeps
  // olduser and oldpass although the host changes, while an empty mode becomes "starttls" and an
  // empty sender name "Quelto". Without a stored login, a blank one adds no user name or password
  // keys. An answer whose sender is " " is unusable, so even with overwrite it does not rescue an
  // incomplete file. The port must be a number as a whole: "465x" costs the file all seven keys.
  struct Case {
    const char* name;
    std::string file;
    bool stateConfigured;
    std::shared_ptr<const SMTPConfig> smtp;
    bool overwrite;
    EnvMap want;
  } cases[] = {
      {"complete file, answer without overwrite", kFileSMTP, true,
       answer("newuser", " new pass ", "none", "New Name"), false, kOldSMTP},
      {"complete file, answer with overwrite", kFileSMTP, true,
       answer("newuser", " new pass ", "none", "New Name"), true, newSMTP},
      {"overwrite with a blank login keeps the stored one", kFileSMTP, true, answer("", "", "", ""),
       true,
       EnvMap{{"QUELTO_SMTP_HOST", "smtp.new.example.com"},
              {"QUELTO_SMTP_PORT", "2525"},
              {"QUELTO_SMTP_USERNAME", "olduser"},
              {"QUELTO_SMTP_PASSWORD", "oldpass"},
              {"QUELTO_SMTP_TLS", "starttls"},
              {"QUELTO_SMTP_FROM", "new@example.com"},
              {"QUELTO_SMTP_FROM_NAME", "Quelto"}}},
      {"no file, answer with empty mode and sender name", "", false, answer("", "", "", ""), false,
       EnvMap{{"QUELTO_SMTP_HOST", "smtp.new.example.com"},
              {"QUELTO_SMTP_PORT", "2525"},
              {"QUELTO_SMTP_TLS", "starttls"},
              {"QUELTO_SMTP_FROM", "new@example.com"},
              {"QUELTO_SMTP_FROM_NAME", "Quelto"}}},
      {"complete file, no answer", kFileSMTP, true, nullptr, false, kOldSMTP},
      {"only a host in the file, no answer", "QUELTO_SMTP_HOST=smtp.old.example.com\n", false,
       nullptr, false, EnvMap{}},
      {"incomplete file, unconfigured answer",
       "QUELTO_SMTP_HOST=smtp.old.example.com\nQUELTO_SMTP_USERNAME=u\n", false,
       std::make_shared<SMTPConfig>(SMTPConfig{"smtp.new.example.com", 25, "", "", "", " ", ""}),
       true, EnvMap{}},
      {"file with a port that is no number, no answer",
       base::replaceAll(kFileSMTP, "QUELTO_SMTP_PORT=465", "QUELTO_SMTP_PORT=465x"), false, nullptr,
       false, EnvMap{}},
  };
  // File, state and both answer fields are set anew for each case, as the fixture keeps the values
  // of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeExisting(c.file);
    state_.SMTPConfigured = c.stateConfigured;
    answers_.SMTP = c.smtp;
    answers_.OverwriteSMTP = c.overwrite;
    EXPECT_EQ(smtpKeys(merge().env), c.want);
  }
}

TEST_F(MergeEnvTest, SMTPFileWithHalfALoginIsRemoved) {
  // Host and sender present, but a user name without its password.
  writeExisting(
      "QUELTO_SMTP_HOST=smtp.old.example.com\n"
      "QUELTO_SMTP_FROM=old@example.com\n"
      "QUELTO_SMTP_USERNAME=olduser\n");
  // The host and sender go as well, not just the lone user name.
  EXPECT_EQ(smtpKeys(merge().env), EnvMap{});
}

// The same group rule as for mail, applied to a client id and its secret.
TEST_F(MergeEnvTest, GoogleRule) {
  const std::string file =
      "QUELTO_GOOGLE_CLIENT_ID=old-id\nQUELTO_GOOGLE_CLIENT_SECRET=old-secret\n";
  const EnvMap oldKeys{{"QUELTO_GOOGLE_CLIENT_ID", "old-id"},
                       {"QUELTO_GOOGLE_CLIENT_SECRET", "old-secret"}};
  const EnvMap newKeys{{"QUELTO_GOOGLE_CLIENT_ID", "new-id"},
                       {"QUELTO_GOOGLE_CLIENT_SECRET", "new-secret"}};
  auto answer = std::make_shared<GoogleConfig>(GoogleConfig{"new-id", "new-secret"});
  // A secret of " " counts as blank, so that answer is unusable. The stored id is then removed
  // instead of being paired with anything from the answer.
  struct Case {
    const char* name;
    std::string file;
    bool stateConfigured;
    std::shared_ptr<const GoogleConfig> google;
    bool overwrite;
    EnvMap want;
  } cases[] = {
      {"configured file, answer without overwrite", file, true, answer, false, oldKeys},
      {"configured file, answer with overwrite", file, true, answer, true, newKeys},
      {"no file, answer", "", false, answer, false, newKeys},
      {"configured file, no answer", file, true, nullptr, false, oldKeys},
      {"only the id, no answer", "QUELTO_GOOGLE_CLIENT_ID=old-id\n", false, nullptr, false,
       EnvMap{}},
      {"only the id, unconfigured answer", "QUELTO_GOOGLE_CLIENT_ID=old-id\n", false,
       std::make_shared<GoogleConfig>(GoogleConfig{"new-id", " "}), true, EnvMap{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeExisting(c.file);
    state_.GoogleConfigured = c.stateConfigured;
    answers_.Google = c.google;
    answers_.OverwriteGoogle = c.overwrite;
    EnvMap got;
    // The loop binds to a member of the temporary result, which keeps the whole MergedEnv alive
    // until the loop ends.
    for (const auto& [k, v] : merge().env)
      if (k.starts_with("QUELTO_GOOGLE_")) got.insert_or_assign(k, v);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MergeEnvTest, BootstrapRule) {
  // Stored in every case, so an expected value of "Administrator" shows a default replacing the
  // stored name, and an empty map shows a removal.
  const std::string stored =
      "QUELTO_BOOTSTRAP_ADMIN_USERNAME=earlier\n"
      "QUELTO_BOOTSTRAP_ADMIN_PASSWORD=earlier-pass\n"
      "QUELTO_BOOTSTRAP_ADMIN_NAME=Earlier Admin\n";
  // User name and display name are trimmed, the password is not: "  admin " becomes "admin" but "
  // pass word " keeps its spaces. A blank display name gives "Administrator" and does not fall
  // back to the stored "Earlier Admin". With user name and password both blank, the stored keys
  // stay, name included. Existing users override all of this.
  struct Case {
    const char* name;
    bool hasUsers;
    std::string user, password, adminName;
    EnvMap want;
  } cases[] = {
      {"users exist: removed despite answers", true, "admin", "correct horse", "Ada", EnvMap{}},
      {"answers replace an interrupted run's keys", false, "  admin ", " pass word ", " Ada L ",
       EnvMap{{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
              {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", " pass word "},
              {"QUELTO_BOOTSTRAP_ADMIN_NAME", "Ada L"}}},
      {"blank display name", false, "admin", "correct horse", "  ",
       EnvMap{{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
              {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "correct horse"},
              {"QUELTO_BOOTSTRAP_ADMIN_NAME", "Administrator"}}},
      {"no answers: stored keys stay", false, " ", "", "",
       EnvMap{{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "earlier"},
              {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "earlier-pass"},
              {"QUELTO_BOOTSTRAP_ADMIN_NAME", "Earlier Admin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeExisting(stored);
    state_.HasUsers = c.hasUsers;
    answers_.AdminUsername = c.user;
    answers_.AdminPassword = c.password;
    answers_.AdminName = c.adminName;
    EnvMap got;
    for (const auto& [k, v] : merge().env)
      if (k.starts_with("QUELTO_BOOTSTRAP_")) got.insert_or_assign(k, v);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MergeEnvTest, StripeKeysRemoved) {
  // Four keys are removed by exact name; the fifth shares their prefix and checks that the removal
  // goes no further.
  writeExisting(
      "QUELTO_STRIPE_SECRET_KEY=sk_live_x\n"
      "QUELTO_STRIPE_WEBHOOK_SECRET=whsec_x\n"
      "QUELTO_STRIPE_PRICE_STANDARD_MONTHLY=price_m\n"
      "QUELTO_STRIPE_PRICE_STANDARD_ANNUAL=price_a\n"
      "QUELTO_STRIPE_OTHER=kept\n");
  MergedEnv got = merge();
  for (const char* key :
       {"QUELTO_STRIPE_SECRET_KEY", "QUELTO_STRIPE_WEBHOOK_SECRET",
        "QUELTO_STRIPE_PRICE_STANDARD_MONTHLY", "QUELTO_STRIPE_PRICE_STANDARD_ANNUAL"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(got.env.contains(key));
  }
  EXPECT_EQ(config::lookup(got.env, "QUELTO_STRIPE_OTHER"), "kept");
}

// An env file that exists but cannot be used stops the merge; starting from
// an empty map would let the writer replace every stored setting.
TEST_F(MergeEnvTest, UnusableEnvFileStopsTheMerge) {
  // The first two lines are valid and the third is not. One bad line rejects the file as a whole,
  // so the good key and limit are not merged without the rest.
  const std::string content =
      "QUELTO_SECRET_KEY=" + kHexKey + "\nQUELTO_MAX_UPLOAD_MB=512\nthis line is broken\n";
  writeEnv(content);
  state_.HasUsers = false;  // even when a new key could be generated
  auto got = mergeEnv(false, paths_, answers_, detected(), pins_, env_);
  ASSERT_FALSE(got);
  // The message is the component, then path and line number, then the cause; the broken line is
  // the third, hence ":3:".
  EXPECT_EQ(got.error().message(),
            "Quelto configuration invalid: " + paths_.EnvFile() + ":3: expected KEY=VALUE");
  EXPECT_EQ(got.error().component(), "Quelto configuration invalid");
  // The operator's file must be byte for byte what it was, and no key may have been put beside it.
  EXPECT_EQ(readAll(paths_.EnvFile()), content);
  EXPECT_FALSE(fs::exists(paths_.SecretFile()));

  // A directory where the file should be cannot be read either.
  fs::remove(paths_.EnvFile());
  // The path exists but cannot be read as a file, which must not be mistaken for a missing file
  // and a first run.
  fs::create_directory(paths_.EnvFile());
  // Detection runs again here, so the parse error from the first half is replaced by the read
  // error.
  auto unreadable = mergeEnv(false, paths_, answers_, detected(), pins_, env_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().component(), "Quelto configuration invalid");
  EXPECT_NE(unreadable.error().message().find("read env file"), std::string::npos)
      << unreadable.error().message();
}

TEST(EnvMapOperations, SetSetIfMissingDropAndStrip) {
  // One map passes through all the steps, so each expectation depends on the ones before. Both ""
  // and " \t" count as blank.
  EnvMap env{{"A", "1"}, {"B", ""}, {"C", " \t"}, {"D", "x"}};
  scrubEmptyValues(env);
  EXPECT_EQ(env, (EnvMap{{"A", "1"}, {"D", "x"}}));

  setEnvValue(env, "A", "2");
  setEnvValue(env, "D", "  ");  // blank: unchanged
  setEnvValue(env, "E", "");    // blank: not added
  // Blankness is judged on the trimmed text, but the value is stored as given, spaces included. A
  // caller that wants it trimmed does so first.
  setEnvValue(env, "F", " v ");
  EXPECT_EQ(env, (EnvMap{{"A", "2"}, {"D", "x"}, {"F", " v "}}));

  // A already holds "2" and keeps it; G is absent and takes "7".
  setIfMissing(env, "A", "3");
  setIfMissing(env, "G", "7");
  EXPECT_EQ(config::lookup(env, "A"), "2");
  EXPECT_EQ(config::lookup(env, "G"), "7");

  env.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_USERNAME", "u");
  env.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "p");
  env.insert_or_assign("QUELTO_BOOTSTRAP_ADMIN_NAME", "n");
  stripBootstrapKeys(env);
  // Dropping a key that is not there is no error, so callers need not look first.
  dropKeys(env, {"F", "missing"});
  EXPECT_EQ(env, (EnvMap{{"A", "2"}, {"D", "x"}, {"G", "7"}}));
}

}  // namespace
}  // namespace quelto::setup
