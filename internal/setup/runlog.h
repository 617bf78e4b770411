// The log of a run: one root-only file per run in /var/log/quelto-setup,
// holding the progress lines with their times, every command with its exit
// status, duration and bounded output, and the outcome; every secret the run
// knows is redacted before anything is written. The newest logs are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/environment.h"
#include "internal/setup/host.h"
#include "internal/setup/options.h"
#include "internal/sys/fd.h"

namespace quelto::setup {

// Where the logs go unless QUELTO_SETUP_LOG_DIR names another directory.
inline constexpr std::string_view kRunLogDir = "/var/log/quelto-setup";
// How many logs a run leaves, its own included.
inline constexpr size_t kRunLogsKept = 20;
// At most this much of a command's output goes into the log.
inline constexpr size_t kRunLogOutputLimit = 4096;

// QUELTO_SETUP_LOG_DIR when set and not empty, else kRunLogDir.
std::string runLogDir(const Environment& env);

// The log's name for a run started at t: its UTC time to the millisecond,
// "2026-12-19T00-47-12.123Z.log" (no colon, so the name sorts by time and
// needs no quoting).
std::string runLogName(std::chrono::system_clock::time_point t);
// Whether name has exactly that form.
bool isRunLogName(std::string_view name);

class RunLog {
 public:
  // Creates the run's log in dir: the parent is opened (and created 0755 when
  // missing), dir is made there 0700 with mkdirat, opened without following a
  // link and must be a directory root owns (its mode is set to 0700); the file
  // is created in it with openat(O_CREAT|O_EXCL|O_NOFOLLOW), mode 0600, and
  // must be root's. A name already taken moves on by a millisecond. Then all
  // but the newest kRunLogsKept regular files of the naming pattern go.
  static base::Expected<std::shared_ptr<RunLog>> open(
      const std::string& dir,
      std::chrono::system_clock::time_point start = std::chrono::system_clock::now());

  RunLog(sys::Fd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Values replaced by "[redacted]" in everything written from now on.
  void addSecrets(const std::vector<std::string>& secrets);

  // Each line of text, redacted and escaped, after the current time.
  void line(std::string_view text);
  // A command that ran: the program and its arguments, then its exit status
  // and duration, then at most kRunLogOutputLimit bytes of its output (cut
  // with a marker naming what was left out), all redacted.
  void command(const std::string& program, const std::vector<std::string>& args,
               const CommandResult& result, std::chrono::steady_clock::duration took);

  // text with the secrets known so far replaced (longest first).
  std::string redact(std::string_view text) const;

 private:
  void write(std::string_view text);
  std::string redactLocked(std::string_view text) const;

  mutable std::mutex mu_;
  sys::Fd file_;
  std::string path_;
  std::vector<std::string> secrets_;
};

// An output stream that writes through to another (nothing is held back, so
// a progress line shows before the slow command it announces) and copies
// each complete line into the log.
class LogTee : public std::streambuf {
 public:
  LogTee(std::ostream& out, std::shared_ptr<RunLog> log) : out_(out), log_(std::move(log)) {}
  ~LogTee() override;
  LogTee(const LogTee&) = delete;
  LogTee& operator=(const LogTee&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void take(std::string_view text);

  std::ostream& out_;
  std::shared_ptr<RunLog> log_;
  std::string pending_;
};

// The run's Host with every command it runs, every probe it answers and
// every file it changes written to the log; each call is forwarded as it is.
class LoggingHost : public Host {
 public:
  LoggingHost(std::shared_ptr<Host> inner, std::shared_ptr<RunLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  base::Status CanExecute(const std::string& user, const std::string& path) override;
  base::Status Chown(const std::string& path, const std::string& user,
                     const std::string& group) override;
  bool ContainerExists(const std::string& name) override;
  base::Status Dial(const std::string& network, const std::string& address,
                    std::chrono::milliseconds timeout) override;
  base::Expected<int> HTTPGet(const sys::Context& ctx, const std::string& url) override;
  base::Expected<std::string> LookPath(const std::string& program) override;
  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
  bool UnitExists(const std::string& unit) override;
  base::Expected<MainProcess> UnitMainProcess(const sys::Context& ctx,
                                              const std::string& unit) override;
  bool UserExists(const std::string& user) override;
  bool UserInGroup(const std::string& user, const std::string& group) override;
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  base::Expected<std::string> ReadFile(const std::string& path, size_t limit) override;
  base::Status RemoveFile(const std::string& path) override;
  base::Status MakeDirectory(const std::string& path, mode_t mode) override;
  base::Status RemoveDirectory(const std::string& path) override;
  base::Expected<std::vector<std::string>> ResolveHost(const std::string& name) override;
  sys::PlainHTTPAnswer FetchHTTP(const sys::Context& ctx, const std::string& address,
                                 const std::string& hostHeader, const std::string& path) override;
  base::Expected<sys::PortHolder> TCPPortHolder(uint16_t port) override;
  // Forwards to the inner host; each task's calls are logged as they return.
  void RunIndependent(const std::vector<std::function<void()>>& tasks) override;

 private:
  std::shared_ptr<Host> inner_;
  std::shared_ptr<RunLog> log_;
};

// The log of one run of the command, from the parsed options to the exit
// status. Made before any phase starts: the options' output writer then
// copies into the log, their Host logs every call, and OnSecrets adds to its
// redaction list. Only a root run writes a log (any other stops at the root
// check); a log that cannot be opened is a warning on errOut, never a failure.
class RunLogSession {
 public:
  RunLogSession(Options& opts, const std::vector<std::string>& args, std::ostream& errOut);
  ~RunLogSession();
  RunLogSession(const RunLogSession&) = delete;
  RunLogSession& operator=(const RunLogSession&) = delete;

  // Null when the run has no log.
  const std::shared_ptr<RunLog>& log() const { return log_; }
  void addSecrets(const std::vector<std::string>& secrets);
  // The final error of a failed run on errOut and in the log, then
  // "Details: PATH" on both; returns the exit status 1.
  int fail(std::string_view message);
  // The exit status, into the log.
  int exit(int status);

 private:
  std::ostream& errOut_;
  std::shared_ptr<RunLog> log_;
  std::unique_ptr<LogTee> tee_;
  std::unique_ptr<std::ostream> out_;
};

}  // namespace quelto::setup
