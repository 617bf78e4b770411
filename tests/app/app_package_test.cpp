// The stand-in application package: the executable's contract with the
// installer, the sidecar script against the docker shim, the Sync stand-in.
#include <fmt/core.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"
#include "internal/sys/net.h"
#include "internal/sys/process.h"

namespace quelto {
namespace {

using namespace std::chrono_literals;
using setup::testing::ScopedEnv;
using setup::testing::ShimState;
using setup::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The package directory comes from the build as a macro; the executable and the scripts under test
// are found below it.
const std::string kPackage = QUELTO_APP_DIR;
const std::string kApp = kPackage + "/bin/quelto";
// 64 hexadecimal characters, one of the two forms the application accepts as a secret key.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs the application with exactly the given environment.
sys::RunResult runApp(const std::vector<std::string>& env, const sys::Context& ctx) {
  // Builds "env -i KEY=VALUE ... program": -i drops the inherited environment, and the assignments
  // must stand before the program. env then becomes the program, so the exit status seen is the
  // application's own.
  std::vector<std::string> args = {"-i"};
  args.insert(args.end(), env.begin(), env.end());
  args.push_back(kApp);
  return sys::run(ctx, "/usr/bin/env", args);
}

TEST(App, RefusesTheInvalidDeploymentAtOnce) {
  // An application that accepted the value would go on to serve requests and not return, so the
  // time limit turns that into a failure.
  auto [ctx, release] = sys::withTimeout(sys::Context::background(), 15s);
  // The executability check passes only these three settings.
  sys::RunResult r = runApp({"QUELTO_DEPLOYMENT=exec-check-invalid",
                             "QUELTO_LISTEN_ADDR=127.0.0.1:0", "QUELTO_DATA_DIR=/tmp"},
                            ctx);
  release();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 2");
  EXPECT_THAT(r.output, HasSubstr("QUELTO_DEPLOYMENT"));
  EXPECT_THAT(r.output, HasSubstr("must be shared, dedicated, or onsite"));
}

TEST(App, RefusesAMissingOrInvalidSecretKey) {
  TempDir data;
  struct Case {
    std::string key;  // empty: not set at all
    std::string message;
  };
  // The cases take different branches in the application: without a key there is nothing to parse,
  // while the 16 characters of the second are below the minimum of 32. Here key holds the whole
  // KEY=VALUE assignment, ready for the environment.
  const Case cases[] = {
      {"", "QUELTO_SECRET_KEY is missing"},
      {"QUELTO_SECRET_KEY=too-short-secret",
       "QUELTO_SECRET_KEY must be at least 32 characters, or 64 hexadecimal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> env = {"QUELTO_DEPLOYMENT=dedicated", "QUELTO_DATA_DIR=" + data.path(),
                                    "QUELTO_LISTEN_ADDR=127.0.0.1:0"};
    if (!c.key.empty()) env.push_back(c.key);
    sys::RunResult r = runApp(env, sys::Context::background());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "exit status 2");
    EXPECT_THAT(r.output, HasSubstr(c.message));
    // The refusal names the setting but must not repeat the rejected value in the log.
    EXPECT_THAT(r.output, Not(HasSubstr("too-short-secret")));
    EXPECT_FALSE(sys::statPath(data.file("quelto.db")));  // refused before anything is created
  }
}

// The application running in the background until stop() sends SIGTERM.
class RunningApp {
 public:
  // After -c and the script, the shell takes pidFile_ as $0 and everything from -i on as "$@".
  // exec keeps the process id, so the number in the file is that of the application and SIGTERM
  // reaches it directly.
  RunningApp(const TempDir& dir, std::vector<std::string> env) : pidFile_(dir.file("app.pid")) {
    env.insert(env.begin(), "-i");
    // The shell writes its pid and becomes the application.
    std::vector<std::string> args = {"-c", "echo $$ > \"$0\"; exec /usr/bin/env \"$@\"", pidFile_};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(kApp);
    // args is copied into the thread because the constructor returns while the command is still
    // being started.
    thread_ = std::thread(
        [this, args] { result_ = sys::run(sys::Context::background(), "/bin/sh", args); });
  }
  // Also covers a test that leaves early through a failed ASSERT: destroying a thread that is
  // still joinable would end the whole test program.
  ~RunningApp() { stop(); }

