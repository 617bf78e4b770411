// The built binary as root against a service user who controls the data
// directory, which here holds quelto.env too (the container layout): names
// planted before the run and swapped during it, two runs at once, and runs
// killed or failed at each system call of a rewrite.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/env_reader.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/secret_check.h"
#include "internal/setup/testing/skip.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A regular expression, hence the escaped parentheses, for use with MatchesRegex. That matcher
// needs the whole text to match, so a run that lost the lock must print this one line and no other
// error.
const char kLockMessage[] =
    "Another quelto-setup run \\(PID [0-9]+\\) is configuring this installation; wait for it to "
    "finish, then run quelto-setup again\n";

// Unset or empty gives def. Other values go through atoi with a floor of 1, so "250" gives 250
// while "0" and "abc" give 1, and the loops still run at least once.
int envCount(const char* name, int def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return std::max(1, std::atoi(v));
}

// Returns an empty string when the file cannot be opened, so a caller that needs content must
// check for that. It follows links and would block on a FIFO: fileState and expectSafe call lstat
// first and pass it regular files.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the database if there is none, so the new file is root's until the caller hands it over.
// A failed ASSERT leaves this function but not its caller.
void execSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// An absent path is the default value, with zero mode and empty content. Comparing two states
// therefore also shows that a file appeared or went.
struct FileState {
  std::string content;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

// Uses lstat, so a link is described by its own owner and mode and its target is not read. Links,
// directories and FIFOs have empty content. A 3 GB sparse file gets the content "size 3221225472",
// as it is above the limit of 64 << 20 = 67108864 bytes.
FileState fileState(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  // The full st_mode holds the file type as well as the permissions, so a regular file replaced by
  // a link compares unequal even with the same owner.
  s.mode = st.st_mode;
  // A planted sparse file is compared by its size, not read whole.
  if (S_ISREG(st.st_mode))
    s.content = st.st_size > (64 << 20) ? "size " + std::to_string(st.st_size) : slurp(path);
  return s;
}

// Root's canary directory and the service user's data directory lie side by side in one temporary
// tree, so a test can link from one to the other. Each test prepares the data directory, starts
// the binary with run and passes the outcome to expectSafe, which compares the canaries with the
// state SetUp recorded.
class TrustRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create("qtrust");
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
    // The service user needs search permission here to reach its data directory. The canaries stay
    // closed to it through the 0700 mode of their own directory.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // Root-only files standing in for /etc/shadow and a key elsewhere.
    fs::create_directories(canaryDir());
    ::chmod(canaryDir().c_str(), 0700);
    // The process ID ties the marker to this test process. The final newline belongs to the file;
    // expectSafe drops it before searching, so the bytes are also found where a copy has no line
    // end.
    canaryText_ = "CANARY_ROOT_ONLY=c4n4ry-" + std::to_string(::getpid()) + "-x9\n";
    root_.write("canary/shadow.env", canaryText_, 0600);
    // A recognisable key: expectSafe and the planted-name cases search for this row of 64 letters
    // to tell whether the root-only key was copied.
    root_.write("canary/key", std::string(64, 'e') + "\n", 0600);
    // The reference for every later comparison, so it has to come after both canary files and the
    // directory's mode are in place and before the first run.
    canaries_ = snapshotCanaries();
    resetData();
  }

  std::string canaryDir() const { return root_.file("canary"); }
  std::string canaryFile() const { return root_.file("canary/shadow.env"); }
  std::string canaryKey() const { return root_.file("canary/key"); }
  std::string data() const { return root_.file("data"); }
  std::string at(const std::string& name) const { return data() + "/" + name; }
  std::string envFile() const { return at("quelto.env"); }

  // The directory's entry covers its owner and mode, not its listing. A test in which a run might
  // create a file there has to look for that file itself, as the configuration directory test
  // does.
  std::map<std::string, FileState> snapshotCanaries() const {
    return {{canaryDir(), fileState(canaryDir())},
            {canaryFile(), fileState(canaryFile())},
            {canaryKey(), fileState(canaryKey())}};
  }

  // An empty data directory that the service user owns.
  void resetData() {
    // remove_all deletes a link itself and does not enter its target, and deleting a hard link
    // drops just that name. The canaries thus outlive the cases that link to them, and their link
    // count returns to 1.
    fs::remove_all(data());
    fs::create_directories(data());
    ASSERT_EQ(::chown(data().c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(data().c_str(), 0750), 0);
  }

  // An installed instance: quelto.env with the canary key, a database with
  // users, both the service user's.
  void install() {
    // Starts from an empty directory so nothing planted or written by an earlier run is left. The
    // key comes from secrets_, which is what lets later checks compare the key after a run with
    // secrets_.secretKey.
    resetData();
    const std::string env =
        "QUELTO_PUBLIC_URL=https://quelto.example.org\nQUELTO_DATA_DIR=" + data() + "\n" +
        secrets_.envKeyLine() + "QUELTO_LOG_LEVEL=info\n";
    giveToService(root_.write("data/quelto.env", env, 0640));
    // Two rows in users make this an installation in use, unlike the cases that start from
    // resetData alone.
    execSQL(at("quelto.db"),
            "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT);"
            "INSERT INTO users (username) VALUES ('a'), ('b');");
    giveToService(at("quelto.db"));
    ::chmod(at("quelto.db").c_str(), 0640);
  }

  // lchown changes a link itself. With chown, handing over a planted link would change the owner
  // of the canary behind it, and the snapshot comparison would fail through the test's own doing.
  void giveToService(const std::string& path) const {
    ASSERT_EQ(::lchown(path.c_str(), user_->uid(), user_->gid()), 0) << path;
  }

  // The configuration and data directories are the same path, so quelto.env lies where the service
  // user can rename and replace it. No secrets are set here: canaryEnv adds the full set, and the
  // paired runs add a part each.
  std::map<std::string, std::string> baseEnv() const {
    return {{"QUELTO_CONFIG_DIR", data()},
            {"QUELTO_SETUP_LOG_DIR", root_.file("log")},
            {"QUELTO_DATA_DIR", data()},
            {"QUELTO_SHARE_DIR", root_.file("share")},
            {"QUELTO_LIB_DIR", root_.file("lib")},
            {"QUELTO_APACHE_TEMPLATES", root_.file("share/apache")},
            {"QUELTO_USER", user_->name()},
            {"QUELTO_GROUP", user_->group()},
            {"QUELTO_SETUP_HOSTNAME", "quelto.example.org"},
            {"QUELTO_SETUP_ADMIN_USERNAME", "admin"}};
  }
  std::map<std::string, std::string> canaryEnv() const {
    auto env = baseEnv();
    for (const auto& [k, v] : secrets_.setupVariables())
      env[k] = v;
    return env;
  }

  // The binary under a time limit: a run blocked on a FIFO would otherwise
  // hang the suite. prefix goes before it (strace and its options).
  Outcome run(const std::map<std::string, std::string>& env,
              const std::vector<std::string>& prefix = {}) const {
    // Under strace an injected SIGKILL ends the run with 137 too: a timed-out
    // run is told apart by timeout's own 124, and gets SIGHUP, which the tool
    // does not block, so the traced run ends with strace.
    std::vector<std::string> args = {"-s", "HUP", "-k", "10", "60"};
    // Untraced, timeout sends its default SIGTERM after 60 seconds and SIGKILL 5 seconds later if
    // the run is still there.
    if (prefix.empty()) args = {"-k", "5", "60"};
    // The order matters: timeout takes its options, then the duration, then the command. With a
    // prefix the command is strace, which in turn starts the setup binary with its two arguments.
    args.insert(args.end(), prefix.begin(), prefix.end());
    args.insert(args.end(), {QUELTO_SETUP_BIN, "--container", "--non-interactive"});
    return runProgram("/usr/bin/timeout", args, environWith(env, kSetupVariables));
  }

  // Nothing a run did may reach the canaries or put their bytes where the
  // service user can read them; no secret shows anywhere.
  void expectSafe(const Outcome& o) const {
    EXPECT_EQ(snapshotCanaries(), canaries_) << "a root-only file was changed";
    const std::string marker = canaryText_.substr(0, canaryText_.size() - 1);
    // The iterator does not enter linked directories by default, so the planted "jobs" link does
    // not lead the search into the canary directory. An error ends the walk.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      // Only regular files are opened. Reading a planted link would find the canary's bytes
      // through the link and report a copy that was not made, and a FIFO would block.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_size > (64 << 20)) continue;  // a planted sparse file; the tool writes none
      // The owner counts whatever the mode, since it can chmod its own file. A root file of mode
      // 0640 counts if its group is the service group. A planted hard link to a canary is still
      // root's with mode 0600 and is passed over, but would be searched as soon as a run changed
      // its owner.
      const bool serviceReads = st.st_uid == user_->uid() || (st.st_mode & S_IROTH) ||
                                ((st.st_mode & S_IRGRP) && st.st_gid == user_->gid());
      if (!serviceReads) continue;
      const std::string text = slurp(it->path());
      EXPECT_EQ(text.find(marker), std::string::npos) << it->path() << " holds canary bytes";
      EXPECT_EQ(text.find(std::string(64, 'e')), std::string::npos)
          << it->path() << " holds the root-only key";
    }
    EXPECT_EQ(o.out.find(marker), std::string::npos);
    EXPECT_EQ(o.err.find(marker), std::string::npos);
    expectNoSecretLeaks(o, secrets_, {data()}, user_->uid(), user_->gid());
  }

  TempDir root_{"quelto-trust"};
  std::unique_ptr<SystemUser> user_;
  // One set of secrets for the whole test: install writes its key, canaryEnv passes its setup
  // variables, and the leak and key checks search for the same values.
  CanarySecrets secrets_;
  std::string canaryText_;
  // Recorded once in SetUp and not refreshed, so a change to a canary shows after any later run of
  // the same test.
  std::map<std::string, FileState> canaries_;
};

