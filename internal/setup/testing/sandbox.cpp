/*
 * Sets up and clears away what tests need around the code they run: temporary directories,
 * environment variables, a lock shared between processes, and the files that steer the shims.
 * ShimState joins a TempDir with a ScopedEnv, and its writing helpers go through mustWrite, which
 * reports a failed write as a test failure and does not throw. The last two functions look through
 * /proc for what is left of a process group.
 */
#include "internal/setup/testing/sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {

namespace {

void mustWrite(const std::string& path, std::string_view content, mode_t mode,
               bool append = false) {
  auto st = sys::mkdirAll(sys::dirName(path), 0755);
  if (st) {
    if (append) {
      // Opening for append creates a missing file; mode plays no part on this path.
      std::ofstream out(path, std::ios::app | std::ios::binary);
      out << content;
      if (!out) st = base::fail(base::Err("append " + path));
    } else {
      st = sys::writeFileSync(path, content, mode);
      // Sets the exact mode whatever the process's umask is.
      if (st) st = sys::chmodPath(path, mode);
    }
  }
  if (!st) ADD_FAILURE() << "test setup: " << st.error().message();
}

// Makes one flat file name of a reference: "repo/app:1.2" becomes "repo_app_1.2", with no slash
// left to name a subdirectory.
std::string imageKey(std::string ref) {
  for (char& c : ref)
    if (c == '/' || c == ':' || c == '@') c = '_';
  return ref;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so it needs this writable copy, which afterwards holds
  // the real path. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                        std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return base::joinPath({path_, name});
}

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string path = file(name);
  mustWrite(path, content, mode);
  return path;
}

std::string readOrEmpty(const std::string& path) {
  auto content = sys::readFile(path);
  return content ? *content : "";
}

std::string envValue(const std::string& content, const std::string& key) {
  // With the "=" in the prefix, a search for HOST does not match a HOSTNAME line.
  const std::string prefix = key + "=";
  for (std::string_view line : base::split(content, "\n"))
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  return "";
}

ApacheTestLock::ApacheTestLock()
    : fd_(::open("/run/lock/quelto-tests-apache.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (!fd_) throw std::runtime_error("open /run/lock/quelto-tests-apache.lock");
  // Blocks until the present holder lets go; a signal during the wait only leads to another try.
  while (::flock(fd_.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("flock /run/lock/quelto-tests-apache.lock");
}

sys::Pipe makePipe() {
  auto pipe = sys::openPipe();
  if (!pipe) throw std::runtime_error(pipe.error().message());
  return std::move(*pipe);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the variable changes, because getenv's pointer need not stay valid after that.
  // An empty optional records that the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// env_ is built from dir_.path(), so dir_ has to stay declared first. Destruction runs the other
// way round: the variable is restored before the directory goes.
ShimState::ShimState() : dir_("quelto-shims"), env_("QUELTO_SHIM_STATE", dir_.path()) {}

ShimState::~ShimState() = default;

std::vector<std::string> ShimState::calls() const {
  std::vector<std::string> out;
  auto text = sys::readFile(dir_.file("calls.log"));
  // No log file yet means no calls, not an error.
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

void ShimState::addUnit(const std::string& name, std::string_view content) const {
  mustWrite(dir_.file("units/" + name + ".service"), content, 0644);
}

void ShimState::addContainer(const std::string& name, bool running) const {
  mustWrite(dir_.file("containers/" + name), running ? "true\n" : "false\n", 0644);
}

void ShimState::addImage(const std::string& ref) const {
  mustWrite(dir_.file("images/" + imageKey(ref)), ref + "\n", 0644);
}

void ShimState::setJournal(const std::string& unit, std::string_view text) const {
  mustWrite(dir_.file("journal/" + unit), text, 0644);
}

void ShimState::addRule(const std::string& program, const std::string& pattern, int status,
                        std::string_view output) const {
  // The shims print the output with printf %b: escape backslashes and
  // newlines so the text comes out as given.
  std::string escaped = base::replaceAll(output, "\\", "\\\\");
  // Backslashes have to be doubled before this, or the ones added here would be doubled too. A
  // line break in output is stored as backslash and n, so a rule stays on one line and its tabs
  // only separate fields.
  escaped = base::replaceAll(escaped, "\n", "\\n");
  escaped = base::replaceAll(escaped, "\t", "\\t");
  // Appending keeps the rules in the order of the calls.
  mustWrite(dir_.file("rules/" + program), fmt::format("{}\t{}\t{}\n", pattern, status, escaped),
            0644, /*append=*/true);
}

void ShimState::touch(const std::string& name) const {
  mustWrite(dir_.file(name), "", 0644);
}

bool ShimState::exists(const std::string& name) const {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return sys::lstatPath(dir_.file(name)).has_value();
}

std::vector<pid_t> livingProcessesInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int64_t pid = 0;
    // Skips entries of /proc that are not processes, such as "self" or "meminfo".
    if (!base::parseInt64(name, pid)) continue;
    auto stat = sys::readFile("/proc/" + name + "/stat");
    if (!stat) continue;  // gone meanwhile
    // "PID (COMM) STATE PPID PGRP ...": COMM may hold blanks and parentheses.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // Reading starts after the last parenthesis: "42 (a) b) S 1 40" gives state S, parent 1 and
    // group 40.
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    int64_t pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

std::vector<pid_t> awaitGroupGone(pid_t pgid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto living = livingProcessesInGroup(pgid);
    // The group is examined before the clock, so even a limit of zero gets one real look.
    if (living.empty() || std::chrono::steady_clock::now() >= until) return living;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quelto::setup::testing
