// The system calls of one read of a quelto.env, from strace: open the name
// without following a link and without blocking, fstat the descriptor, one
// read sized from it, close. The read runs in a child of this test binary,
// between two marker calls; memory management calls are left out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/env_reader.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"

namespace quelto::config {
namespace {

using setup::testing::environWith;
using setup::testing::runProgram;
using setup::testing::TempDir;

constexpr char kChildVar[] = "QUELTO_ENVFILE_SYSCALLS_CHILD";
constexpr char kBegin[] = "/quelto-envfile-syscalls-begin";
constexpr char kEnd[] = "/quelto-envfile-syscalls-end";

TEST(EnvFileSyscallsChild, ReadsOnce) {
  const char* path = std::getenv(kChildVar);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the system call test";
  ASSERT_TRUE(ParseEnvFile(path).has_value());  // warm: the calls below are the reader's alone
  (void)::access(kBegin, F_OK);
  auto env = ParseEnvFile(path);
  (void)::access(kEnd, F_OK);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  ASSERT_EQ(env->size(), 3u);
}

TEST(ParseEnvFile, OpensStatsReadsOnceAndCloses) {
  if (::access("/usr/bin/strace", X_OK) != 0) QUELTO_SKIP() << "strace is not installed";
  TempDir root("quelto-envfile-syscalls");
  const std::string content = "# settings\nQUELTO_LOG_LEVEL=info\nA=1\nB=\"two words\"\n";
  // A directory anyone may write, where a link must never be followed and
  // a hard-linked file never read: the same four calls.
  const std::string path = root.write("etc/quelto.env", content, 0640);
  ASSERT_EQ(::chmod(root.file("etc").c_str(), 01777), 0);

  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      (inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "") +
      "detect_leaks=0";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string log = root.file("strace.log");
  auto o = runProgram("/usr/bin/strace",
                      {"-qq", "-o", log, self, "--gtest_filter=EnvFileSyscallsChild.ReadsOnce"},
                      // LeakSanitizer cannot run under ptrace; the rest of
                      // a sanitized build can.
                      environWith({{kChildVar, path}, {"ASAN_OPTIONS", asanOptions}}));
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  std::ifstream in(log);
  std::string line;
  std::vector<std::string> calls, lines;
  bool inside = false;
  const std::regex call(R"(^(\w+)\()");
  while (std::getline(in, line)) {
    if (line.find(kBegin) != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find(kEnd) != std::string::npos) break;
    std::smatch m;
    if (!inside || !std::regex_search(line, m, call)) continue;
    const std::string name = m[1];
    if (name == "brk" || name == "mmap" || name == "munmap" || name == "mremap" ||
        name == "madvise")
      continue;
    calls.push_back(name == "newfstatat" ? "fstat" : name);
    lines.push_back(line);
  }
  std::ostringstream trace;
  for (const std::string& l : lines)
    trace << l << "\n";
  ASSERT_EQ(calls, (std::vector<std::string>{"openat", "fstat", "read", "close"})) << trace.str();
  EXPECT_NE(lines[0].find("O_NOFOLLOW"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("O_NONBLOCK"), std::string::npos) << lines[0];
  // Sized from the fstat: one byte more than the file, so that the read ends
  // short at the end of the file.
  EXPECT_NE(lines[2].find(", " + std::to_string(content.size() + 1) +
                          ") = " + std::to_string(content.size())),
            std::string::npos)
      << lines[2];
}

}  // namespace
}  // namespace quelto::config