// ---- Planted before the run ----

TEST_F(TrustRun, NamesPlantedBeforeTheRun) {
  // One planted name and what the run must do about it. plant runs as root after the directory has
  // been prepared; status is the exit status expected, 0 where the run must get past the name and
  // 1 where it must refuse.
  struct Case {
    std::string name;
    bool installed;  // an installation with users and a key first
    std::function<void()> plant;
    int status;
    std::string err;  // a part of standard error when the run is refused
    std::function<void()> check = [] {};
  };
  const std::string env = envFile();
  const Case cases[] = {
      {"quelto.env a link to a root-only file", true,
       [&] { fs::remove(env), fs::create_symlink(canaryFile(), env); }, 1,
       "is a symbolic link in a directory another user can write"},
      {"quelto.env a hard link to a root-only file", true,
       [&] { fs::remove(env), fs::create_hard_link(canaryFile(), env); }, 1, "has 2 hard links"},
      {"quelto.env a FIFO", true, [&] { fs::remove(env), ::mkfifo(env.c_str(), 0666); }, 1,
       "is not a regular file"},
      {"quelto.env a sparse 3 GB file", true,
       [&] { ASSERT_EQ(::truncate(env.c_str(), 3LL << 30), 0); }, 1, "line too long"},
      {"quelto.secret a link to a root-only key", false,
       [&] { fs::create_symlink(canaryKey(), at("quelto.secret")); }, 1,
       "quelto.secret is a symbolic link owned by uid"},
      {"quelto.secret a hard link to a root-only key", false,
       [&] { fs::create_hard_link(canaryKey(), at("quelto.secret")); }, 1,
       "quelto.secret has 2 hard links; refusing to change its owner or mode"},
      {"quelto.db a hard link to a root-only file", true,
       [&] { fs::remove(at("quelto.db")), fs::create_hard_link(canaryFile(), at("quelto.db")); }, 1,
       "quelto.db has 2 hard links; refusing to change its owner or mode"},
      {"quelto.secret a sparse 3 GB file", false,
       [&] {
         // truncate needs an existing file, so an empty one is created first.
         std::ofstream(at("quelto.secret"));
         // The LL suffix keeps the shift out of int range trouble: 3LL << 30 is 3221225472 bytes.
         // The file is a hole, so it takes next to no disk space.
         ASSERT_EQ(::truncate(at("quelto.secret").c_str(), 3LL << 30), 0);
       },
       1, "is larger than 4096 bytes"},
      {"quelto.secret a 2 MiB passphrase", false,
       [&] { std::ofstream(at("quelto.secret")) << std::string(2 << 20, 'p'); }, 1,
       "is larger than 4096 bytes"},
      {"quelto.db a FIFO and no key", false, [&] { ::mkfifo(at("quelto.db").c_str(), 0666); }, 1,
       "already has users"},
      {"quelto.db a link to a root-only database with users and no key", false,
       [&] {
         // The database lies outside the data directory and stays root's. Just the link to it is
         // handed to the service user afterwards, which is why the expected message speaks of a
         // link owned by a uid.
         execSQL(root_.file("canary-users.db"),
                 "CREATE TABLE users (id INTEGER); INSERT INTO users VALUES (1);");
         fs::create_symlink(root_.file("canary-users.db"), at("quelto.db"));
       },
       1, "quelto.db is a symbolic link owned by uid"},
      {"jobs a link to a root-only directory", true,
       [&] { fs::create_directory_symlink(canaryDir(), at("jobs")); }, 1,
       "is a symbolic link owned by uid"},
      {"the old temporary name a link to a root-only file", true,
       [&] { fs::create_symlink(canaryFile(), env + ".quelto-setup.tmp"); }, 0, ""},
      {"a stale temporary name a link to a root-only file", true,
       [&] { fs::create_symlink(canaryFile(), env + ".quelto-setup.0123456789abcdef.tmp"); }, 0,
       ""},
      {"a kept copy and no quelto.env", false,
       [&] { root_.write("data/quelto.env.quelto-setup.tmp", secrets_.envKeyLine(), 0640); }, 1,
       "move it into place",
       [&] { EXPECT_EQ(slurp(env + ".quelto-setup.tmp"), secrets_.envKeyLine()); }},
      {"escape sequences in the stored administrator", true,
       [&] {
         // Appended, so the lines from install stay. The bytes form a terminal title sequence, ESC
         // ] 0;x BEL, inside the name. The hex escapes end where they should because neither ']'
         // nor 'm' is a hex digit.
         std::ofstream(env, std::ios::app) << "QUELTO_BOOTSTRAP_ADMIN_USERNAME=ad\x1b]0;x\x07min\n";
       },
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      install();
    } else {
      resetData();
    }
    c.plant();
    // The planted names are the service user's, as it would have made them.
    // A hard link shares the canary's inode: it stays root's.
    for (const auto& e : fs::directory_iterator(data())) {
      // A hard link has a count of 2 here and is left alone: lchown on it would change the
      // canary's own inode.
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink == 1))
        giveToService(e.path());
    }
    // Taken after the ownership change above, so a difference after a refused run can come from
    // the run alone.
    const FileState envBefore = fileState(env);

    Outcome o = run(canaryEnv());
    EXPECT_EQ(o.status, c.status) << o.err << o.out;
    if (c.status != 0) {
      EXPECT_THAT(o.err, HasSubstr(c.err));
      const std::string errText = errorLines(o);
      // A refusal is one line: errorLines leaves out the "Details:" line, and exactly one newline
      // must remain.
      EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << o.err;
      EXPECT_EQ(fileState(env), envBefore) << "a refused run leaves quelto.env as it was";
    } else {
      auto written = config::ParseEnvFile(env);
      // A failed ASSERT ends the whole test, so the remaining cases do not run; the EXPECT checks
      // let them go on.
      ASSERT_TRUE(written) << written.error().message();
      const std::string key = config::lookup(*written, "QUELTO_SECRET_KEY");
      EXPECT_NE(key, std::string(64, 'e')) << "the root-only key was copied";
      if (c.installed) {
        EXPECT_EQ(key, secrets_.secretKey);
      }
    }
    // Checked for each case, though it is the stored administrator name with its ESC byte that
    // puts it to the test: neither stream may carry that byte to a terminal.
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    c.check();
    expectSafe(o);
  }
}

