// Runs a program for integration tests: separate stdout and stderr, a given
// environment and standard input, or a pseudo-terminal to talk to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/sys/fd.h"

namespace quelto::setup::testing {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  // The run's log directory (QUELTO_SETUP_LOG_DIR of its environment), for
  // the secret check; empty when none was given.
  std::string logDir;
};

// A run's standard error without the "Details: PATH" line a failed run ends
// with; adds a failure when that line names no log in outcome.logDir.
std::string errorLines(const Outcome& outcome);

// The environment of this process with the given variables set (an empty
// value sets the empty text) and the listed ones removed. A sandbox (set
// names QUELTO_CONFIG_DIR) must name its log directory too
// (QUELTO_SETUP_LOG_DIR), so that no test writes the machine's
// /var/log/quelto-setup; a failure is added when it does not.
std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset = {});

// Every variable the setup binary reads, for environWith to remove from the
// inherited environment so that only what a test sets reaches the run.
extern const std::vector<std::string> kSetupVariables;

// Runs program with args; stdin is the given text (through a pipe).
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& input = "");

// A program on a pseudo-terminal: what it writes can be awaited, and input
// typed into it as an operator would.
class PtySession {
 public:
  PtySession(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until the transcript contains text (true) or the wait expires.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  void type(const std::string& text);
  // Whether the terminal currently echoes input.
  bool echoOn() const;
  // Reads to the end and reaps the program; returns its status.
  int finish(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  pid_t pid() const { return pid_; }
  const std::string& transcript() const { return transcript_; }

 private:
  sys::Fd master_;
  pid_t pid_ = -1;
  std::string transcript_;
};

}  // namespace quelto::setup::testing