  // Waits until address accepts connections; false when the app ended first.
  bool waitListening(const std::string& address) {
    // 200 attempts with 50 ms between them give the start at least 10 seconds.
    for (int i = 0; i < 200; ++i) {
      if (sys::dialTCP("tcp", address, 1s)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Only the first call signals and joins; later ones, the destructor's included, find the thread
  // joined and return the stored result. Tests can therefore call it for the output in a failure
  // message and again afterwards.
  sys::RunResult stop() {
    if (thread_.joinable()) {
      auto pid = sys::readFile(pidFile_);
      // stoi stops at the newline that echo wrote after the number.
      if (pid) ::kill(std::stoi(*pid), SIGTERM);
      thread_.join();
    }
    return result_;
  }

 private:
  std::string pidFile_;
  std::thread thread_;
  // Written by thread_ and read only after the join in stop(), so it needs no lock.
  sys::RunResult result_;
};

struct UserRow {
  std::string username;
  std::string name;
  std::string hash;
  int admin = 0;
};

// Reads the table through a connection of its own while the application may be running. Opening
// read-only never creates the file, so a database that is not there yet gives an empty list, just
// like a table without rows. That lets a test poll with it.
std::vector<UserRow> users(const std::string& db) {
  std::vector<UserRow> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT username, name, password_hash, is_admin FROM users", -1, &st,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // The column text is valid only until the next step, so it is copied; NULL becomes an
        // empty string.
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      out.push_back({text(0), text(1), text(2), sqlite3_column_int(st, 3)});
    }
  }
  // Statements must be finalized before the close, which is refused while one is open. A null
  // statement from a failed prepare is accepted here.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(App, StartsCreatesTheAdministratorAndAnswersUntilSIGTERM) {
  TempDir dir;
  const std::string data = dir.file("data");
  ASSERT_TRUE(sys::mkdirAll(data, 0755));
  const std::string listen = fmt::format("127.0.0.1:{}", setup::testing::closedLocalPort());
  // The file holds everything; the environment wins where both speak.
  const std::string envFile =
      dir.write("quelto.env",
                "QUELTO_DEPLOYMENT=dedicated\n"
                "QUELTO_LISTEN_ADDR=127.0.0.1:1\n"
                "QUELTO_SECRET_KEY=" +
                    kKey +
                    "\n"
                    "QUELTO_DATA_DIR=" +
                    data +
                    "\n"
                    "QUELTO_BOOTSTRAP_ADMIN_USERNAME=admin\n"
                    "QUELTO_BOOTSTRAP_ADMIN_PASSWORD='correct horse battery'\n"
                    "QUELTO_BOOTSTRAP_ADMIN_NAME=\"Site Admin\"\n",
                0640);
  {
    RunningApp app(dir, {"QUELTO_ENV_FILE=" + envFile, "QUELTO_LISTEN_ADDR=" + listen});
    ASSERT_TRUE(app.waitListening(listen)) << app.stop().output;

    // Created before it accepted the first connection.
    auto rows = users(data + "/quelto.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, "admin");
    EXPECT_EQ(rows[0].name, "Site Admin");
    EXPECT_EQ(rows[0].admin, 1);
    // A salt of 16 bytes makes 32 hex digits and a SHA-256 digest of 32 bytes makes 64.
    EXPECT_THAT(rows[0].hash, ::testing::MatchesRegex("sha256\\$[0-9a-f]{32}\\$[0-9a-f]{64}"));
    EXPECT_EQ(sys::statPath(data + "/quelto.db")->mode & 0777, 0640u);

    auto status = sys::httpGet(sys::Context::background(), "http://" + listen + "/any/path");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);

    sys::RunResult r = app.stop();
    EXPECT_FALSE(r.err) << r.err->message() << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr("listening on " + listen));
    EXPECT_THAT(r.output, Not(HasSubstr("correct horse")));
  }