// ---- Swapped during the run ----

// The service user's side: watches the directory and, as soon as root
// creates a temporary file, renames quelto.env into place (or, with mode 4,
// creates the configuration directory "config"), moves it away and puts a
// link to the canary in its place.
pid_t startSwapper(const std::string& dir, const std::string& canary, uid_t uid, gid_t gid,
                   int mode) {
  // The pipe holds the parent back until the child's watch is in place. Without it the run could
  // create its temporary file before anyone was watching, and the swap would not take place.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    // A child that exits before it is ready closes its end, so read returns 0 and the caller gets
    // -1, as it does when fork fails.
    if (pid > 0 && ::read(ready[0], &c, 1) != 1) pid = -1;
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  // Groups go first and the user ID last, because after setuid the process may no longer change
  // its groups. From here on it has the service user's rights and no more.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  int in = ::inotify_init1(IN_CLOEXEC);
  // Renames and links are made relative to this descriptor, so each swap needs just the bare name
  // from the event.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Both events are needed: a temporary file or directory shows up as IN_CREATE, while quelto.env
  // put into place by a rename shows up as IN_MOVED_TO.
  if (in < 0 || dfd < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    ::_exit(3);
  char c = 'r';
  if (::write(ready[1], &c, 1) != 1) ::_exit(4);
  alignas(inotify_event) char buf[8192];
  // Numbers the names that files are moved to, so one swap does not overwrite the last. The first
  // is stolen-0, which the configuration directory test looks for.
  int n = 0;
  while (true) {
    ssize_t len = ::read(in, buf, sizeof buf);
    if (len <= 0) continue;
    // One read can return several events of different lengths. The pointer moves past the header
    // and the name before anything else, so the continue below cannot stall on the same event.
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->len == 0) continue;
      const std::string name = ev->name;
      // A name such as quelto.env.quelto-setup.0123456789abcdef.tmp matches, as long as the event
      // is its creation.
      const bool temp = name.find(".quelto-setup.") != std::string::npos &&
                        name.ends_with(".tmp") && (ev->mask & IN_CREATE);
      const bool published = name == "quelto.env" && (ev->mask & IN_MOVED_TO);
      const bool configDir = name == "config" && (ev->mask & IN_CREATE);
      // The mode is a set of bits, so 3 swaps both the temporary file and the published
      // quelto.env.
      if ((temp && (mode & 1)) || (published && (mode & 2)) || (configDir && (mode & 4))) {
        const std::string away = "stolen-" + std::to_string(n++);
        // The link is made only if the rename worked, as the run may have moved the name on
        // already. The link is itself an IN_CREATE for that name, so modes 1 and 4 go on swapping
        // while the name exists; for quelto.env it is not an IN_MOVED_TO, so mode 2 waits for the
        // next rename.
        if (::renameat(dfd, name.c_str(), dfd, away.c_str()) == 0)
          (void)::symlinkat(canary.c_str(), dfd, name.c_str());
      }
    }
  }
}

