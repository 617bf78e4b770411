/*
 * Runs readLineNoEcho against pseudo-terminals, with the test playing the operator at the master
 * end. Since the read blocks, most cases run it on a second thread and wait for echo to go off
 * before they type, hang up or look at the signal handlers. Input sent earlier would still be
 * echoed by the kernel. The result is looked at only after join, which also orders the reader's
 * write before the test's read. The prompt case needs no thread, because its callback types the
 * line before the read begins.
 */
#include "internal/sys/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/pty_pair.h"

namespace quelto::sys {
namespace {

using base::Expected;

using setup::testing::Pty;

TEST(IsTerminal, OnlyTerminals) {
  Pty pty;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(isTerminal(pty.slave.get()));
  // The master end of a pseudo-terminal answers terminal queries on Linux too, so both ends count.
  EXPECT_TRUE(isTerminal(pty.master.get()));
  EXPECT_FALSE(isTerminal(fds[0]));
  EXPECT_FALSE(isTerminal(::fileno(file)));
  EXPECT_FALSE(isTerminal(-1));
  ::close(fds[0]);
  ::close(fds[1]);
  std::fclose(file);
}

// Each case gets a new Pty, so neither settings nor leftover bytes carry over from one to the
// next. The editing case types abcx, DEL and d: the kernel erases the x, and the reader gets
// "abcd". Its literal is split because \x7fd would be read as one longer hex escape.
TEST(ReadLineNoEcho, ReadsOneLineWithoutEchoAndRestoresEcho) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  } cases[] = {
      {"blanks are kept", "  pass word \t\n", "  pass word \t"},
      {"Enter as carriage return", "secret-1\r", "secret-1"},
      {"empty line", "\n", ""},
      {"the kernel's line editing applies",
       "abcx\x7f"
       "d\n",
       "abcd"},
      {"UTF-8 bytes pass", "p\xc3\xa4sswort\n", "p\xc3\xa4sswort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.echo());
    pty.echoed();
    // Starts as an error, so a reader that never assigned its result cannot pass.
    Expected<std::string> got = base::fail(base::Err("not run"));
    std::thread reader([&] { got = readLineNoEcho(pty.slave.get()); });
    ASSERT_TRUE(pty.waitEchoOff());
    pty.type(c.typed);
    reader.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(pty.echo()) << "echo must be on again";
    EXPECT_EQ(pty.echoed(), "") << "nothing typed may be echoed";
  }
}

// A terminal in line mode hands out at most one line per read, so "two\n" must still be queued
// after the first call. Its 4 bytes leave the rest of the zeroed buffer as the terminator
// EXPECT_STREQ needs.
TEST(ReadLineNoEcho, LeavesTheNextLineForTheNextReader) {
  Pty pty;
  std::string first;
  std::thread reader([&] { first = readLineNoEcho(pty.slave.get()).value_or("<error>"); });
  ASSERT_TRUE(pty.waitEchoOff());
  pty.type("one\ntwo\n");
  reader.join();
  EXPECT_EQ(first, "one");
  char buf[16] = {};
  EXPECT_EQ(::read(pty.slave.get(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "two\n");
}

TEST(ReadLineNoEcho, EndOfInputAndErrorsRestoreEcho) {
  {
    SCOPED_TRACE("Ctrl-D on an empty line");
    Pty pty;
    // Starts as a success, so the error checked below must come from the call itself.
    Expected<std::string> got = std::string();
    std::thread reader([&] { got = readLineNoEcho(pty.slave.get()); });
    ASSERT_TRUE(pty.waitEchoOff());
    pty.type("\x04");
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "EOF");
    EXPECT_TRUE(pty.echo());
  }
  {
    // The first Ctrl-D releases "abc" without a line end and the next releases "d". The last one
    // finds nothing pending and gives a read of zero bytes, which ends the line as "abcd" rather
    // than as the error "EOF", since bytes had already arrived.
    SCOPED_TRACE("Ctrl-D hands over the text typed so far; a second one ends the line");
    Pty pty;
    Expected<std::string> got = std::string();
    std::thread reader([&] { got = readLineNoEcho(pty.slave.get()); });
    ASSERT_TRUE(pty.waitEchoOff());
    pty.type("abc\x04");
    pty.type("d\x04\x04");
    reader.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "abcd");
  }
  {
    SCOPED_TRACE("the other side hangs up");
    Pty pty;
    Expected<std::string> got = std::string("not an error");
    std::thread reader([&] { got = readLineNoEcho(pty.slave.get()); });
    ASSERT_TRUE(pty.waitEchoOff());
    pty.master.reset();
    reader.join();
    EXPECT_FALSE(got);
    struct termios t {};
    // After a hangup the slave may refuse tcgetattr; echo is checked only where the settings can
    // still be read.
    if (::tcgetattr(pty.slave.get(), &t) == 0) {
      EXPECT_NE(t.c_lflag & ECHO, 0u);
    }
  }
  {
    SCOPED_TRACE("not a terminal");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto got = readLineNoEcho(fds[0]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "tcgetattr: Inappropriate ioctl for device");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// An operator may start typing the moment the prompt shows. The prompt here
// types at once and lets the terminal take the line in before the read, so
// only the order of switching echo off and prompting decides what is echoed.
TEST(ReadLineNoEcho, ThePromptShowsOnlyOnceEchoIsOff) {
  Pty pty;
  ASSERT_TRUE(pty.echo());
  int prompts = 0;
  // Starts as true, so the check below also fails if the prompt is never called.
  bool echoAtPrompt = true;
  auto got = readLineNoEcho(pty.slave.get(), [&] {
    ++prompts;
    echoAtPrompt = pty.echo();
    pty.type("typed at once\n");
    // Waits until the kernel has the whole line, so the read that follows the prompt finds it
    // complete.
    EXPECT_TRUE(pty.waitLineReady());
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "typed at once");
  EXPECT_EQ(prompts, 1);
  EXPECT_FALSE(echoAtPrompt) << "the prompt came before echo was off";
  EXPECT_EQ(pty.echoed(), "");
  EXPECT_TRUE(pty.echo());

  // Where echo cannot be switched off the prompt still shows, once, and the
  // error follows.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  prompts = 0;
  auto notTerminal = readLineNoEcho(fds[0], [&] { ++prompts; });
  ASSERT_FALSE(notTerminal);
  EXPECT_EQ(notTerminal.error().message(), "tcgetattr: Inappropriate ioctl for device");
  EXPECT_EQ(prompts, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Does nothing when called; its address is what the test recognises in the sigaction results.
void markSignal(int) {}

// Signal handlers belong to the whole process, so the test can look at them from its own thread
// while the reader blocks. It saves both earlier dispositions in before and puts them back at the
// end, for the tests that run after it.
TEST(ReadLineNoEcho, PutsThePreviousSignalHandlersBack) {
  struct sigaction mine {};
  mine.sa_handler = markSignal;
  struct sigaction before[2]{};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before[0]), 0);
  mine.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &mine, &before[1]), 0);

  Pty pty;
  std::thread reader([&] { (void)readLineNoEcho(pty.slave.get()); });
  ASSERT_TRUE(pty.waitEchoOff());
  struct sigaction during {};
  ::sigaction(SIGINT, nullptr, &during);
  EXPECT_NE(during.sa_handler, markSignal) << "while echo is off, ours restores the terminal";
  ::sigaction(SIGHUP, nullptr, &during);
  EXPECT_EQ(during.sa_handler, SIG_IGN) << "an ignored signal stays ignored";
  pty.type("x\n");
  reader.join();

  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, markSignal);
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, &before[0], nullptr);
  ::sigaction(SIGHUP, &before[1], nullptr);
}

}  // namespace
}  // namespace quelto::sys
