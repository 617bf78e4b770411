#include "internal/sys/http.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/sandbox.h"

namespace quelto::sys {
namespace {

using namespace std::chrono_literals;
using setup::testing::ScopedEnv;
using setup::testing::TestHTTPServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HTTPGet, ReturnsAnyStatusWithoutError) {
  TestHTTPServer server;
  server.on("/ok", 200, "fine");
  server.on("/busy", 503, "try later");
  server.on("/broken", 500, "");
  for (auto [path, status] :
       {std::pair{"/ok", 200}, {"/busy", 503}, {"/broken", 500}, {"/none", 404}}) {
    SCOPED_TRACE(path);
    auto got = httpGet(Context::background(), server.url(path));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, status);
  }
}

TEST(HTTPGet, FollowsRedirects) {
  TestHTTPServer server;
  server.on("/old", 302, "", {"Location: /new"});
  server.on("/new", 200, "here");
  auto got = httpGet(Context::background(), server.url("/old"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/old", "/new"}));
}

TEST(HTTPGet, StopsReadingALargeBodyWithoutError) {
  TestHTTPServer server;
  server.on("/big", 200, std::string(4 << 20, 'x'));
  auto got = httpGet(Context::background(), server.url("/big"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 200);
}

TEST(HTTPGet, TransportErrorsAreErrors) {
  const int closed = setup::testing::closedLocalPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/", closed);
  auto got = httpGet(Context::background(), url);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + url + "\": "));
}

TEST(HTTPGet, SpeaksOnlyHTTPAndHTTPS) {
  TestHTTPServer server;
  server.on("/to-file", 302, "", {"Location: file:///etc/passwd"});
  for (const std::string& url : {std::string("file:///etc/passwd"), server.url("/to-file")}) {
    SCOPED_TRACE(url);
    auto got = httpGet(Context::background(), url);
    EXPECT_FALSE(got);
  }
}

TEST(HTTPGet, ProxiesFromTheEnvironmentButNeverForLoopback) {
  // A stand-in proxy: it sees requests in absolute form and answers them.
  TestHTTPServer proxy;
  proxy.on("http://quelto-remote.invalid/page", 202);
  TestHTTPServer local;
  local.on("/", 200);
  ScopedEnv httpProxy("http_proxy", proxy.url(""));
  ScopedEnv upper("NO_PROXY", std::nullopt);
  struct Case {
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"http://quelto-remote.invalid/page", 202},
      {local.url("/"), 200},
      {fmt::format("http://localhost:{}/", local.port()), 200},
  };
  for (const char* noProxy : {"", "example.org"}) {
    ScopedEnv lower("no_proxy", noProxy);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(noProxy) + " " + c.url);
      auto got = httpGet(Context::background(), c.url);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.status);
    }
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HTTPGet, CancelAndDeadlineEndTheRequest) {
  TestHTTPServer server;
  server.hang("/hang");

  // Cancelled once the server holds the request, which it never answers.
  auto [cancelCtx, cancel] = withCancel(Context::background());
  std::thread canceller([&server, cancel = cancel] {
    const auto until = Clock::now() + 30s;
    while (server.requests().empty() && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto canceled = httpGet(cancelCtx, server.url("/hang"));
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().isCanceled()) << canceled.error().message();

  auto [deadlineCtx, release] = withTimeout(Context::background(), 300ms);
  auto late = httpGet(deadlineCtx, server.url("/hang"));
  release();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().isDeadlineExceeded()) << late.error().message();
}

TEST(HTTPGet, OwnTimeoutIsAPlainError) {
  TestHTTPServer server;
  server.hang("/hang");
  HTTPGetOptions options;
  options.timeout = 300ms;
  auto got = httpGet(Context::background(), server.url("/hang"), options);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().isCanceled());
  EXPECT_FALSE(got.error().isDeadlineExceeded());
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace quelto::sys