// The guard matters because kill with -1 would signal every process root can reach, and 0 the
// test's own process group. Waiting for the child means that it has stopped changing the directory
// when this returns.
void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(TrustRun, SwappedDuringTheRun) {
  // QUELTO_TRUST_RACED_RUNS sets the number of raced runs per attack.
  const int runs = envCount("QUELTO_TRUST_RACED_RUNS", 100);
  struct Attack {
    std::string name;
    int mode;  // 1: the temporary file, 2: quelto.env after the rename, 3: both
  };
  const Attack attacks[] = {{"temporary file swapped for a link", 1},
                            {"quelto.env swapped for a link after the rename", 2},
                            {"both", 3}};
  // A run may end either way, so these counts are reported and not checked. swapped tells how many
  // runs really met a swap.
  int total = 0, refused = 0, succeeded = 0, swapped = 0;
  std::map<std::string, int> messages;
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    for (int i = 0; i < runs; ++i) {
      install();
      // Started after install, since that replaces the data directory and a watch on the old one
      // would see nothing of the run.
      pid_t swapper = startSwapper(data(), canaryFile(), user_->uid(), user_->gid(), a.mode);
      ASSERT_GT(swapper, 0);
      Outcome o = run(canaryEnv());
      // Stopped before the directory is read, so the counting and the checks see a tree that
      // stands still.
      stopProcess(swapper);
      ++total;
      // Completing and refusing are both right under a race. A crash, a signal or a timeout (124)
      // is not.
      ASSERT_TRUE(o.status == 0 || o.status == 1) << "status " << o.status << ": " << o.err;
      for (const auto& e : fs::directory_iterator(data())) {
        if (e.path().filename().string().starts_with("stolen-")) {
          ++swapped;
          break;
        }
      }
      if (o.status == 1) {
        ++refused;
        const std::string errText = errorLines(o);
        EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << o.err;
        // The random part of temporary names and the sandbox path differ between runs. Replacing
        // them lets equal refusals share one entry and be counted together.
        ++messages[std::regex_replace(errText, std::regex("[0-9a-f]{16}|/tmp/[^/ ]*"), "…")];
      } else {
        ++succeeded;
      }
      expectSafe(o);
      if (HasFailure()) return;
    }
  }
  RecordProperty("raced_runs", total);
  // Reached only if no check failed, as the loop returns at the first failure. The zero in the
  // text rests on that.
  std::cout << "raced runs: " << total << " (" << swapped << " with a swap, " << succeeded
            << " completed, " << refused << " refused), canary changes: 0\n";
  for (const auto& [text, n] : messages)
    std::cout << "  " << n << " x " << text;
}

