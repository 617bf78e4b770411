// SystemHost against the real machine, as root: real processes, files,
// accounts and sockets; shims on PATH for systemctl and docker.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/host.h"
#include "internal/setup/prestart.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::ShimState;
using testing::SystemUser;
using testing::TempDir;

// The shims come first, so they answer for systemctl and docker, while the system directories
// behind them still supply sh and the other tools.
const std::string kShimPath =
    std::string(QUELTO_SHIM_DIR) + ":" + std::string(testing::kSystemPath);
const std::string kApp = std::string(QUELTO_APP_DIR) + "/bin/quelto";
const std::string kProbe = std::string(QUELTO_APP_DIR) + "/../probe/quelto-exec-probe";

// Trimming comes before splitting, so the final newline adds no empty entry: "12\n34\n" gives two
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : base::split(base::trimSpace(text), "\n"))
    out.emplace_back(l);
  return out;
}

// A directory every account can enter, for files the service user must reach.
std::string openDir(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  return dir.path();
}

// The mode is set to 0755 whatever the source had, so every account may execute the copy. Reaching
// it also takes a directory the account can enter, see openDir.
std::string copyInto(const TempDir& dir, const std::string& from, const std::string& name) {
  std::string to = dir.file(name);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

// The script alternates between stdout and stderr. Two separately collected streams could not give
// back this order. The final exit 4 shows that output is kept when the command fails.
TEST(SystemHostRun, KeepsOutputOrderAcrossBothStreams) {
  SystemHost host;
  CommandResult r = host.Run(sys::Context::background(), "sh",
                             {"-c", "echo one; echo two >&2; echo three; echo four >&2; exit 4"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 4");
}

TEST(SystemHostRun, ResolvesThroughPathSoShimsStandIn) {
  TempDir dir;
  // "$*" joins the arguments with spaces, so "a b" and "c" are printed as "a b c".
  dir.write("bin/quelto-tool", "#!/bin/sh\necho \"shim $*\"\n", 0755);
  ScopedEnv path("PATH", dir.file("bin") + ":" + std::string(testing::kSystemPath));
  SystemHost host;
  CommandResult r = host.Run(sys::Context::background(), "quelto-tool", {"a b", "c"});
  EXPECT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.output, "shim a b c\n");

  // The lookup fails before anything is started, so the error is the lookup's own text and there
  // is no output.
  CommandResult missing = host.Run(sys::Context::background(), "quelto-no-such-tool", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message(),
            "exec: \"quelto-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
}

// A child that waits on a grandchild: both must be gone when the context ends.
// The child gets SIGTERM first, and the shell ends at it.
class RunEndsTest : public ::testing::Test {
 protected:
  // The script, which creates ready once the grandchild runs.
  std::string script() const { return "echo $$; sleep 300 & echo $!; : >'" + ready_ + "'; wait"; }

  // Waits until the script has created ready, up to a bound.
  bool awaitReady() const {
    // The bound keeps a script that never starts from hanging the test. The steady clock is not
    // moved by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (::access(ready_.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Reads the two pids the script printed, the shell's own first and the background sleep's
  // second, and checks that neither process is still running.
  void expectGroupGone(const CommandResult& r) {
    auto l = lines(r.output);
    ASSERT_EQ(l.size(), 2u) << r.output;
    const pid_t child = std::stoi(l[0]);
    const pid_t grandchild = std::stoi(l[1]);
    // The shell's pid doubles as the id of the process group it leads, so this waits for the sleep
    // as well.
    auto survivors = testing::awaitGroupGone(child, 5s);
    EXPECT_THAT(survivors, ::testing::IsEmpty());
    for (pid_t pid : survivors)
      ::kill(pid, SIGKILL);  // leave nothing behind even when the check failed
    // Signal 0 delivers nothing; it only tells whether the pid still exists. A zombie does, until
    // its parent reaps it.
    for (pid_t pid : {child, grandchild}) {
      SCOPED_TRACE(pid);
      // Gone, or at most a zombie waiting for its new parent to reap it.
      if (::kill(pid, 0) == 0) {
        auto stat = sys::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The process may be reaped between the kill and this read. Then there is no file, and
        // that is as good as gone.
        if (stat) {
          // In a stat line the state letter follows the command name in parentheses, so a zombie
          // reads "(sleep) Z".
          EXPECT_THAT(*stat, HasSubstr(") Z "));
        }
      }
    }
  }

  // Must stay above ready_: members are initialized in the order they are declared, and ready_ is
  // built from dir_.
  TempDir dir_;
  const std::string ready_ = dir_.file("ready");
};

TEST_F(RunEndsTest, CancelEndsTheWholeGroup) {
  SystemHost host;
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  // Run blocks this thread, so another one has to cancel. It waits for ready first, which the
  // script creates after printing both pids; an earlier cancel could leave expectGroupGone with
  // too few lines. If the wait runs out it cancels anyway, so Run still ends.
  std::thread canceller([this, cancel = cancel] {
    awaitReady();
    cancel();
  });
  CommandResult r = host.Run(ctx, "sh", {"-c", script()});
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "signal: terminated");
  // The message tells how the process ended, a signal, and this tells why. The deadline test below
  // gets the same message with a different reason.
  EXPECT_TRUE(r.err->isCanceled());
  expectGroupGone(r);
}

TEST_F(RunEndsTest, DeadlineEndsTheWholeGroup) {
  SystemHost host;
  // Half a second has to be enough for the shell to print both pids, because expectGroupGone
  // insists on two lines.
  auto [ctx, release] = sys::withTimeout(sys::Context::background(), 500ms);
  CommandResult r = host.Run(ctx, "sh", {"-c", script()});
  release();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "signal: terminated");
  EXPECT_TRUE(r.err->isDeadlineExceeded());
  EXPECT_FALSE(r.err->isCanceled());
  expectGroupGone(r);
}

TEST(SystemHostWriteFile, CreatesParentsAndReplacesWithExactlyTheMode) {
  TempDir dir;
  SystemHost host;
  // None of the three directories exists yet, so one call has to create them all.
  const std::string path = dir.file("a/b/c/file.list");
  ASSERT_TRUE(host.WriteFile(path, "first\n", 0600));
  EXPECT_EQ(*sys::readFile(path), "first\n");
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a stray one
  // would fail it too.
  EXPECT_EQ(sys::statPath(path)->mode & 07777, 0600u);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(sys::statPath(dir.file(d))->mode & 07777, 0755u);
  }

  // A replacement, not a rewrite in place: a reader that opened the old file
  // keeps reading the old content, and the new file has the mode asked for,
  // whatever mode the old one had and whatever the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  sys::Fd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old);
  // With this umask a plain create would turn 0644 into 0600, so the 0644 expected below shows
  // that the mode is set explicitly. The old mask is put back before any ASSERT can return, which
  // is why the result is held in st first.
  const mode_t mask = ::umask(077);
  auto st = host.WriteFile(path, "2\n", 0644);
  ::umask(mask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*sys::readFile(path), "2\n");
  EXPECT_EQ(sys::statPath(path)->mode & 07777, 0644u);
  char buf[16] = {};
  // The old content "first\n" is 6 bytes and the new one is 2, so the count alone tells a
  // replacement from a rewrite. buf starts as zeros, which ends the string for the next
  // comparison.
  EXPECT_EQ(::pread(old.get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "first\n");
}

TEST(SystemHostFiles, ReadRemoveAndMakeDirectory) {
  TempDir dir;
  SystemHost host;
  const std::string file = dir.write("file", "content\n", 0600);
  // The content is 8 bytes: a limit of 64 lets it through, while the limit of 4 below gives an
  // error and not the first 4 bytes.
  EXPECT_EQ(*host.ReadFile(file, 64), "content\n");
  // Bounded, regular files only, a missing file named.
  EXPECT_FALSE(host.ReadFile(file, 4));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(host.ReadFile(dir.file("fifo"), 64));  // returns, never waits for a writer
  auto missing = host.ReadFile(dir.file("missing"), 64);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(dir.file("missing")));

  ASSERT_TRUE(host.RemoveFile(file));
  EXPECT_FALSE(sys::lstatPath(file));
  EXPECT_TRUE(host.RemoveFile(file));  // already gone is no error
  // unlink refuses a directory with an error other than ENOENT, so this failure is reported and
  // not taken for "already gone".
  auto notFile = host.RemoveFile(dir.path());
  ASSERT_FALSE(notFile);
  EXPECT_THAT(notFile.error().message(), HasSubstr("remove " + dir.path()));

  const std::string keyring = dir.file("etc/apt/keyrings");
  // Under this umask mkdir alone would make the directory 0700, so 0755 can only come from the
  // chmod that follows it.
  const mode_t mask = ::umask(077);
  auto made = host.MakeDirectory(keyring, 0755);
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(sys::statPath(keyring)->mode & 07777, 0755u);
  ASSERT_EQ(::chmod(keyring.c_str(), 0700), 0);
  ASSERT_TRUE(host.MakeDirectory(keyring, 0755));  // an existing directory gets the mode
  EXPECT_EQ(sys::statPath(keyring)->mode & 07777, 0755u);
}

class ChownTest : public ::testing::Test {
 protected:
  // The file and the link to it start out as root's, so a test can tell which of the two a chown
  // changed.
  void SetUp() override {
    path_ = dir_.write("owned", "x", 0644);
    link_ = dir_.file("link");
    ASSERT_EQ(::symlink(path_.c_str(), link_.c_str()), 0);
  }
  // Does not follow links, so asked about link_ it describes the link itself. The path has to
  // exist, as the result is dereferenced unchecked.
  sys::FileInfo info(const std::string& p) { return *sys::lstatPath(p); }

  TempDir dir_;
  std::string path_;
  std::string link_;
  SystemHost host_;
};

TEST_F(ChownTest, EmptyUserChangesNothing) {
  // The path does not exist, so success shows that an empty user returns before the file is
  // touched.
  EXPECT_TRUE(host_.Chown("/nonexistent/quelto/file", "", "whatever"));
}

TEST_F(ChownTest, ToUserAndGroupFollowingLinks) {
  auto user = SystemUser::create("qown");
  ASSERT_TRUE(user) << user.error().message();
  // Goes through the link: the target is expected to change owner, and the link to keep uid 0.
  ASSERT_TRUE(host_.Chown(link_, (*user)->name(), (*user)->group()));
  EXPECT_EQ(info(path_).uid, (*user)->uid());
  EXPECT_EQ(info(path_).gid, (*user)->gid());
  EXPECT_EQ(info(link_).uid, 0u);  // the link itself stays root's
}

TEST_F(ChownTest, MissingGroupFallsBackToTheUsersOwnGroup) {
  auto user = SystemUser::create("qfall");
  ASSERT_TRUE(user) << user.error().message();
  // The requested group is unknown, so the lookup falls back to the group named like the user, and
  // the gid expected below is that group's.
  ASSERT_TRUE(host_.Chown(path_, (*user)->name(), "quelto-no-such-group"));
  EXPECT_EQ(info(path_).uid, (*user)->uid());
  EXPECT_EQ(info(path_).gid, (*user)->gid());
}

TEST_F(ChownTest, NeitherGroupNamesTheRequestedGroup) {
  // Without a group named like the user the fallback finds nothing either, so Chown has to give
  // up.
  auto user = SystemUser::createWithoutOwnGroup("qnog");
  ASSERT_TRUE(user) << user.error().message();
  auto st = host_.Chown(path_, (*user)->name(), "quelto-no-such-group");
  ASSERT_FALSE(st);
  // The cause is the second lookup's: the group named like the user.
  EXPECT_EQ(st.error().message(),
            "group quelto-no-such-group: group: unknown group " + (*user)->name());
  // Both group lookups come before the chown, so a failure there leaves the owner as it was and
  // not half changed.
  EXPECT_EQ(info(path_).uid, 0u);
}

TEST_F(ChownTest, UnknownUserAndMissingPath) {
  auto st = host_.Chown(path_, "quelto-no-such-user", "root");
  ASSERT_FALSE(st);
  // The first "user ...:" is the prefix Chown adds; the rest is the lookup's own message.
  EXPECT_EQ(st.error().message(),
            "user quelto-no-such-user: user: unknown user quelto-no-such-user");

  // root exists as user and as group, so both lookups succeed and the error comes from chown
  // itself. Its errno is kept, which is what isNotExist reads.
  auto missing = host_.Chown(dir_.file("gone"), "root", "root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "chown " + dir_.file("gone") + ": No such file or directory");
  EXPECT_TRUE(missing.error().isNotExist());
}

TEST(SystemHostUsers, ExistsAndMembership) {
  auto group = testing::SystemGroup::create("qgrp");
  ASSERT_TRUE(group) << group.error().message();
  auto user = SystemUser::create("qusr");
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE((*user)->addToGroup((*group)->name()));
  const std::string name = (*user)->name();

  SystemHost host;
  EXPECT_TRUE(host.UserExists("root"));
  EXPECT_TRUE(host.UserExists(name));
  EXPECT_FALSE(host.UserExists("quelto-no-such-user"));

  struct Case {
    std::string user;
    std::string group;
    bool want;
  };
  // Both ways of belonging to a group count. Unknown names answer false like a plain non-member,
  // since the call has no way to report an error.
  const Case cases[] = {
      {name, (*group)->name(), true},  // supplementary
      {name, (*user)->group(), true},  // primary
      {name, "root", false},
      {name, "quelto-no-such-group", false},
      {"quelto-no-such-user", "root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " in " + c.group);
    EXPECT_EQ(host.UserInGroup(c.user, c.group), c.want);
  }
}

// Unit files this test places in /etc/systemd/system under names no real
// unit has, removed again afterwards.
class UnitFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without systemd may lack this directory. It is left in place afterwards; only the
    // two entries are removed.
    ASSERT_TRUE(sys::mkdirAll(kDir, 0755));
    fileUnit_ = testing::uniqueAccountName("quelto-test-unit");
    dirUnit_ = testing::uniqueAccountName("quelto-test-dir");
    ASSERT_TRUE(sys::writeFileSync(unitPath(fileUnit_), "[Service]\n", 0644));
    // Has the same name pattern as a unit file but is a directory, so only the check for a regular
    // file can tell it from a real one.
    ASSERT_EQ(::mkdir(unitPath(dirUnit_).c_str(), 0755), 0);
  }
  void TearDown() override {
    ::unlink(unitPath(fileUnit_).c_str());
    ::rmdir(unitPath(dirUnit_).c_str());
  }
  // Builds the same path as UnitExists does when there is no systemctl. The two must agree, or the
  // test looks in the wrong place.
  static std::string unitPath(const std::string& name) {
    return std::string(kDir) + "/" + name + ".service";
  }
  static constexpr const char* kDir = "/etc/systemd/system";
  std::string fileUnit_;
  std::string dirUnit_;
};

TEST_F(UnitFilesTest, WithoutSystemctlLooksForTheUnitFile) {
  TempDir empty;
  // An empty directory as the whole PATH hides any systemctl the machine has, which forces
  // UnitExists to look for the file.
  ScopedEnv path("PATH", empty.path());
  SystemHost host;
  EXPECT_TRUE(host.UnitExists(fileUnit_));
  EXPECT_FALSE(host.UnitExists(dirUnit_));  // a directory is no unit file
  EXPECT_FALSE(host.UnitExists("quelto-test-absent-unit"));
}

TEST(SystemHostUnits, WithSystemctlAsksSystemctlCat) {
  ShimState shims;
  shims.addUnit("quelto");
  ScopedEnv path("PATH", kShimPath);
  SystemHost host;
  EXPECT_TRUE(host.UnitExists("quelto"));
  EXPECT_FALSE(host.UnitExists("quelto-qgis"));
  // The log pins the exact command and shows one call per question, with no second attempt after
  // the "no" for quelto-qgis.
  EXPECT_EQ(shims.calls(),
            (std::vector<std::string>{"systemctl cat quelto", "systemctl cat quelto-qgis"}));
}

// A process with two children that wait for a signal, in a process group of
// its own; one child is named so that its /proc stat line has ") S 1 " in
// its command name. Ended and reaped when the object goes.
class ProcessFamily {
 public:
  // Forks the parent, which forks the two children and sends their pids back through the pipe. The
  // constructor reads until it has both, so the whole family exists once the object does.
  ProcessFamily() {
    sys::Pipe pipe = testing::makePipe();
    // Both sides then call setpgid for the same group. Whichever runs first creates it, so the
    // group is there before either side relies on it.
    parent_ = ::fork();
    if (parent_ == 0) {
      ::setpgid(0, 0);
      pid_t kids[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        // Forked after the parent has entered its own group, so the children inherit it and one
        // signal to the group reaches all three.
        kids[i] = ::fork();
        if (kids[i] == 0) {
          // The name has 10 characters, within the 15 that Linux keeps. A parser that stops at the
          // first ")" would take the 1 after the S for the parent's pid and miss this child.
          if (i == 1) ::prctl(PR_SET_NAME, "x) S 1 1 (", 0, 0, 0);
          // The forked processes stay in such loops until they are killed. Leaving one would let a
          // copy of the test program go on running the remaining tests.
          for (;;)
            ::pause();
        }
      }
      // The children exist once this is written.
      (void)!::write(pipe.write.get(), kids, sizeof kids);
      for (;;)
        ::pause();
    }
    ::setpgid(parent_, parent_);
    // While this process held the write end, the read below could never see end of file. Closed,
    // it lets a family that dies early end the loop.
    pipe.write.reset();
    pid_t kids[2] = {0, 0};
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until both pids, 8 bytes in all,
    // have arrived. If the pipe ends early the missing pids stay 0, which the test checks for.
    while (got < sizeof kids) {
      const ssize_t n =
          ::read(pipe.read.get(), reinterpret_cast<char*>(kids) + got, sizeof kids - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    children_ = {kids[0], kids[1]};
    // Pids can wrap around, so the second child may have the lower one. The result is compared in
    // ascending order.
    std::sort(children_.begin(), children_.end());
  }
  // The negative pid signals the whole group. Only the parent can be waited for here; its children
  // pass to another process, which reaps them.
  ~ProcessFamily() {
    ::kill(-parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
  }
  pid_t parent() const { return parent_; }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  pid_t parent_ = -1;
  std::vector<pid_t> children_;
};

// systemctl's answer, read as systemctl show prints it, and the children of
// the main process it names, read from /proc.
TEST(SystemHostUnits, MainProcessFromSystemctlShowAndProc) {
  ProcessFamily family;
  // Guards against a failed setup: a pid of 0 would mean the family never reported, and the cases
  // below would then prove nothing.
  ASSERT_EQ(family.children().size(), 2u);
  ASSERT_GT(family.children().front(), 0);
  TempDir bin;
  const std::string answer = bin.file("answer");
  bin.write(
      "systemctl",
      fmt::format("#!/bin/sh\necho \"$*\" >>{}\ncat {} || exit 1\n", bin.file("calls"), answer),
      0755);
  ScopedEnv path("PATH", bin.path() + ":" + std::string(testing::kSystemPath));
  // The two properties come in both orders, to show that the parser does not rely on one. For the
  // case without children, one of the family's own children serves as main process, since it has
  // started nothing itself.
  struct Case {
    const char* name;
    std::string shown;  // nothing: systemctl fails
    std::optional<MainProcess> want;
  } cases[] = {
      {"a running unit: its children, sorted",
       fmt::format("ActiveState=active\nMainPID={}\n", family.parent()),
       MainProcess{.pid = family.parent(), .activeState = "active", .children = family.children()}},
      {"a stopped unit has no main process", "MainPID=0\nActiveState=failed\n",
       MainProcess{.pid = 0, .activeState = "failed", .children = {}}},
      {"a main process without children",
       fmt::format("MainPID={}\nActiveState=reloading\n", family.children().front()),
       MainProcess{.pid = family.children().front(), .activeState = "reloading", .children = {}}},
      {"an answer without MainPID", "ExecMainStatus=0\nResult=success\n", std::nullopt},
      {"a MainPID that is no number", "MainPID=12a\nActiveState=active\n", std::nullopt},
      {"systemctl fails", "", std::nullopt},
  };
  SystemHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(answer.c_str());
    if (!c.shown.empty()) bin.write("answer", c.shown);
    auto got = host.UnitMainProcess(sys::Context::background(), "apache2");
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Compares the pid, the state and the children together, including the order of the children.
    EXPECT_EQ(*got, *c.want);
  }
  std::string calls;
  // One logged line per case, the failing ones included, so a bad answer is not asked for again.
  for (size_t i = 0; i < std::size(cases); ++i)
    calls += "show -p MainPID -p ActiveState apache2\n";
  EXPECT_EQ(testing::readOrEmpty(bin.file("calls")), calls);
}

TEST(SystemHostContainers, AsksDockerInspect) {
  ShimState shims;
  shims.addContainer("running", true);
  shims.addContainer("stopped", false);
  // Makes docker succeed and print nothing, which separates "the command worked" from "the
  // container exists".
  shims.addRule("docker", "inspect -f {{.State.Running}} blank", 0, "");
  ScopedEnv path("PATH", kShimPath);
  SystemHost host;
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"running", true},
      {"stopped", true},  // output "false": it exists
      {"absent", false},
      {"blank", false},  // success with empty output
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host.ContainerExists(c.name), c.want);
  }
  EXPECT_FALSE(host.ContainerExists(""));
  // Four questions from the table and none for the empty name, which is turned away before docker
  // is run.
  EXPECT_EQ(shims.calls().size(), 4u);  // the empty name asks nothing
  EXPECT_EQ(shims.calls().front(), "docker inspect -f {{.State.Running}} running");
}

