// Running programs without a shell: combined output, Go-style exit texts, and
// a process group that a context ending terminates whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/sys/context.h"

namespace quelto::sys {

struct RunResult {
  // Standard output and standard error as written, interleaved.
  std::string output;
  // Absent on exit status 0. Otherwise "exit status N", "signal: NAME", or
  // "fork/exec PROGRAM: reason" (with its errno). When the context ended the
  // command, the message is still the wait text and the cause is ctx.err().
  std::optional<base::Err> err;

  bool ok() const { return !err.has_value(); }
};

// How long a child's process group has to finish after SIGTERM, once the
// context has ended, before it is killed with SIGKILL.
inline constexpr std::chrono::seconds kTerminateGrace{5};

struct RunOptions {
  // argv[0] of the child; empty means the program as given.
  std::string argv0;
  // How long to go on reading after the child has exited while a descendant
  // still holds the output pipe open.
  std::chrono::milliseconds drainGrace{2000};
  // Between SIGTERM and SIGKILL when the context ends (tests shorten it).
  std::chrono::milliseconds terminateGrace{kTerminateGrace};
};

// Starts program (searched on PATH when it holds no "/") with args, standard
// input on /dev/null, standard output and standard error on one pipe, no other
// descriptor inherited, in a process group of its own, with a clean signal
// mask. Waits until it exits or ctx ends (cancelled or past its deadline). In
// the latter case the whole group gets SIGTERM, so that a program can undo
// what it has half done; once the child has exited and its output pipe is
// closed, or after terminateGrace, the group gets SIGKILL and the child is
// reaped, so no process of the group outlives the call. An ignored SIGCHLD is
// reset to its default first, since it would make the kernel discard exit
// statuses.
RunResult run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Like a shell's search: a name with "/" is checked as it stands; otherwise
// each PATH element in turn (an empty element is "."), first regular file
// with an execute bit wins. Error: exec: "NAME": executable file not found in
// $PATH (or the reason the named file does not qualify).
base::Expected<std::string> lookPath(const std::string& name);

// The text Go's os/exec gives for a wait status: "exit status 1",
// "signal: killed", "signal: segmentation fault (core dumped)".
std::string waitStatusText(int status);

}  // namespace quelto::sys