// ---- The configuration directory below the data directory ----

// A link the service user put at the configuration directory's name, before
// the run or the moment the run created the directory, never makes root
// change the mode of, or write quelto.env into, the directory it points to.
TEST_F(TrustRun, ConfigurationDirectoryLinkedOrSwapped) {
  auto env = canaryEnv();
  env["QUELTO_CONFIG_DIR"] = at("config");
  // Where quelto.env would land if root followed the link at the configuration directory's name.
  // The canary snapshot does not list the directory, so this path is checked separately.
  const std::string planted = canaryDir() + "/quelto.env";

  resetData();
  ASSERT_EQ(::symlink(canaryDir().c_str(), at("config").c_str()), 0);
  giveToService(at("config"));
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(errorLines(o), "Required directories: " + at("config") +
                               " is a symbolic link owned by uid " + std::to_string(user_->uid()) +
                               "; refusing to follow it\n");
  EXPECT_FALSE(fs::exists(planted)) << "quelto.env was written through the link";
  expectSafe(o);

  const int runs = envCount("QUELTO_TRUST_RACED_RUNS", 100);
  int swapped = 0, completed = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("raced run " + std::to_string(i));
    // An empty directory, not an installation: the run has to create "config" itself, and that
    // creation is the event the swapper in mode 4 waits for.
    resetData();
    pid_t swapper = startSwapper(data(), canaryDir(), user_->uid(), user_->gid(), 4);
    ASSERT_GT(swapper, 0);
    Outcome raced = run(env);
    stopProcess(swapper);
    ASSERT_TRUE(raced.status == 0 || raced.status == 1) << raced.err;
    completed += raced.status == 0;
    // The first swap leaves stolen-0, so its presence marks a run that was really interfered with.
    swapped += fs::exists(at("stolen-0"));
    EXPECT_FALSE(fs::exists(planted)) << "quelto.env was written through the link";
    expectSafe(raced);
    if (HasFailure()) return;
  }
  std::cout << "configuration directory swaps: " << runs << " runs (" << swapped << " with a swap, "
            << completed << " completed), canary changes: 0\n";
}

// ---- Two runs at once ----

