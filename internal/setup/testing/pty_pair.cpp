/*
 * Drives both ends of a pseudo-terminal within one test process: text written to the master
 * becomes input on the slave, and the terminal's echo is read back from the master. The waiting
 * calls have a time limit, so missing input or echo ends in a false or partial result.
 */
#include "internal/setup/testing/pty_pair.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quelto::setup::testing {

Pty::Pty() {
  int m = -1, s = -1;
  EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  master.reset(m);
  slave.reset(s);
}

bool Pty::echo() const {
  struct termios t {};
  return ::tcgetattr(slave.get(), &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool Pty::waitEchoOff() const {
  for (int i = 0; i < 10000; ++i) {
    struct termios t {};
    // On Linux the master descriptor reports the settings made on the slave, so the reader's
    // switch shows up here.
    if (::tcgetattr(master.get(), &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Pty::type(std::string_view text) const {
  ASSERT_EQ(::write(master.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool Pty::waitLineReady() const {
  struct pollfd p {
    slave.get(), POLLIN, 0
  };
  // In the default line mode the slave turns readable at a newline, not at each typed character.
  return ::poll(&p, 1, 10000) == 1 && (p.revents & POLLIN) != 0;
}

std::string Pty::echoed() const {
  std::string out;
  char buf[512];
  struct pollfd p {
    master.get(), POLLIN, 0
  };
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Pty::echoedUntil(std::string_view want) const {
  std::string out;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.find(want) == std::string::npos) {
    // The time left shrinks on each pass, so a trickle of output cannot stretch the total much
    // beyond 5 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      master.get(), POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) break;
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace quelto::setup::testing
