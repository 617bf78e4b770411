/*
 * Checks the port lookup twice: against the live /proc with a socket this process opens itself,
 * and against small made-up proc trees passed as procRoot. The live test asks before and after
 * listen on the same socket, so that the call to listen is the only difference. The table test
 * writes rows and descriptor links for two fake processes and compares the whole answer, then ends
 * with a tree that has no tables.
 */
#include "internal/sys/listeners.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::sys {
namespace {

// A listening socket of this process on 127.0.0.1 is found, with this
// process as its holder.
TEST(TCPPortHolder, FindsThisProcessListening) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so bind lets the kernel pick a free one and getsockname reads it back;
  // a fixed port could already be taken.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  // Bound but not listening is nothing listening.
  auto bound = tcpPortHolder(port);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_FALSE(bound->listening);

  ASSERT_EQ(::listen(sock.get(), 1), 0);
  auto held = tcpPortHolder(port);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->listening);
  EXPECT_EQ(held->pid, ::getpid());
  auto comm = readFile("/proc/self/comm");
  ASSERT_TRUE(comm);
  EXPECT_EQ(held->comm, base::trimmed(*comm));
}

// The tables as the kernel writes them: only a LISTEN socket of the port
// counts, on IPv4 or IPv6, and its holder is the process with a descriptor
// on that inode.
TEST(TCPPortHolder, ReadsTheSocketTables) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Only the local address, state and inode vary. The remote address keeps its IPv4 width in tcp6
  // rows too, which does no harm because the reader splits on blanks and skips that column.
  auto line = [](const std::string& local, const std::string& state, const std::string& inode) {
    return "   0: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
  };
  // Ports are in hex: 0050 is 80, 0051 is 81 and 1F90 is 8080. In the third case process 321 holds
  // the inode on port 80 but that row is not in LISTEN, while the listening row is on 81, so port
  // and state must match in the same row. In the last case no process links to 5555, which gives
  // listening with pid 0.
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    bool wantListening;
    pid_t wantPid;
    std::string wantComm;
  } cases[] = {
      {"IPv4 LISTEN on 80", line("00000000:0050", "0A", "4711"), "", true, 321, "nginx"},
      {"IPv6 LISTEN on 80", line("0100007F:1F90", "0A", "999"),
       line("00000000000000000000000000000000:0050", "0A", "4711"), true, 321, "nginx"},
      {"established on 80, listening elsewhere",
       line("0100007F:0050", "01", "4711") + line("0100007F:0051", "0A", "4712"), "", false, 0,
       ""},
      {"a socket nobody holds", line("00000000:0050", "0A", "5555"), "", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup::testing::TempDir proc("quelto-proc");
    proc.write("net/tcp", header + c.tcp);
    proc.write("net/tcp6", header + c.tcp6);
    proc.write("1/comm", "init\n");
    ASSERT_TRUE(mkdirAll(proc.file("1/fd"), 0755));
    // Process 1 holds a different socket, so an answer naming it would show that inodes are not
    // compared. The link targets need not exist, as the links are read and not followed.
    ASSERT_EQ(::symlink("socket:[4712]", proc.file("1/fd/3").c_str()), 0);
    proc.write("321/comm", "nginx\n");
    ASSERT_TRUE(mkdirAll(proc.file("321/fd"), 0755));
    // A descriptor that is no socket has to be skipped without ending the search in this process.
    ASSERT_EQ(::symlink("/dev/null", proc.file("321/fd/0").c_str()), 0);
    ASSERT_EQ(::symlink("socket:[4711]", proc.file("321/fd/6").c_str()), 0);
    auto got = tcpPortHolder(80, proc.path());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->listening, c.wantListening);
    EXPECT_EQ(got->pid, c.wantPid);
    EXPECT_EQ(got->comm, c.wantComm);
  }
  // With neither table present the result is an error, not "nothing listening".
  setup::testing::TempDir empty("quelto-proc");
  EXPECT_FALSE(tcpPortHolder(80, empty.path()));
}

}  // namespace
}  // namespace quelto::sys
