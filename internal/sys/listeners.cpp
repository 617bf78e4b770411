/*
 * Finds a TCP listener in two passes over procfs: the socket tables turn a port into a set of
 * inodes, then a walk over the processes looks for a descriptor link that names one of them.
 * tcpPortHolder drives both passes; listeningInodes adds IPv4 and IPv6 rows to one shared set, and
 * holdsOne tests a single process against it. The tables have to come first, since an empty set
 * ends the search before any process is looked at. Rows and links that do not parse are passed
 * over, not reported.
 */
#include "internal/sys/listeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/procfs.h"

namespace quelto::sys {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { (void)::fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

constexpr std::string_view kListenState = "0A";

// The results are views into line, not copies, so they hold only until getline reuses that buffer
// for the next row. A run of blanks counts as one separator.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// The inodes of the LISTEN sockets of port in one table ("sl local_address
// rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."); false when
// the table cannot be opened.
bool listeningInodes(const std::string& table, uint16_t port, std::set<unsigned long>& inodes) {
  std::unique_ptr<FILE, FileCloser> f(::fopen(table.c_str(), "re"));
  if (!f) return false;
  // getline allocates this buffer and grows it when a row needs more, so it is freed once, after
  // the loop.
  char* line = nullptr;
  size_t cap = 0;
  bool header = true;
  while (::getline(&line, &cap, f.get()) > 0) {
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string_view> v = fields(line);
    // The size check must come first: v[3] and v[9] are read without another one.
    if (v.size() < 10 || v[3] != kListenState) continue;
    const size_t colon = v[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // "0100007F:0050" leaves "0050", which is 80 in base 16. The address before the colon is not
    // compared, so a listener on any address counts.
    const std::string_view hex = v[1].substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || value != port) continue;
    unsigned long inode = 0;
    auto [iend, iec] = std::from_chars(v[9].data(), v[9].data() + v[9].size(), inode);
    if (iec == std::errc() && iend == v[9].data() + v[9].size() && inode != 0) inodes.insert(inode);
  }
  ::free(line);
  return true;
}

bool numeric(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether one of the process's descriptors is one of the sockets.
bool holdsOne(int procFd, std::string_view pid, const std::set<unsigned long>& inodes) {
  const std::string fdDir = std::string(pid) + "/fd";
  Fd dirFd(::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return false;
  // The stream owns the descriptor once this succeeds; until then dirFd still closes it on the
  // early return.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd.get()));
  if (!dir) return false;
  const int fdOfDir = dirFd.release();  // closedir closes it
  while (const dirent* e = ::readdir(dir.get())) {
    if (!numeric(e->d_name)) continue;
    char target[64];
    // readlinkat writes no terminating NUL, so the length has to come from n.
    const ssize_t n = ::readlinkat(fdOfDir, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    // "socket:[4711]" has 13 characters: skipping 8 and keeping 13 - 9 = 4 leaves "4711".
    const std::string_view digits = link.substr(8, link.size() - 9);
    unsigned long inode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace

base::Expected<PortHolder> tcpPortHolder(uint16_t port, const std::string& procRoot) {
  std::set<unsigned long> inodes;
  const bool v4 = listeningInodes(procRoot + "/net/tcp", port, inodes);
  const bool v6 = listeningInodes(procRoot + "/net/tcp6", port, inodes);
  // One readable table is enough to go on, as where the kernel has no IPv6.
  if (!v4 && !v6) return base::fail(base::Err::fromErrno("open " + procRoot + "/net/tcp", errno));
  PortHolder holder;
  if (inodes.empty()) return holder;
  holder.listening = true;

  // A process table that cannot be read leaves the holder unnamed.
  (void)forEachProcess(procRoot, [&](int procFd, std::string_view pid) {
    // Returning true moves on to the next process; false below ends the walk at the first holder.
    if (!holdsOne(procFd, pid, inodes)) return true;
    int value = 0;
    (void)std::from_chars(pid.data(), pid.data() + pid.size(), value);
    holder.pid = static_cast<pid_t>(value);
    holder.comm = std::string(base::trimSpace(readProcEntry(procFd, pid, "comm", 64)));
    return false;
  });
  return holder;
}

}  // namespace quelto::sys