TEST(SystemHostContainers, NoDockerMeansNoContainer) {
  ShimState shims;
  // The shims know this container, but PATH does not lead to them. So the "no" comes from the
  // missing docker, and the call log stays empty.
  shims.addContainer("running", true);
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  SystemHost host;
  EXPECT_FALSE(host.ContainerExists("running"));
  EXPECT_TRUE(shims.calls().empty());
}

// Stand-ins for systemctl and docker that answer only once every probe of
// the batch has started: probes asked one after another find themselves
// alone and answer "absent" after a few seconds.
class ProbeAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wait = fmt::format(
        "d={}\n"
        ": >\"$d/started.$$\"\n"
        "n=0\n"
        "while [ \"$(ls \"$d\" | grep -c '^started\\.')\" -lt \"$(cat \"$d/expect\")\" ]; do\n"
        "  n=$((n + 1)); [ $n -gt 80 ] && {{ echo alone; exit 3; }}\n"
        "  sleep 0.05\n"
        "done\n",
        meet_.path());
    // UnitExists runs "systemctl cat <unit>", so the unit is $2.
    bin_.write("systemctl",
               "#!/bin/sh\n" + wait + "case $2 in quelto|quelto-qgis) exit 0 ;; esac\nexit 1\n",
               0755);
    // ContainerExists runs "docker inspect -f <format> <name>", so the name is $4. "stopped"
    // prints false and exits 0, which still counts as existing.
    bin_.write("docker",
               "#!/bin/sh\n" + wait +
                   "case $4 in running) echo true; exit 0 ;; stopped) echo false; exit 0 ;; esac\n"
                   "echo \"Error: No such object: $4\"; exit 1\n",
               0755);
  }
  std::vector<bool> probe(const std::vector<Probe>& probes) {
    // Files left by an earlier batch would count as started probes and let the new ones through
    // too soon.
    for (const auto& entry : std::filesystem::directory_iterator(meet_.path()))
      std::filesystem::remove(entry.path());
    meet_.write("expect", std::to_string(probes.size()) + "\n");
    ScopedEnv path("PATH", bin_.path() + ":" + std::string(testing::kSystemPath));
    SystemHost host;
    return probeAll(host, probes);
  }
  TempDir bin_;
  TempDir meet_;
};