  // A second start with users in place leaves them alone.
  {
    // The environment's "other" overrides the file's "admin", so a start that ignored the existing
    // user would leave a second row.
    RunningApp app(dir, {"QUELTO_ENV_FILE=" + envFile, "QUELTO_LISTEN_ADDR=" + listen,
                         "QUELTO_BOOTSTRAP_ADMIN_USERNAME=other"});
    ASSERT_TRUE(app.waitListening(listen)) << app.stop().output;
    sys::RunResult r = app.stop();
    EXPECT_FALSE(r.err);
  }
  auto rows = users(data + "/quelto.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].username, "admin");
}

TEST(App, StartsWithoutUsersWhenNoBootstrapIsConfigured) {
  TempDir dir;
  const std::string listen = fmt::format("127.0.0.1:{}", setup::testing::closedLocalPort());
  RunningApp app(dir, {"QUELTO_DEPLOYMENT=onsite", "QUELTO_SECRET_KEY=" + kKey,
                       "QUELTO_DATA_DIR=" + dir.path(), "QUELTO_LISTEN_ADDR=" + listen});
  ASSERT_TRUE(app.waitListening(listen)) << app.stop().output;
  // users() is also empty when the file is missing, but the application opens its database before
  // it listens, so by now the table exists.
  EXPECT_TRUE(users(dir.file("quelto.db")).empty());
  EXPECT_THAT(app.stop().output, HasSubstr("no bootstrap administrator"));
}

// The three starts share one directory. The crash and the refusal end before the database is
// opened, so the last start finds none and creates the administrator itself.
TEST(App, FailureModesForFailedStarts) {
  TempDir dir;
  const std::string listen = fmt::format("127.0.0.1:{}", setup::testing::closedLocalPort());
  const std::string envFile =
      dir.write("quelto.env",
                "QUELTO_DEPLOYMENT=dedicated\n"
                "QUELTO_SECRET_KEY=" +
                    kKey + "\nQUELTO_DATA_DIR=" + dir.path() + "\nQUELTO_LISTEN_ADDR=" + listen +
                    "\nQUELTO_BOOTSTRAP_ADMIN_USERNAME=admin\n"
                    "QUELTO_BOOTSTRAP_ADMIN_PASSWORD='canary admin pw'\n"
                    "QUELTO_SMTP_PASSWORD=canary-smtp\n",
                0640);

  // crash: the secrets show up both as settings lines and inside plain text.
  sys::RunResult r = runApp({"QUELTO_ENV_FILE=" + envFile, "QUELTO_STANDIN_FAIL=crash"},
                            sys::Context::background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 1");
  // The application prints each configured secret twice, once in a sentence and once as KEY=VALUE;
  // secrets that are not set are skipped.
  EXPECT_THAT(r.output, HasSubstr("setting QUELTO_SMTP_PASSWORD=canary-smtp\n"));
  EXPECT_THAT(r.output, HasSubstr("rejected the value canary admin pw\n"));
  EXPECT_THAT(r.output, HasSubstr("rejected the value " + kKey + "\n"));
  EXPECT_FALSE(sys::statPath(dir.file("quelto.db")));

  // The executability check still gets its immediate refusal.
  r = runApp({"QUELTO_DEPLOYMENT=exec-check-invalid", "QUELTO_STANDIN_FAIL=crash"},
             sys::Context::background());
  // The deployment kind is checked before the failure mode is looked at, so the refusal wins over
  // the crash.
  EXPECT_THAT(r.output, HasSubstr("must be shared, dedicated, or onsite"));

  // no-listen: the administrator is created, the port stays closed, SIGTERM
  // ends it cleanly.
  RunningApp app(dir, {"QUELTO_ENV_FILE=" + envFile, "QUELTO_STANDIN_FAIL=no-listen"});
  // There is no port to wait for in this mode, so the administrator's row serves as the sign of
  // progress, for about 10 seconds at most.
  for (int i = 0; i < 200 && users(dir.file("quelto.db")).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(users(dir.file("quelto.db")).size(), 1u) << app.stop().output;
  EXPECT_FALSE(sys::dialTCP("tcp", listen, 1s));
  r = app.stop();
  EXPECT_FALSE(r.err) << r.output;
  EXPECT_THAT(r.output, HasSubstr("not listening"));
}

// Runs the packaged sidecar script in an environment made of temporary directories, with docker
// replaced by the shim, whose recorded calls the tests compare. dir_ has to be declared before the
// variables that take their paths from it, since members are initialised in order of declaration.
class SidecarTest : public ::testing::Test {
 protected:
  sys::RunResult sidecar(const std::string& verb) {
    return sys::run(sys::Context::background(), kPackage + "/lib/qgis-sidecar.sh", {verb});
  }

  ShimState shims_;
  TempDir dir_;
  // The shim directory stands first, so the script's docker resolves to the shim before any
  // installed one.
  ScopedEnv path_{"PATH",
                  std::string(QUELTO_SHIM_DIR) + ":" + std::string(setup::testing::kSystemPath)};
  ScopedEnv data_{"QUELTO_DATA_DIR", dir_.file("data")};
  ScopedEnv config_{"QUELTO_CONFIG_DIR", dir_.file("etc")};
  ScopedEnv share_{"QUELTO_SHARE_DIR", dir_.file("share")};
};

TEST_F(SidecarTest, StartsFromTheManifestOnLoopbackWithReadOnlyData) {
  // Each line uses another spelling the script must accept: double quotes, a leading export, and
  // blanks around the equals sign. All three values reappear, bare, in the docker command below.
  dir_.write("share/runtime.env",
             "# pins\n"
             "QGIS_IMAGE=\"qgis/qgis-server:3.34@sha256:abc\"\n"
             "export QGIS_CONTAINER=quelto-qgis-test\n"
             "QGIS_HOST_PORT = 18090\n");
  sys::RunResult r = sidecar("start");
  EXPECT_FALSE(r.err) << r.output;
  auto calls = shims_.calls();
  ASSERT_FALSE(calls.empty());
  // Only the last call is compared, which leaves the script free to query docker before it starts
  // the container.
  EXPECT_EQ(calls.back(),
            "docker run -d --name quelto-qgis-test --restart unless-stopped -p "
            "127.0.0.1:18090:80 --memory 2g --cpus 1 -v " +
                dir_.file("data") + "/qgis:/data:ro qgis/qgis-server:3.34@sha256:abc");
  EXPECT_TRUE(sys::statPath(dir_.file("data/qgis"))->isDir);

  // Running already: nothing new is started.
  const size_t before = shims_.calls().size();
  r = sidecar("start");
  EXPECT_FALSE(r.err) << r.output;
  for (size_t i = before; i < shims_.calls().size(); ++i)
    EXPECT_THAT(shims_.calls()[i], Not(HasSubstr("docker run")));
}

TEST_F(SidecarTest, PackagedManifestComesFirstAndBadPortsAreRefused) {
  // The manifest is data: nothing in a value runs.
  const std::string marker = dir_.file("ran");
  // The port in share is malformed and the one in etc is valid. The refusal therefore shows that
  // share was read first, and that the script does not fall back to etc.
  dir_.write("share/runtime.env", "QGIS_HOST_PORT=8090; touch " + marker + "\n");
  dir_.write("etc/runtime.env", "QGIS_HOST_PORT=18090\n");
  sys::RunResult r = sidecar("start");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 2");
  EXPECT_THAT(r.output, HasSubstr("QGIS_HOST_PORT must be a port number"));
  for (const std::string& call : shims_.calls())
    EXPECT_THAT(call, Not(HasSubstr("docker run")));
  // The marker would exist if a shell had executed the touch inside the value.
  EXPECT_FALSE(sys::lstatPath(marker));
}

TEST(SyncInstaller, SucceedsQuietlyOrFailsOnRequest) {
  const std::string script = kPackage + "/lib/install-sync-runtime.sh";
  sys::RunResult ok = sys::run(sys::Context::background(), "bash", {script});
  EXPECT_FALSE(ok.err) << ok.output;
  // Set only after the successful run, because the script inherits the test's environment.
  ScopedEnv fail("QUELTO_SYNC_FAIL", "1");
  sys::RunResult failed = sys::run(sys::Context::background(), "bash", {script});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "exit status 1");
  EXPECT_THAT(failed.output, HasSubstr("QUELTO_SYNC_FAIL=1"));
}

}  // namespace
}  // namespace quelto
