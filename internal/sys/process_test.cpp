#include "internal/sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/sandbox.h"

namespace quelto::sys {
namespace {

using namespace std::chrono_literals;
using setup::testing::ScopedEnv;
using setup::testing::TempDir;
using ::testing::HasSubstr;

RunResult sh(const std::string& script, const RunOptions& options = {}) {
  return run(Context::background(), "/bin/sh", {"-c", script}, options);
}

// A temporary path as one shell word (it holds no quote).
std::string shellWord(const std::string& path) {
  return "'" + path + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : base::split(base::trimSpace(text), "\n"))
    out.emplace_back(l);
  return out;
}

TEST(Run, KeepsTheOrderOfBothStreamsOnOnePipe) {
  RunResult r = sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
}

TEST(Run, ReadsLargeOutputCompletely) {
  // More than a pipe buffer holds: the runner must read while it waits.
  RunResult r = sh("head -c 1000000 /dev/zero; echo end >&2");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output.size(), 1000000u + 4u);
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "end\n");
}

TEST(Run, ExitAndSignalTextsAndOutputKept) {
  struct Case {
    std::string script;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"echo partial; exit 1", "partial\n", "exit status 1"},
      {"exit 3", "", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"kill -KILL $$", "", "signal: killed"},
      {"echo fine", "fine\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = sh(c.script);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(base::errString(r.err), c.err);
  }
}

TEST(Run, SpawnFailureNamesTheProgramAndKeepsErrno) {
  RunResult r = run(Context::background(), "/nonexistent/quelto-prog", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "fork/exec /nonexistent/quelto-prog: No such file or directory");
  EXPECT_TRUE(r.err->isNotExist());

  TempDir dir;
  std::string noMagic = dir.write("garbage", "\x01\x02\x03\x04 not a program\n", 0755);
  r = run(Context::background(), noMagic, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "fork/exec " + noMagic + ": Exec format error");
}

TEST(Run, StandardInputIsEmpty) {
  // cat would wait for ever on an inherited terminal or pipe.
  RunResult r = sh("cat; echo done");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "done\n");
}

TEST(Run, ChildInheritsNoOtherDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  RunResult r =
      sh(fmt::format("for fd in {} {}; do test -e /proc/$$/fd/$fd && echo open $fd; done; "
                     "echo checked",
                     fds[0], fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "checked\n");
}

// Commands run from several threads at once: each run reads its own child's
// output and exit status, and no child holds a descriptor of another run.
TEST(Run, ConcurrentRunsKeepTheirOwnOutputAndStatus) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 12;
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      for (int i = 0; i < kRuns; ++i) {
        const int status = 1 + (t * kRuns + i) % 120;
        const RunResult r = sh(
            fmt::format("echo {}-{}; fd=3; while [ $fd -lt 64 ]; do "
                        "test -e /proc/$$/fd/$fd && echo open $fd; fd=$((fd + 1)); done; exit {}",
                        t, i, status));
        const std::string want = fmt::format("{}-{}\n", t, i);
        const std::string wantErr = fmt::format("exit status {}", status);
        if (r.output != want || !r.err || r.err->message() != wantErr)
          faults[static_cast<size_t>(t)].push_back(fmt::format("run {}-{}: output {} error {}", t,
                                                               i, base::quote(r.output),
                                                               r.err ? r.err->message() : "none"));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_THAT(faults[static_cast<size_t>(t)], ::testing::IsEmpty()) << "thread " << t;
}

TEST(Run, ChildStartsWithCleanSignalState) {
  // The signal watcher blocks SIGINT and SIGTERM in the parent; SIGPIPE is
  // often ignored by callers.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  RunResult r =
      run(Context::background(), "/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.err);
  auto l = lines(r.output);
  ASSERT_EQ(l.size(), 2u);
  ASSERT_THAT(l[0], ::testing::StartsWith("SigBlk:\t"));
  ASSERT_THAT(l[1], ::testing::StartsWith("SigIgn:\t"));
  const unsigned long long blocked = std::stoull(l[0].substr(8), nullptr, 16);
  const unsigned long long ignored = std::stoull(l[1].substr(8), nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const unsigned long long bit = 1ull << (sig - 1);
    EXPECT_EQ(blocked & bit, 0u);
    EXPECT_EQ(ignored & bit, 0u);
  }
  EXPECT_EQ(blocked, 0u);
}

TEST(Run, ExitStatusSurvivesAnInheritedIgnoredSIGCHLD) {
  // A parent that ignores SIGCHLD passes that on through exec; the kernel
  // would then reap the child itself and its failure would be lost.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  RunResult failed = sh("echo partial; exit 3");
  RunResult fine = sh("echo fine");
  sigaction(SIGCHLD, &old, nullptr);

  EXPECT_EQ(failed.output, "partial\n");
  EXPECT_EQ(base::errString(failed.err), "exit status 3");
  EXPECT_EQ(fine.output, "fine\n");
  EXPECT_FALSE(fine.err) << fine.err->message();
}

TEST(Run, ChildLeadsItsOwnProcessGroup) {
  RunResult r = sh("echo $$; cut -d' ' -f5 /proc/$$/stat");
  ASSERT_FALSE(r.err);
  auto l = lines(r.output);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], l[1]);
  EXPECT_NE(l[1], std::to_string(::getpgrp()));
}