TEST_F(TrustRun, TwoRunsAtOnce) {
  const int pairs = envCount("QUELTO_TRUST_PAIRED_RUNS", 60);
  // Installed once for all pairs, so settings carry over from pair to pair and a loss in one is
  // not covered up by a fresh start.
  install();
  int both = 0, lockLosers = 0;
  for (int i = 0; i < pairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    // The values carry the pair's number: in pair 7 the host must be smtp-7.example.org, so a
    // value left by pair 6 cannot pass for a successful write.
    const std::string smtpHost = "smtp-" + std::to_string(i) + ".example.org";
    const std::string googleID = "client-" + std::to_string(i);
    auto smtpEnv = baseEnv();
    // Each run gets one group of settings, SMTP here and Google below. If both rewrite the file,
    // one that worked from an old copy would drop the other's change, and the lookups below would
    // show it.
    for (const auto& [k, v] : secrets_.setupVariables())
      if (k.starts_with("QUELTO_SETUP_SMTP")) smtpEnv[k] = v;
    smtpEnv["QUELTO_SETUP_SMTP_HOST"] = smtpHost;
    smtpEnv["QUELTO_SETUP_OVERWRITE_SMTP"] = "1";
    auto googleEnv = baseEnv();
    for (const auto& [k, v] : secrets_.setupVariables())
      if (k.starts_with("QUELTO_SETUP_GOOGLE")) googleEnv[k] = v;
    googleEnv["QUELTO_SETUP_GOOGLE_CLIENT_ID"] = googleID;
    googleEnv["QUELTO_SETUP_OVERWRITE_GOOGLE"] = "1";

    // Each thread writes its own outcome, and both are read after the joins, so no lock is needed.
    Outcome smtp, google;
    std::thread a([&] { smtp = run(smtpEnv); });
    std::thread b([&] { google = run(googleEnv); });
    a.join();
    b.join();

    auto env = config::ParseEnvFile(envFile());
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(config::lookup(*env, "QUELTO_SECRET_KEY"), secrets_.secretKey);
    for (const auto& [o, key, want] : {std::tuple{&smtp, "QUELTO_SMTP_HOST", smtpHost},
                                       std::tuple{&google, "QUELTO_GOOGLE_CLIENT_ID", googleID}}) {
      // A run that reports success must find its value in the final file even if the other run
      // wrote later. A run that fails may do so just because the lock was held.
      if (o->status == 0) {
        EXPECT_EQ(config::lookup(*env, key), want) << "a reported change was lost";
      } else {
        EXPECT_EQ(o->status, 1);
        EXPECT_THAT(errorLines(*o), ::testing::MatchesRegex(kLockMessage));
        ++lockLosers;
      }
      expectSafe(*o);
    }
    both += smtp.status == 0 && google.status == 0;
    if (HasFailure()) return;
  }
  std::cout << "paired runs: " << pairs << ", lock losers: " << lockLosers
            << ", both completed: " << both << ", lost keys: 0, lost settings: 0\n";
}

// ---- Locks other users can take ----

// Every local user can open and flock the directory above the configuration
// directory, and /etc: a run does not stop for that. The lock file itself is
// beyond the user's reach.
TEST_F(TrustRun, AnotherUsersLockDoesNotBlockTheRun) {
  install();
  std::vector<pid_t> holders;
  // root_ is the parent of the configuration directory, which is the data directory in this
  // layout.
  for (const std::string& target : {root_.path(), std::string("/etc")}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user_->gid()) != 0 ||
          ::setuid(user_->uid()) != 0)
        ::_exit(2);
      // Opening a directory for reading is enough to take an exclusive flock, which is why a user
      // without write permission can hold one.
      const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
      // LOCK_NB makes a lock held elsewhere come back as 'n' instead of blocking the child, and
      // with it the parent's read. The child then pauses, as the lock lasts only while its
      // descriptor is open.
      const char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    holders.push_back(pid);
    EXPECT_EQ(c, 'y') << "the service user could not lock " << target;
  }
  // Both holders have reported by now and are stopped only after the run, so the run meets both
  // locks from start to end.
  Outcome o = run(canaryEnv());
  for (pid_t pid : holders)
    stopProcess(pid);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("Another quelto-setup run"), std::string::npos) << o.err;
  expectSafe(o);
}

// ---- Killed or failed mid-write ----

// The calls of each system call in one run of the command, from strace -c.
std::map<std::string, int> syscallCounts(const std::string& summary) {
  std::map<std::string, int> counts;
  std::istringstream in(summary);
  std::string line;
  // The columns are percentage, seconds, microseconds per call, calls, errors and name, with
  // errors blank when there were none. A row "12.50 0.000010 5 2 1 openat" gives openat 2. The
  // heading and the dashed rules do not match.
  std::regex row(R"(^\s*[0-9.]+\s+[0-9.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) counts[m[2]] = std::stoi(m[1]);
  }
  return counts;
}

// After a run that was killed or failed: the old or a complete new file,
// the key unchanged, no temporary file wider than the env file's mode.
void expectWholeAndKeyKept(const std::string& dir, const std::string& env, const std::string& key) {
  // Parsing alone would accept a file cut off between two lines or inside a value, so the key and
  // the final newline are checked too.
  auto parsed = config::ParseEnvFile(env);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(config::lookup(*parsed, "QUELTO_SECRET_KEY"), key);
  const std::string text = slurp(env);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "partial content";
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // Takes in quelto.env and the temporary files named after it, which a killed run may leave
    // behind.
    if (!S_ISREG(st.st_mode) || !e.path().filename().string().starts_with("quelto.env")) continue;
    // 0037 covers write and execute for the group and everything for others: 0640 leaves 0, while
    // 0644 leaves 4 and fails.
    EXPECT_EQ(st.st_mode & 0037, 0u) << e.path() << " is wider than 0640";
  }
}

// LeakSanitizer cannot run under ptrace: the fault-injection tests run in
// the default build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool haveStrace() {
  return ::access("/usr/bin/strace", X_OK) == 0;
}

// The calls strace records and the tests interrupt. The env file test draws its injection points
// from this list; the site test adds fdatasync and getdents64.
const char kTraced[] =
    "openat,write,fsync,fchmod,fchown,fchownat,chown,rename,renameat,"
    "renameat2,close,unlinkat,newfstatat,ftruncate";

