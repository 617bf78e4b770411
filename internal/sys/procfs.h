// The processes of /proc, read the one way the tool reads them: every entry
// relative to one descriptor of the directory, never following a link, never
// blocking, and with a bound on what is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"

namespace quelto::sys {

// Calls fn with a descriptor of procRoot and the name of each process entry
// (the numeric ones) until fn returns false. An error when procRoot cannot be
// opened or listed.
base::Status forEachProcess(const std::string& procRoot,
                            const std::function<bool(int procFd, std::string_view pid)>& fn);

// The first limit bytes of PID/NAME below procFd; empty when it cannot be
// opened or read (a process that has ended meanwhile).
std::string readProcEntry(int procFd, std::string_view pid, std::string_view name, size_t limit);

// The processes whose parent is pid now, from each PID/stat, in ascending
// order. procRoot is /proc but for tests.
base::Expected<std::vector<pid_t>> childProcesses(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace quelto::sys