TEST_F(ProbeAllTest, AsksAllAtOnceAndAnswersInOrder) {
  using K = Probe::Kind;
  struct Case {
    std::string name;
    std::vector<Probe> probes;
    std::vector<bool> want;
  };
  // The mixed case puts yes and no at different places, so an answer stored under the wrong index
  // shows. With a single probe the expected count is 1, so it finds itself complete at once.
  const Case cases[] = {
      {"detection's three",
       {{K::kUnit, "quelto"}, {K::kUnit, "quelto-qgis"}, {K::kContainer, "running"}},
       {true, true, true}},
      {"mixed answers",
       {{K::kContainer, "absent"},
        {K::kUnit, "quelto"},
        {K::kContainer, "stopped"},
        {K::kUnit, "other"}},
       {false, true, true, false}},
      {"one probe", {{K::kUnit, "quelto-qgis"}}, {true}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.probes), c.want);
  }
}

TEST(SystemHostProbes, DialAndHTTPGet) {
  testing::TestHTTPServer server;
  // An error status on purpose: HTTPGet is expected to hand back 503 as its value, because the
  // server did answer. Only a failed exchange, like the refused one below, is an error.
  server.on("/", 503, "maintenance");
  SystemHost host;
  const std::string open = fmt::format("127.0.0.1:{}", server.port());
  EXPECT_TRUE(host.Dial("tcp", open, 2s));

  auto status = host.HTTPGet(sys::Context::background(), server.url("/"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 503);

  // Nothing listens on this port, so the connection is refused at once and the 2 s timeout plays
  // no part.
  const int closed = testing::closedLocalPort();
  auto dial = host.Dial("tcp", fmt::format("127.0.0.1:{}", closed), 2s);
  ASSERT_FALSE(dial);
  EXPECT_THAT(dial.error().message(), HasSubstr("connect: Connection refused"));
  auto refused =
      host.HTTPGet(sys::Context::background(), fmt::format("http://127.0.0.1:{}/", closed));
  EXPECT_FALSE(refused);
}

TEST(SystemHostCommands, CommandExistsPicksTheFirstFound) {
  TempDir dir;
  dir.write("apachectl", "#!/bin/sh\n", 0755);
  // Named first in the list below but without an execute bit, so the search has to pass over it
  // and settle on apachectl.
  dir.write("apache2ctl", "not executable\n", 0644);
  // PATH holds this directory alone, so an Apache installed on the machine cannot change the
  // answers.
  ScopedEnv path("PATH", dir.path());
  SystemHost host;
  EXPECT_EQ(commandExists(host, {"apache2ctl", "apachectl"}), "apachectl");
  EXPECT_EQ(commandExists(host, {"a2enmod", "a2query"}), "");
}

class CanExecuteTest : public ::testing::Test {
 protected:
  SystemHost host_;
  TempDir dir_;
};

TEST_F(CanExecuteTest, FileChecks) {
  const std::string script = dir_.write("script.sh", "#!/bin/sh\necho hi\n", 0755);
  // Has the ELF magic but no execute bit, so only the mode check can refuse it. The literal is
  // split because a hex escape takes in every hex digit that follows, and the E would become part
  // of it.
  const std::string plain = dir_.write("plain",
                                       "\x7f"
                                       "ELF rest",
                                       0644);
  // Executable, but with only three of the four magic bytes, which makes the read come up short.
  const std::string tiny = dir_.write("tiny",
                                      "\x7f"
                                      "EL",
                                      0755);
  const std::string missing = dir_.file("missing");
  // Nobody writes to it: opening it for reading must not wait for a writer.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  // mkfifo applies the umask, which could take execute bits away. Without any, the mode check
  // would answer and the pipe would never be opened.
  ASSERT_EQ(::chmod(fifo.c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  // The expected messages follow the order of the checks: existence, directory, mode, then
  // content. Each file passes the checks before the one it is meant to fail.
  const Case cases[] = {
      {missing, missing + " does not exist"},
      {dir_.path(), dir_.path() + " is a directory"},
      {plain, plain + " is not executable (mode 644)"},
      {script, script + " is not a Linux ELF executable"},
      {tiny, tiny + " is not a Linux ELF executable"},
      {fifo, fifo + " is not a Linux ELF executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = host_.CanExecute("root", c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST_F(CanExecuteTest, ElfWithoutUserNeedsNoRun) {
  // With an empty PATH runuser cannot be found, so success shows that an empty user leaves only
  // the file checks.
  TempDir empty;
  ScopedEnv path("PATH", empty.path());  // no runuser to call
  EXPECT_TRUE(checkExecutable(host_, "", kApp));
}

TEST_F(CanExecuteTest, TheApplicationAsAServiceUser) {
  auto user = SystemUser::create("qexec");
  ASSERT_TRUE(user) << user.error().message();
  // The service user has to enter the directory before it can execute anything in it. The next
  // test leaves this call out and expects the refusal.
  openDir(dir_);
  const std::string app = copyInto(dir_, kApp, "quelto");
  auto st = checkExecutable(host_, (*user)->name(), app);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(CanExecuteTest, UserWhoCannotReachTheFile) {
  auto user = SystemUser::create("qdeny");
  ASSERT_TRUE(user) << user.error().message();
  // The temporary directory is root's and 0700: the user cannot enter it.
  const std::string app = copyInto(dir_, kApp, "quelto");
  auto st = checkExecutable(host_, (*user)->name(), app);
  ASSERT_FALSE(st);
  // The parentheses hold the command's output, which is empty here, so the exit status is all
  // there is to report.
  EXPECT_EQ(st.error().message(),
            "user " + (*user)->name() + " cannot execute " + app + ": exit status 1 ()");
}

TEST_F(CanExecuteTest, SecondRunThatCannotExecuteFailsWithItsFirstLine) {
  auto user = SystemUser::create("qprobe");
  ASSERT_TRUE(user) << user.error().message();
  openDir(dir_);
  const std::string probe = copyInto(dir_, kProbe, "probe");
  // The probe's output and status come from the environment, which runuser
  // and env pass on.
  ScopedEnv output("QUELTO_PROBE_OUTPUT", "  /usr/bin/quelto: Permission denied\nsecond line\n");
  ScopedEnv status("QUELTO_PROBE_STATUS", "126");
  // Of the probe's output only the first line is expected in the error, with its leading spaces
  // trimmed and the second line dropped.
  auto st = checkExecutable(host_, (*user)->name(), probe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/usr/bin/quelto: Permission denied");

  // Naming the deployment setting means it ran.
  ScopedEnv ran("QUELTO_PROBE_OUTPUT", "permission denied? QUELTO_DEPLOYMENT is invalid\n");
  // The status is still 126 and the text still speaks of denied permission, yet this passes: a
  // program that names its own setting must have been running.
  EXPECT_TRUE(checkExecutable(host_, (*user)->name(), probe));
}

// Tells a program that could not be started from one that ran and then failed. The table pins
// which sign wins when several appear in the same output.
TEST(IsExecFailure, Cases) {
  const base::Err exit1("exit status 1");
  const base::Err exit2("exit status 2");
  const base::Err exit126("exit status 126");
  // Carries ENOENT as an errno and not just as text, which is the one sign here that outweighs a
  // mention of QUELTO_DEPLOYMENT.
  const base::Err enoent = base::Err::fromErrno("fork/exec /usr/bin/quelto", ENOENT);
  // The errno sits one level down, in the cause, so it is found only by looking through the chain
  // of errors.
  const base::Err wrappedEnoent("start failed", base::Err::withErrno("lost", ENOENT));
  struct Case {
    std::string name;
    std::string output;
    std::optional<base::Err> err;
    bool want;
  };
  // Without ENOENT, naming the deployment setting in either case, or its list of values, means the
  // program ran, even beside "permission denied". A denied config file counts only together with
  // an error, while "exec format error" counts without one.
  const std::vector<Case> cases = {
      {"refuses the deployment", "QUELTO_DEPLOYMENT \"x\" must be shared, dedicated, or onsite\n",
       exit2, false},
      {"only the phrase", "error: must be shared, dedicated, or onsite", exit2, false},
      {"names the key in lower case", "bad quelto_deployment", exit1, false},
      {"clean exit, no output", "", std::nullopt, false},
      {"ran and failed otherwise", "database locked", exit1, false},
      {"runuser cannot execute", "runuser: failed to execute /usr/bin/quelto: Permission denied",
       exit126, true},
      {"marker without error", "exec format error", std::nullopt, true},
      {"cannot execute binary", "bash: /usr/bin/quelto: cannot execute binary file", exit126, true},
      {"not found", "env: '/usr/bin/quelto': No such file or directory", exit126, true},
      {"systemd exec status", "Main process exited, code=exited, status=203/EXEC", exit1, true},
      {"marker in the error only", "",
       base::Err("exec: \"runuser\": executable file not found in $PATH"), true},
      {"config permission with error", "open /etc/quelto/config: permission denied", exit1, true},
      {"config permission without error", "open /etc/quelto/config: permission denied",
       std::nullopt, false},
      {"deployment named but ENOENT", "QUELTO_DEPLOYMENT", enoent, true},
      {"deployment named, wrapped ENOENT", "QUELTO_DEPLOYMENT", wrappedEnoent, true},
      {"deployment named, permission denied", "permission denied QUELTO_DEPLOYMENT", exit1, false},
      {"phrase beats permission denied",
       "config permission denied; must be shared, dedicated, or onsite", exit1, false},
      {"cannot execute with config", "config: cannot execute helper; permission denied", exit1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isExecFailure(c.output, c.err), c.want);
  }
}

}  // namespace
}  // namespace quelto::setup
