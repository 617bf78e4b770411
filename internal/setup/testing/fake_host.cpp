/*
 * Answers host operations from tables, hooks and queues that a test fills in, touching the real
 * disk only when writeThrough is set. Each operation first appends one line of text to calls,
 * before it looks at a cancelled context or a scripted error, so failed calls are on record too
 * and the order of lines is the order of calls. File operations share fileCall(), which uses that
 * same line as the key for errors.
 */
#include "internal/setup/testing/fake_host.h"

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {

// Repeated calls for one command queue their replies in the order given.
void FakeHost::onRun(const std::string& command, Reply reply) {
  script_[command].push_back(std::move(reply));
}

std::vector<std::string> FakeHost::commands() const {
  std::vector<std::string> out;
  // Entries such as "dial ..." are left out, and "run systemctl stop x" comes back as "systemctl
  // stop x".
  for (const std::string& call : calls)
    if (call.starts_with("run ")) out.push_back(call.substr(4));
  return out;
}

base::Status FakeHost::CanExecute(const std::string& user, const std::string& path) {
  calls.push_back("canexecute " + user + " " + path);
  return canExecuteResult;
}

base::Status FakeHost::Chown(const std::string& path, const std::string& user,
                             const std::string& group) {
  calls.push_back("chown " + path + " " + user + " " + group);
  if (chownHook) return chownHook(path, user, group);
  return {};
}

bool FakeHost::ContainerExists(const std::string& name) {
  calls.push_back("containerexists " + name);
  return containers.contains(name);
}

base::Status FakeHost::Dial(const std::string& network, const std::string& address,
                            std::chrono::milliseconds timeout) {
  calls.push_back("dial " + network + " " + address + " " + std::to_string(timeout.count()) + "ms");
  // Only the address selects the reply; network and timeout show up just in the recorded line.
  auto it = dialReplies.find(address);
  if (it != dialReplies.end()) return it->second;
  // The errno lets a caller tell a refused connection from other failures.
  return base::fail(base::Err::withErrno(
      "dial " + network + " " + address + ": connect: connection refused", ECONNREFUSED));
}

base::Expected<int> FakeHost::HTTPGet(const sys::Context&, const std::string& url) {
  calls.push_back("httpget " + url);
  auto it = httpReplies.find(url);
  if (it != httpReplies.end()) return it->second;
  return base::fail(base::Err("Get \"" + url + "\": connection refused"));
}

base::Expected<std::string> FakeHost::LookPath(const std::string& program) {
  calls.push_back("lookpath " + program);
  auto it = programs.find(program);
  if (it != programs.end()) return it->second;
  return base::fail(base::Err("exec: \"" + program + "\": executable file not found in $PATH"));
}

CommandResult FakeHost::Run(const sys::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) {
  // Program and arguments joined by single spaces form the key, which must equal the string given
  // to onRun(). The arguments {"a b"} and {"a", "b"} give the same key.
  std::string command = program;
  for (const std::string& a : args)
    command += " " + a;
  calls.push_back("run " + command);
  // A cancelled run uses up no reply and triggers no effect.
  if (auto err = ctx.err()) return {"", *err};
  Reply reply = defaultReply;
  auto it = script_.find(command);
  if (it != script_.end() && !it->second.empty()) {
    reply = it->second.front();
    // The last reply stays in the queue: after onRun() with A and then B, the runs get A, B, B and
    // so on.
    if (it->second.size() > 1) it->second.pop_front();
  }
  // Runs once the queue has moved on. reply is a copy, so the effect may script further replies
  // for the same command.
  if (reply.effect) reply.effect();
  return {reply.output, reply.err};
}

bool FakeHost::UnitExists(const std::string& unit) {
  calls.push_back("unitexists " + unit);
  return units.contains(unit);
}

base::Expected<MainProcess> FakeHost::UnitMainProcess(const sys::Context& ctx,
                                                      const std::string& unit) {
  calls.push_back("mainprocess " + unit);
  if (auto err = ctx.err()) return base::fail(*err);
  if (mainProcessHook) return mainProcessHook(unit);
  // The main pid stays 100 while the child's number grows with each call, so two answers in a row
  // never list the same child.
  return MainProcess{.pid = 100, .activeState = "active", .children = {++lastChild_}};
}

bool FakeHost::UserExists(const std::string& user) {
  calls.push_back("userexists " + user);
  return users.contains(user);
}

bool FakeHost::UserInGroup(const std::string& user, const std::string& group) {
  calls.push_back("useringroup " + user + " " + group);
  return memberships.contains({user, group});
}

std::optional<base::Err> FakeHost::fileCall(std::string call) {
  calls.push_back(call);
  // The whole line has to match, including the mode for mkdir. The entry is not used up, so the
  // error repeats on each such call.
  auto it = fileErrors.find(call);
  if (it == fileErrors.end()) return std::nullopt;
  return it->second;
}

base::Expected<std::string> FakeHost::ReadFile(const std::string& path, size_t limit) {
  if (auto err = fileCall("readfile " + path)) return base::fail(*err);
  auto it = files.find(path);
  if (it == files.end()) return base::fail(base::Err::fromErrno("open " + path, ENOENT));
  // Content of exactly limit bytes still passes.
  if (it->second.size() > limit)
    return base::fail(base::errorf("read {}: larger than {} bytes", path, limit));
  return it->second;
}

base::Status FakeHost::RemoveFile(const std::string& path) {
  if (auto err = fileCall("removefile " + path)) return base::fail(*err);
  // Removing a path that is not in files succeeds as well.
  files.erase(path);
  return {};
}

base::Status FakeHost::MakeDirectory(const std::string& path, mode_t mode) {
  // The mode is written as at least four octal digits, so an error for mode 0755 on /a is keyed
  // "mkdir /a 0755".
  if (auto err = fileCall(fmt::format("mkdir {} {:04o}", path, mode))) return base::fail(*err);
  return {};
}

base::Status FakeHost::RemoveDirectory(const std::string& path) {
  if (auto err = fileCall("rmdir " + path)) return base::fail(*err);
  return {};
}

base::Expected<std::vector<std::string>> FakeHost::ResolveHost(const std::string& name) {
  calls.push_back("resolve " + name);
  if (auto it = resolveErrors.find(name); it != resolveErrors.end()) return base::fail(it->second);
  auto it = addresses.find(name);
  // An unknown name gives an empty list, not an error; failures have to be set in resolveErrors.
  if (it == addresses.end()) return std::vector<std::string>{};
  return it->second;
}

sys::PlainHTTPAnswer FakeHost::FetchHTTP(const sys::Context& ctx, const std::string& address,
                                         const std::string& hostHeader, const std::string& path) {
  calls.push_back("fetch " + address + " " + hostHeader + " " + path);
  sys::PlainHTTPAnswer refused;
  if (auto err = ctx.err()) {
    refused.err = *err;
    return refused;
  }
  // A hook answers every fetch whose context is live; the refusal below applies only without one.
  if (fetchHook) return fetchHook(address, hostHeader, path);
  refused.err = base::Err("GET http://" + address + path + ": connect: Connection refused");
  return refused;
}

base::Expected<sys::PortHolder> FakeHost::TCPPortHolder(uint16_t port) {
  calls.push_back("portholder " + std::to_string(port));
  if (portHolderErr) return base::fail(*portHolderErr);
  return portHolder;
}

base::Status FakeHost::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto err = fileCall("writefile " + path)) return base::fail(*err);
  // Writes are kept apart from files, so ReadFile() does not return them. They are stored before
  // the disk is touched and remain on record even if writing through fails.
  written[path] = std::string(data);
  writtenModes[path] = mode;
  if (writeThrough) {
    QUELTO_TRY(sys::mkdirAll(sys::dirName(path), 0755));
    return sys::writeFileSync(path, data, mode);
  }
  return {};
}

}  // namespace quelto::setup::testing
