#include "internal/sys/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/text.h"
#include "internal/sys/fd.h"

namespace quelto::sys {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

bool numeric(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// A /proc/PID/stat line is a few hundred bytes; the parent's PID is early in it.
constexpr size_t kStatReadLimit = 1024;

// The parent's PID in a /proc/PID/stat line: the fourth field, counted after
// the command name, which is in parentheses and may hold anything, ")" too.
std::optional<int64_t> statParent(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") STATE PPID ..."
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest = rest.substr(3);
  rest = rest.substr(0, rest.find(' '));
  int64_t ppid = 0;
  if (!base::parseInt64(rest, ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

base::Status forEachProcess(const std::string& procRoot,
                            const std::function<bool(int procFd, std::string_view pid)>& fn) {
  Fd procFd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!procFd) return base::fail(base::Err::fromErrno("open " + procRoot, errno));
  // The listing reads its own descriptor, so procFd stays at hand for fn.
  Fd listFd(::fcntl(procFd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listFd) return base::fail(base::Err::fromErrno("dup " + procRoot, errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd.get()));
  if (!dir) return base::fail(base::Err::fromErrno("read " + procRoot, errno));
  (void)listFd.release();  // closedir closes it
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view pid = e->d_name;
    if (numeric(pid) && !fn(procFd.get(), pid)) break;
  }
  return {};
}

std::string readProcEntry(int procFd, std::string_view pid, std::string_view name, size_t limit) {
  const std::string path = std::string(pid) + "/" + std::string(name);
  Fd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return "";
  std::string buf(limit, '\0');
  ssize_t n = -1;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Expected<std::vector<pid_t>> childProcesses(pid_t pid, const std::string& procRoot) {
  std::vector<pid_t> children;
  const auto ofPid = [&](int procFd, std::string_view name) {
    auto parent = statParent(readProcEntry(procFd, name, "stat", kStatReadLimit));
    int64_t child = 0;
    if (parent && *parent == pid && base::parseInt64(name, child))
      children.push_back(static_cast<pid_t>(child));
    return true;
  };
  QUELTO_TRY(forEachProcess(procRoot, ofPid));
  std::sort(children.begin(), children.end());
  return children;
}

}  // namespace quelto::sys