TEST(Run, ArgvZeroCanDifferFromThePath) {
  RunOptions options;
  options.argv0 = "custom-name";
  RunResult r =
      run(Context::background(), "/bin/sh", {"-c", "tr '\\0' ' ' </proc/$$/cmdline"}, options);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.output, HasSubstr("custom-name -c"));
}

TEST(Run, ReadsOutputOfDescendantsThatFinishSoon) {
  // The descendant writes only once the child has exited: it reads a FIFO
  // until its one writer, the child, is gone.
  TempDir dir;
  const std::string fifo = dir.file("exited");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult r =
      sh(fmt::format("(cat {0} >/dev/null; echo late) & exec 3>{0}; echo early", shellWord(fifo)));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "early\nlate\n");
}

TEST(Run, DoesNotWaitForADescendantHoldingThePipe) {
  RunOptions options;
  options.drainGrace = std::chrono::milliseconds(200);
  RunResult r = sh("sleep 60 & echo $!; echo done", options);
  EXPECT_FALSE(r.err);
  auto l = lines(r.output);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1], "done");
  pid_t sleeper = std::stoi(l[0]);
  // Returned while the descendant still runs and holds the pipe.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  ::kill(sleeper, SIGKILL);
}

TEST(Run, DoneContextStartsNothing) {
  TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  RunResult r = run(ctx, "/usr/bin/touch", {dir.file("made")});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->isCanceled());
  EXPECT_NE(::access(dir.file("made").c_str(), F_OK), 0);
}

// The child says it is ready (its traps are set, its descendants started) by
// creating a file; this waits for that, up to a bound.
bool awaitFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the script under a context that ends while it runs: cancelled once
// the script has created ready, or past a deadline.
RunResult runUntilEnded(const std::string& script, const std::string& ready, bool byDeadline,
                        const RunOptions& options = {}) {
  if (byDeadline) {
    auto [ctx, release] = withTimeout(Context::background(), 1500ms);
    RunResult r = run(ctx, "/bin/sh", {"-c", script}, options);
    release();
    return r;
  }
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&ready, cancel = cancel] {
    awaitFile(ready, 30s);
    cancel();
  });
  RunResult r = run(ctx, "/bin/sh", {"-c", script}, options);
  canceller.join();
  return r;
}

// The processes of the group led by the first line of output must all be
// gone (zombies waiting for a new parent count as gone).
void expectGroupGone(const RunResult& r) {
  auto l = lines(r.output);
  ASSERT_FALSE(l.empty()) << r.output;
  const pid_t leader = std::stoi(l[0]);
  auto survivors = setup::testing::awaitGroupGone(leader, 5s);
  EXPECT_THAT(survivors, ::testing::IsEmpty());
  for (pid_t pid : survivors)
    ::kill(pid, SIGKILL);  // leave nothing behind even when the check failed
}

void expectEndedBy(const RunResult& r, bool byDeadline) {
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->isDeadlineExceeded(), byDeadline) << r.err->message();
  EXPECT_EQ(r.err->isCanceled(), !byDeadline) << r.err->message();
}

// When the context ends, the child gets SIGTERM first and time to undo its
// work (Certbot removes its challenge files); what it prints meanwhile is
// kept, and its exit status is the run's error, caused by the context.
TEST(RunEnded, TermLetsTheChildCleanUp) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    TempDir dir;
    const std::string ready = dir.file("ready");
    const std::string cleaned = dir.file("cleaned");
    RunResult r = runUntilEnded(
        fmt::format("trap 'echo cleaning up; echo undone >{1}; exit 3' TERM; echo $$; "
                    "sleep 300 & : >{0}; wait",
                    shellWord(ready), shellWord(cleaned)),
        ready, byDeadline);
    expectEndedBy(r, byDeadline);
    EXPECT_EQ(base::errString(r.err), "exit status 3");
    EXPECT_EQ(slurp(cleaned), "undone\n");
    EXPECT_THAT(r.output, HasSubstr("\ncleaning up\n"));
    expectGroupGone(r);
  }
}