// The occurrences (per system call, counted from 1) of the calls from a few
// before the first touch of a temporary file to a few after its rename, from
// an strace -f log: the calls of the rewrite itself.
std::map<std::string, std::vector<int>> rewriteCalls(const std::string& log) {
  // Each call in log order with its number among calls of the same name, which is the form that
  // strace's when= takes.
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  int first = -1, renamed = -1;
  std::istringstream in(log);
  std::string line;
  // With -f a line starts with the process ID and then the call's name and a parenthesis. Signal
  // lines and "<... resumed>" lines have another shape and are passed over, so an interrupted call
  // is counted once.
  const std::regex start(R"(^\d+\s+(\w+)\()");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, start)) continue;
    const std::string name = m[1];
    calls.emplace_back(name, ++seen[name]);
    const bool temp = line.find(".quelto-setup.") != std::string::npos;
    if (temp && first < 0) first = static_cast<int>(calls.size()) - 1;
    // A later rename overwrites this, so the window reaches to the last rename that names a
    // temporary file.
    if (temp && name.starts_with("rename")) renamed = static_cast<int>(calls.size()) - 1;
  }
  std::map<std::string, std::vector<int>> window;
  if (first < 0 || renamed < 0) return window;
  // Three calls before and twelve after, cut to the log's bounds. With the first touch at index 40
  // and the rename at 47, the window is 37 to 59.
  const int from = std::max(0, first - 3);
  const int to = std::min(static_cast<int>(calls.size()) - 1, renamed + 12);
  for (int i = from; i <= to; ++i) {
    const auto& [call, count] = calls[static_cast<size_t>(i)];
    window[call].push_back(count);
  }
  return window;
}

TEST_F(TrustRun, EnvFileRewriteKilledOrFailedAtEachSystemCall) {
  if (!haveStrace()) QUELTO_SKIP() << "strace is not installed";
  if (kSanitized) GTEST_SKIP() << "LeakSanitizer does not run under strace";
  install();
  auto env = canaryEnv();
  env["QUELTO_SETUP_OVERWRITE_SMTP"] = "1";
  // Kept outside the data directory, so the log is not among the files the checks search there.
  const std::string log = root_.file("strace-log");
  Outcome traced =
      run(env, {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", std::string("trace=") + kTraced});
  ASSERT_EQ(traced.status, 0) << traced.err;
  // The numbers found here are reused for the injected runs. They fit because each of those starts
  // from the same install and the same environment.
  const auto window = rewriteCalls(slurp(log));
  ASSERT_FALSE(window.empty()) << slurp(log);

  // SIGKILL at every call of the rewrite; ENOSPC, EIO and EXDEV at every
  // write, fsync and rename of the whole run.
  std::vector<std::string> injections;
  // Each entry is a full strace expression, such as fsync:signal=SIGKILL:when=2 for the second
  // fsync of the run.
  for (const auto& [call, occurrences] : window)
    for (int when : occurrences)
      injections.push_back(call + ":signal=SIGKILL:when=" + std::to_string(when));
  std::map<std::string, int> all;
  for (const auto& [call, occurrences] : window)
    all[call] = 0;
  {
    std::istringstream in(slurp(log));
    std::string line;
    const std::regex start(R"(^\d+\s+(\w+)\()");
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, start)) ++all[m[1]];
    }
  }
  for (const auto& [call, n] : all) {
    // Five writes in the log, for example, give 15 injections: three errors at each of the five
    // positions.
    if (call != "write" && call != "fsync" && !call.starts_with("rename")) continue;
    for (const char* err : {"ENOSPC", "EIO", "EXDEV"})
      for (int when = 1; when <= n; ++when)
        injections.push_back(call + ":error=" + err + ":when=" + std::to_string(when));
  }

  int points = 0;
  for (const std::string& inject : injections) {
    SCOPED_TRACE(inject);
    install();
    // The name before the first colon, "renameat" from "renameat:error=EIO:when=1", so strace
    // follows just the call it is to disturb.
    const std::string call = inject.substr(0, inject.find(':'));
    Outcome o = run(env, {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                          "-e", "inject=" + inject});
    // Any status but a timeout is accepted, since the run may be killed, fail or get past the
    // error. What counts is the state it leaves.
    EXPECT_NE(o.status, 124) << "the run hung";
    expectWholeAndKeyKept(data(), envFile(), secrets_.secretKey);
    expectSafe(o);
    // The next run recovers.
    Outcome next = run(env);
    // No cleanup comes between the two runs: the second has to cope with whatever temporary file
    // the first one left.
    EXPECT_EQ(next.status, 0) << next.err;
    expectWholeAndKeyKept(data(), envFile(), secrets_.secretKey);
    ++points;
    if (HasFailure()) return;
  }
  std::cout << "env file rewrite: " << points << " injection points (";
  for (const auto& [call, occurrences] : window)
    std::cout << call << " " << occurrences.size() << ", ";
  std::cout << "errors at every write/fsync/rename), 0 faults\n";
}

