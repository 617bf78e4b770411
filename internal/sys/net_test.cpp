#include "internal/sys/net.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/http_server.h"

namespace quelto::sys {
namespace {

using namespace std::chrono_literals;

TEST(DialTCP, ConnectsToAListener) {
  setup::testing::TestHTTPServer server;
  auto st = dialTCP("tcp", fmt::format("127.0.0.1:{}", server.port()), 2s);
  EXPECT_TRUE(st) << st.error().message();
  auto st4 = dialTCP("tcp4", fmt::format("localhost:{}", server.port()), 2s);
  EXPECT_TRUE(st4) << st4.error().message();
}

TEST(DialTCP, ErrorsNameTheAddress) {
  const int closed = setup::testing::closedLocalPort();
  struct Case {
    std::string network;
    std::string address;
    std::string err;
  };
  const Case cases[] = {
      {"tcp", fmt::format("127.0.0.1:{}", closed),
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closed)},
      {"tcp", "localhost", "dial tcp localhost: address localhost: missing port in address"},
      {"tcp", "::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
      {"tcp", "127.0.0.1:", "dial tcp 127.0.0.1:: missing port"},
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto st = dialTCP(c.network, c.address, 2s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
  auto refused = dialTCP("tcp", fmt::format("127.0.0.1:{}", closed), 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().findErrno(), ECONNREFUSED);
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:443", "::1", "443"},
      {":80", "", "80"},
      {"localhost:http", "localhost", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = splitHostPort(c.address);
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(splitHostPort("[::1]").error().message(), "address [::1]: missing port in address");
  EXPECT_EQ(splitHostPort("[::1:80").error().message(), "address [::1:80: missing ']' in address");
}

}  // namespace
}  // namespace quelto::sys
