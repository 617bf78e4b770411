// The terminal: whether a descriptor is one, and reading a line from it with
// echo switched off.
#pragma once

#include <string>

#include "internal/base/err.h"

namespace quelto::sys {

bool isTerminal(int fd);

// Reads one line from the terminal fd with echo off and returns it without
// its line end; every other byte is kept as typed. End of input before any
// byte is the error "EOF". The terminal's settings are restored before it
// returns, on every path, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// arrives meanwhile: the process then still ends by that same signal, but
// the operator's terminal echoes again.
base::Result<std::string> readLineNoEcho(int fd);

}  // namespace quelto::sys
