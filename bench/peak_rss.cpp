// The peak resident set of one process alone, its children left out:
//   peak_rss COMMAND [ARG...]
// runs COMMAND, and when its process exits prints "peak_rss: VmHWM N kB,
// VmRSS N kB" of that process to standard error, and exits with its status.
//
// /usr/bin/time's "maximum resident set size" is the largest of the process
// and every child it waited for, so a run that starts a larger program (the
// docker client, say) reports that program's size. Here the command is traced
// (ptrace, its children not) and stopped as it exits, while its memory is
// still mapped, and its own high-water mark is read from /proc.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void printMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, hwm = "?", rss = "?";
  while (std::getline(status, line)) {
    auto field = [&line](const char* name) {
      std::string value = line.substr(std::strlen(name));
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    };
    if (line.starts_with("VmHWM:")) hwm = field("VmHWM:");
    if (line.starts_with("VmRSS:")) rss = field("VmRSS:");
  }
  std::fprintf(stderr, "peak_rss: VmHWM %s, VmRSS %s\n", hwm.c_str(), rss.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("peak_rss: fork");
    return 2;
  }
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    ::raise(SIGSTOP);  // the parent sets its options before the exec
    ::execvp(argv[1], argv + 1);
    std::perror("peak_rss: exec");
    _exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "peak_rss: the command did not start\n");
    return 2;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  bool execed = false, reported = false;
  for (;;) {
    if (::waitpid(pid, &status, 0) != pid) {
      std::perror("peak_rss: waitpid");
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) {
      execed = true;
    } else if (event == PTRACE_EVENT_EXIT && execed) {
      printMemory(pid);  // the command's own, not this program's copy before the exec
      reported = true;
    } else if (event == 0) {
      deliver = WSTOPSIG(status);  // a signal for the command: pass it on
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (execed && !reported) std::fprintf(stderr, "peak_rss: no exit stop seen\n");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
