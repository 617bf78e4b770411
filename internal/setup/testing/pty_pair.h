// A pseudo-terminal pair for in-process tests: the test types on the master
// side, the code under test reads the slave side as it would the operator's
// terminal.
#pragma once

#include <string>
#include <string_view>

#include "internal/sys/fd.h"

namespace quelto::setup::testing {

struct Pty {
  sys::Fd master;
  sys::Fd slave;

  Pty();

  // Whether the terminal echoes input now.
  bool echo() const;
  // Typing before the reader switched echo off would be echoed at once, so
  // tests wait for it. The bound only keeps a broken build from hanging.
  bool waitEchoOff() const;
  void type(std::string_view text) const;
  // Blocks until the terminal holds a whole line for its reader, that is,
  // until it has taken in (and, with echo on, echoed) what was typed.
  bool waitLineReady() const;
  // Whatever the terminal has written back so far (its echo).
  std::string echoed() const;
  // What the terminal writes back until it has written want (or 5 s went
  // by): the echo reaches the master side a moment after the reader got the
  // line, so a test that expects an echo waits for it.
  std::string echoedUntil(std::string_view want) const;
};

}  // namespace quelto::setup::testing