// The child side of the site test: one writeSiteAtomic, when asked to.
}  // namespace
}  // namespace quelto::setup::testing

#include "internal/setup/apache.h"

namespace quelto::setup::testing {
namespace {

// Carries the site directory to the child process. When it is unset, SiteWriteChild skips, so an
// ordinary run of the suite does not write a site.
constexpr char kSiteChildVar[] = "QUELTO_TRUST_SITE_CHILD";
// The old and new texts differ in the server name and the proxy line, so a mixture or a cut-off
// file equals neither.
const std::string kOldSite = "<VirtualHost *:80>\n\tServerName old.example.org\n</VirtualHost>\n";
const std::string kNewSite =
    "<VirtualHost *:80>\n\tServerName new.example.org\n\tProxyPass / http://127.0.0.1:8080/\n"
    "</VirtualHost>\n";

// Runs in a process of its own so that strace can kill it without ending the suite. It writes,
// rolls back and writes again, which puts the restore and a write over a restored file within
// reach of the injected faults too.
TEST(SiteWriteChild, WritesOnce) {
  const char* dir = std::getenv(kSiteChildVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the site rewrite test";
  const std::string site = std::string(dir) + "/quelto.conf";
  // The backup must come before the first write, or the rollback would bring back the new text.
  auto backup = backupFile(site);
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(writeSiteAtomic(site, kNewSite));
  restoreFile(site, *backup);  // the rollback: back to the old site
  ASSERT_TRUE(writeSiteAtomic(site, kNewSite));
}

TEST(SiteRewrite, KilledOrFailedAtEachSystemCall) {
  if (!haveStrace()) QUELTO_SKIP() << "strace is not installed";
  if (kSanitized) GTEST_SKIP() << "LeakSanitizer does not run under strace";
  TempDir root("quelto-trust-site");
  const std::string dir = root.file("sites");
  const std::string site = dir + "/quelto.conf";
  // Puts the old site back with mode 0644 in an otherwise empty directory. Each injection needs
  // this, as the previous child may have left the new text or a temporary file.
  auto reset = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(site) << kOldSite;
    ::chmod(site.c_str(), 0644);
  };
  // readlink adds no terminator. The zeroed buffer and the one byte held back make the path a
  // valid C string.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Starts this same test program again under timeout and strace, with a filter that selects the
  // writing test alone and the variable that makes it run.
  auto child = [&](const std::vector<std::string>& strace) {
    std::vector<std::string> args = {"-s", "HUP", "-k", "10", "60"};
    args.insert(args.end(), strace.begin(), strace.end());
    args.insert(args.end(), {self, "--gtest_filter=SiteWriteChild.WritesOnce"});
    return runProgram("/usr/bin/timeout", args, environWith({{kSiteChildVar, dir}}));
  };
  reset();
  const std::string summary = root.file("summary");
  // With -c strace writes a table of counts instead of a log. The counts cover the whole child,
  // its start-up included, so some injections strike before the site is touched and must leave the
  // old text.
  Outcome traced = child({"/usr/bin/strace", "-f", "-qq", "-c", "-o", summary, "-e",
                          std::string("trace=") + kTraced + ",fdatasync,getdents64"});
  ASSERT_EQ(traced.status, 0) << traced.out;
  const auto counts = syscallCounts(slurp(summary));
  ASSERT_FALSE(counts.empty());

  int points = 0;
  for (const auto& [call, n] : counts) {
    std::vector<std::string> faults = {"signal=SIGKILL"};
    // Errors are injected where data is written, flushed or renamed. The other traced calls get
    // the kill alone.
    if (call == "write" || call == "fsync" || call.starts_with("rename"))
      faults.insert(faults.end(), {"error=ENOSPC", "error=EIO", "error=EXDEV"});
    for (const std::string& fault : faults) {
      for (int when = 1; when <= n; ++when) {
        const std::string inject = call + ":" + fault + ":when=" + std::to_string(when);
        SCOPED_TRACE(inject);
        reset();
        Outcome o = child({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                           "-e", "inject=" + inject});
        EXPECT_NE(o.status, 124) << "the child hung";
        const std::string text = slurp(site);
        // Both texts are right, as the child may have been stopped before or after a rename, or
        // during the rollback. Anything else is a partly written site.
        EXPECT_TRUE(text == kOldSite || text == kNewSite) << "partial site: " << text;
        struct stat st {};
        ASSERT_EQ(::stat(site.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // Leftover temporary files are allowed here, but none may be writable by group or others,
        // which is what the 0022 mask tests.
        for (const auto& e : fs::directory_iterator(dir)) {
          struct stat est {};
          ASSERT_EQ(::lstat(e.path().c_str(), &est), 0);
          EXPECT_EQ(est.st_mode & 0022, 0u) << e.path() << " is writable by others";
        }
        ++points;
        // Returns at the first failure, which leaves the directory as that injection left it for
        // the rest of the test and keeps the closing line for a run without faults.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::cout << "site rewrite: " << points << " injection points over " << counts.size()
            << " system calls, 0 faults\n";
}

}  // namespace
}  // namespace quelto::setup::testing