TEST(RunEnded, ChildIgnoringTermIsKilledAfterTheGrace) {
  RunOptions options;
  options.terminateGrace = 300ms;
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    TempDir dir;
    const std::string ready = dir.file("ready");
    RunResult r = runUntilEnded(
        fmt::format("trap '' TERM; echo $$; sleep 300 & : >{}; wait", shellWord(ready)), ready,
        byDeadline, options);
    expectEndedBy(r, byDeadline);
    EXPECT_EQ(base::errString(r.err), "signal: killed");
    expectGroupGone(r);
  }
}

// The child ends at SIGTERM but leaves a descendant that ignores it, with or
// without the output pipe: the descendant is killed, not left running.
TEST(RunEnded, NoDescendantOutlivesTheRun) {
  RunOptions options;
  options.terminateGrace = 300ms;
  for (std::string redirect : {"", " >/dev/null 2>&1"}) {
    SCOPED_TRACE(redirect.empty() ? "holds the pipe" : "output elsewhere");
    TempDir dir;
    const std::string ready = dir.file("ready");
    RunResult r =
        runUntilEnded(fmt::format("echo $$; (trap '' TERM; exec sleep 300{}) & : >{}; wait",
                                  redirect, shellWord(ready)),
                      ready, false, options);
    expectEndedBy(r, false);
    EXPECT_EQ(base::errString(r.err), "signal: terminated");
    expectGroupGone(r);
  }
}

TEST(WaitStatusText, LikeGo) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {127 << 8, "exit status 127"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(waitStatusText(c.status), c.text);
  }
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = dir_.file("first");
    second_ = dir_.file("second");
    dir_.write("first/tool", "#!/bin/sh\n", 0755);
    dir_.write("second/tool", "#!/bin/sh\n", 0755);
    dir_.write("first/plain", "data\n", 0644);
    dir_.write("second/plain", "#!/bin/sh\n", 0755);
    dir_.write("first/onlyhere", "#!/bin/sh\n", 0700);
    ASSERT_EQ(::mkdir(dir_.file("first/subdir").c_str(), 0755), 0);
    dir_.write("second/subdir", "#!/bin/sh\n", 0755);
  }

  TempDir dir_;
  std::string first_;
  std::string second_;
};

TEST_F(LookPathTest, SearchesPathInOrderForExecutableRegularFiles) {
  ScopedEnv path("PATH", first_ + ":" + second_);
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"tool", first_ + "/tool"},          // the first directory wins
      {"plain", second_ + "/plain"},       // no execute bit: skipped
      {"subdir", second_ + "/subdir"},     // a directory: skipped
      {"onlyhere", first_ + "/onlyhere"},  // any execute bit will do
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookPath(c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LookPathTest, NotFound) {
  ScopedEnv path("PATH", first_ + ":" + second_);
  for (std::string name : {"missing", ""}) {
    SCOPED_TRACE(name);
    auto got = lookPath(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "exec: " + base::quote(name) + ": executable file not found in $PATH");
    EXPECT_TRUE(got.error().isNotExist());
  }
  ScopedEnv empty("PATH", "");
  EXPECT_FALSE(lookPath("sh"));
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsItStands) {
  ScopedEnv path("PATH", second_);
  auto got = lookPath(first_ + "/tool");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first_ + "/tool");

  auto plain = lookPath(first_ + "/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "exec: \"" + first_ + "/plain\": Permission denied");

  auto missing = lookPath(first_ + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"" + first_ + "/nothing\": stat " + first_ +
                                           "/nothing: No such file or directory");
  EXPECT_TRUE(missing.error().isNotExist());
}

TEST_F(LookPathTest, EmptyPathElementIsTheWorkingDirectory) {
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::chdir(first_.c_str()), 0);
  ScopedEnv path("PATH", second_ + "::/nonexistent");
  auto onlyHere = lookPath("onlyhere");
  auto tool = lookPath("tool");
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  ASSERT_TRUE(onlyHere) << onlyHere.error().message();
  // Kept relative with "./", so that starting it does not search PATH again.
  EXPECT_EQ(*onlyHere, "./onlyhere");
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, second_ + "/tool");
}

}  // namespace
}  // namespace quelto::sys
