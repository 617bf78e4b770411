/*
 * Checks dialing, address splitting, name resolution and a one-shot HTTP GET, mostly against
 * loopback sockets and down to the wording of the errors. The HTTP cases need exact control of the
 * bytes sent back, so RawServer accepts one connection on its own thread, collects the request up
 * to the blank line, calls an optional hook, then replies, closes or stays silent. The hook lets a
 * test cancel a context while the client waits for its answer.
 */
#include "internal/sys/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/http_server.h"
#include "internal/sys/fd.h"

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
  // The port stays text: "http" comes back as it is, with no lookup of its number.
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

TEST(ResolveHost, NumericAndLocalNames) {
  // getaddrinfo parses a numeric address without asking DNS, so these two calls need no network.
  auto v4 = resolveHost("192.0.2.1");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_THAT(*v4, ::testing::ElementsAre("192.0.2.1"));
  auto v6 = resolveHost("2001:db8::7");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_THAT(*v6, ::testing::ElementsAre("2001:db8::7"));
  auto local = resolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  // localhost may resolve to ::1 as well, depending on the machine, so an exact list would not
  // hold everywhere.
  EXPECT_THAT(*local, ::testing::Contains("127.0.0.1"));
  // Each address once, whatever socket types the resolver lists.
  for (const std::string& a : *local)
    EXPECT_EQ(std::ranges::count(*local, a), 1) << a;
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(joinHostPort("203.0.113.7", "80"), "203.0.113.7:80");
  EXPECT_EQ(joinHostPort("2001:db8::7", "80"), "[2001:db8::7]:80");
}

// A server on 127.0.0.1 that reads one request, keeps it, and answers with
// exactly the given bytes (then closes), or with nothing at all.
class RawServer {
 public:
  // The zeroed addr asks for port 0, so bind picks a free port and getsockname reads it back. The
  // socket listens before the thread starts; a client that connects ahead of accept4 waits in the
  // kernel's queue.
  RawServer(std::string reply, std::function<void()> onRequest = {})
      : reply_(std::move(reply)), onRequest_(std::move(onRequest)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes an accept4 that no client ever reached, which would otherwise block the join. A
  // connection already accepted is not affected: a silent serve() ends when its client closes. The
  // listener's descriptor is closed only after the join, with the members.
  ~RawServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server thread fills this, so read it after the client has seen the reply or the close;
  // both come after the last append.
  const std::string& request() const { return request_; }
  // Reply with nothing and hold the connection until the object goes.
  static constexpr const char* kSilent = "\x01silent";

 private:
  void serve() {
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    char buf[4096];
    // The blank line may be split between two reads, so the search covers everything collected so
    // far.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client.get(), buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    if (onRequest_) onRequest_();
    if (reply_ == kSilent) {
      // Held until the client goes.
      while (::read(client.get(), buf, sizeof buf) > 0) {
      }
      return;
    }
    // send may take only part of the bytes, so the remainder is offered again. MSG_NOSIGNAL makes
    // a client that closed early an error return instead of a SIGPIPE that ends the test process.
    // An empty reply skips the loop and the client sees just the close.
    std::string_view rest = reply_;
    while (!rest.empty()) {
      const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string reply_;
  std::function<void()> onRequest_;
  Fd listener_;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(PlainHTTPGet, AnswersAsTheyCome) {
  // Longer than the default maxBody of 4096: the case built from it expects the first 4096 bytes
  // and no error.
  const std::string big(8000, 'x');
  struct Case {
    const char* name;
    std::string reply;
    int wantStatus;
    std::string wantBody;
    std::string wantErr;  // empty: none
  } cases[] = {
      {"a whole answer", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntoken\n", 200, "token\n", ""},
      {"a body longer than its length", "HTTP/1.1 200 OK\r\ncontent-length:  2\r\n\r\ntoken", 200,
       "to", ""},
      {"no length, to the end", "HTTP/1.0 404 Not Found\r\nServer: other\r\n\r\nnope", 404,
       "nope", ""},
      {"a body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, 200, big.substr(0, 4096), ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.6\r\n\r\n", 0, "", "malformed HTTP answer"},
      {"closed without an answer", "", 0, "",
       "the server closed the connection without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    PlainHTTPAnswer a =
        plainHTTPGet(Context::background(),
                     {.address = server.address(), .host = "q.example.org", .path = "/p/t-1"});
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.body, c.wantBody);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(a.err) << a.err->message();
    } else {
      ASSERT_TRUE(a.err);
      EXPECT_EQ(a.err->message(), "GET http://" + server.address() + "/p/t-1: " + c.wantErr);
    }
    EXPECT_THAT(server.request(), ::testing::StartsWith("GET /p/t-1 HTTP/1.0\r\nHost: q.example.org\r\n"));
  }
}

TEST(PlainHTTPGet, FailuresToConnectOrToAnswer) {
  const int closed = setup::testing::closedLocalPort();
  PlainHTTPAnswer refused = plainHTTPGet(
      Context::background(),
      {.address = "127.0.0.1:" + std::to_string(closed), .host = "q.example.org", .path = "/"});
  EXPECT_FALSE(refused.connected);
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err->message(), ::testing::HasSubstr("connect: Connection refused"));

  // A server that never answers: the request ends with the run's context.
  auto [ctx, cancel] = withCancel(Context::background());
  // The hook cancels from the server thread once the whole request is in, which fixes the order:
  // connected, sent, then canceled. The wait thus ends well before the default timeout of 5
  // seconds.
  RawServer silent(RawServer::kSilent, [c = cancel] { c(); });
  PlainHTTPAnswer ended =
      plainHTTPGet(ctx, {.address = silent.address(), .host = "q.example.org", .path = "/"});
  EXPECT_TRUE(ended.connected);
  ASSERT_TRUE(ended.err);
  EXPECT_TRUE(ended.err->isCanceled()) << ended.err->message();

  // Nor may a header or path end the request line early.
  for (const char* host : {"q.example.org\r\nX-Evil: 1", ""}) {
    // The silent server has used up its one accept, but its socket still listens and the kernel
    // would complete a new connection. A false connected therefore shows that the host is checked
    // before connecting.
    PlainHTTPAnswer bad =
        plainHTTPGet(Context::background(), {.address = silent.address(), .host = host, .path = "/"});
    EXPECT_FALSE(bad.connected);
    ASSERT_TRUE(bad.err);
    EXPECT_THAT(bad.err->message(), ::testing::HasSubstr("invalid host or path"));
  }
}

}  // namespace
}  // namespace quelto::sys
