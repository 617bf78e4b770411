// The terminal: whether a descriptor is one, and reading a line from it with
// echo switched off.
#pragma once

#include <functional>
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
base::Expected<std::string> readLineNoEcho(int fd);

// The same, with prompt called once echo is off and before the read, so
// nothing typed after the prompt shows can be echoed. When echo cannot be
// switched off, prompt is still called before the error is returned.
base::Expected<std::string> readLineNoEcho(int fd, const std::function<void()>& prompt);

}  // namespace quelto::sys
