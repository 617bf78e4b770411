// FakeHost: a Host for stage tests. Commands are answered from a script keyed
// by the command line, and every call is recorded in order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/setup/host.h"

namespace quelto::setup::testing {

class FakeHost : public Host {
 public:
  struct Reply {
    std::string output;
    std::optional<base::Err> err = {};  // e.g. base::Err("exit status 1")
    std::function<void()> effect = {};  // runs before the reply is returned
  };

  // Replies for "program arg1 arg2 ..." (joined by single blanks). Replies are
  // used in order; the last one repeats.
  void onRun(const std::string& command, Reply reply);
  // Reply for commands without a script: success and empty output by default.
  Reply defaultReply;

  // Every call in order, e.g. "run systemctl enable --now docker",
  // "chown /etc/quelto/quelto.env quelto quelto", "lookpath a2enmod".
  std::vector<std::string> calls;
  // Only the commands run, as "program arg1 ...".
  std::vector<std::string> commands() const;

  // LookPath answers: program -> path. Others fail as not found.
  std::map<std::string, std::string> programs;
  void addProgram(const std::string& name) { programs[name] = "/usr/bin/" + name; }

  std::set<std::string> users;
  std::set<std::pair<std::string, std::string>> memberships;  // (user, group)
  std::set<std::string> units;
  std::set<std::string> containers;

  // UnitMainProcess answers, by unit; with none the unit behaves as a healthy
  // service whose main process (pid 100, "active") shows a new child at
  // every call. Recorded as "mainprocess UNIT".
  std::function<base::Expected<MainProcess>(const std::string&)> mainProcessHook;

  // Chown: calls the hook when set (it may check the file at that moment),
  // else succeeds.
  std::function<base::Status(const std::string&, const std::string&, const std::string&)> chownHook;
  base::Status canExecuteResult;
  std::map<std::string, base::Expected<int>> httpReplies;  // URL -> status or error
  std::map<std::string, base::Status> dialReplies;         // address -> result
  // WriteFile records here; with writeThrough it also writes the real file.
  std::map<std::string, std::string> written;
  // The mode each WriteFile gave, by path.
  std::map<std::string, mode_t> writtenModes;
  bool writeThrough = false;
  // ReadFile answers: path -> content; a path not here is missing.
  std::map<std::string, std::string> files;
  // A failure for a file call, keyed as it is recorded ("writefile PATH",
  // "readfile PATH", "removefile PATH", "mkdir PATH 0755").
  std::map<std::string, base::Err> fileErrors;

  // ResolveHost answers: name -> addresses; a name not here has none.
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, base::Err> resolveErrors;
  // FetchHTTP answers (address, Host header, path); without it nothing is
  // connected. An ended context is its error, as for Run.
  std::function<sys::PlainHTTPAnswer(const std::string&, const std::string&, const std::string&)>
      fetchHook;
  // TCPPortHolder's answer for every port, or its error.
  sys::PortHolder portHolder;
  std::optional<base::Err> portHolderErr;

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
  // Recorded as "rmdir PATH", "resolve NAME", "fetch ADDRESS HOST PATH" and
  // "portholder PORT".
  base::Status RemoveDirectory(const std::string& path) override;
  base::Expected<std::vector<std::string>> ResolveHost(const std::string& name) override;
  sys::PlainHTTPAnswer FetchHTTP(const sys::Context& ctx, const std::string& address,
                                 const std::string& hostHeader, const std::string& path) override;
  base::Expected<sys::PortHolder> TCPPortHolder(uint16_t port) override;

 private:
  // Records the call and returns its scripted failure, if any.
  std::optional<base::Err> fileCall(std::string call);

  std::map<std::string, std::deque<Reply>> script_;
  pid_t lastChild_ = 100;
};

// A command that fails as most do.
inline const base::Err kExit1("exit status 1");

// A successful command with this output.
inline FakeHost::Reply says(std::string output) {
  return {.output = std::move(output)};
}

}  // namespace quelto::setup::testing

namespace quelto::setup {

// How test failures show a MainProcess: "pid 100 (active), children 101 102".
inline void PrintTo(const MainProcess& main, std::ostream* os) {
  *os << "pid " << main.pid << " (" << main.activeState << "), children";
  for (pid_t child : main.children)
    *os << " " << child;
}

}  // namespace quelto::setup
