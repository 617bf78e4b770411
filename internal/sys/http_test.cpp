/*
 * Exercises httpGet over real loopback connections, then the loading of libcurl and what the built
 * tool links. The plain HTTP tests script their answers on a TestHTTPServer, while HTTPSTest
 * creates its own CA and runs an openssl server with a certificate signed by it. Proxy behaviour
 * is steered through environment variables, which ScopedEnv sets before a request because they are
 * consulted during each httpGet call. Where a status alone would not prove the route taken, the
 * tests also compare the requests that the server or proxy recorded.
 */
#include "internal/sys/http.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/background.h"
#include "internal/setup/testing/http_server.h"
#include "internal/setup/testing/recording_proxy.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace quelto::sys {
namespace {

using namespace std::chrono_literals;
using setup::testing::BackgroundProcess;
using setup::testing::RecordingProxy;
using setup::testing::ScopedEnv;
using setup::testing::TempDir;
using setup::testing::TestHTTPServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HTTPGet, ReturnsAnyStatusWithoutError) {
  TestHTTPServer server;
  server.on("/ok", 200, "fine");
  server.on("/busy", 503, "try later");
  server.on("/broken", 500, "");
  // No route is set up for /none, which gives the 404. httpGet does not ask libcurl to fail on
  // error statuses, so 4xx and 5xx come back as plain values.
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
  // The recorded paths show that both hops were requested in order, so the 200 belongs to the
  // redirect's target.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/old", "/new"}));
}

TEST(HTTPGet, StopsReadingALargeBodyWithoutError) {
  TestHTTPServer server;
  // 4 MiB against the default maxBody of 65536 bytes: onBody accepts only what still fits, libcurl
  // reports a write error, and httpGet turns that into success because limitReached is set.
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
  // Only the prefix is compared, since the reason after it is libcurl's own wording.
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + url + "\": "));
}

TEST(HTTPGet, SpeaksOnlyHTTPAndHTTPS) {
  TestHTTPServer server;
  server.on("/to-file", 302, "", {"Location: file:///etc/passwd"});
  // The first URL is refused by the protocol list for the initial request; the second starts as
  // http and is refused by the separate list for redirects.
  for (const std::string& url : {std::string("file:///etc/passwd"), server.url("/to-file")}) {
    SCOPED_TRACE(url);
    auto got = httpGet(Context::background(), url);
    EXPECT_FALSE(got);
  }
}

TEST(HTTPGet, ProxiesFromTheEnvironmentButNeverForLoopback) {
  // A stand-in proxy: it sees requests in absolute form and answers them.
  TestHTTPServer proxy;
  // A client sends a proxy the full URL, so that is the route's key. The .invalid host does not
  // resolve, and 202 differs from the local server's 200, so the status tells who answered.
  proxy.on("http://quelto-remote.invalid/page", 202);
  TestHTTPServer local;
  local.on("/", 200);
  ScopedEnv httpProxy("http_proxy", proxy.url(""));
  // noProxyHosts falls back to NO_PROXY when no_proxy is empty, so a value inherited from the
  // caller's environment would change the first round below.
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
  // One remote URL in each of two rounds makes 2; the four loopback requests must not show up
  // here.
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HTTPGet, CancelAndDeadlineEndTheRequest) {
  TestHTTPServer server;
  server.hang("/hang");

  // Cancelled once the server holds the request, which it never answers.
  auto [cancelCtx, cancel] = withCancel(Context::background());
  // Waiting for the server to see the request makes the cancel hit a running transfer rather than
  // httpGet's opening check of the context. The 30 s bound lets the thread finish, and join()
  // return, even if no request arrives.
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

  // 300 ms is below the default request timeout of 8000 ms, so the context's deadline sets
  // libcurl's limit. Whichever clock fires first, the error must then count as deadline exceeded.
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
  // The background context has no deadline, so the time-out is the request's own and libcurl's
  // text is passed on without a context error as its cause.
  options.timeout = 300ms;
  auto got = httpGet(Context::background(), server.url("/hang"), options);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().isCanceled());
  EXPECT_FALSE(got.error().isDeadlineExceeded());
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
}

// An HTTPS server on 127.0.0.1 (openssl s_server -www) whose certificate
// comes from a CA of its own, and two CA directories holding that CA: one
// with the subject-hash link update-ca-certificates would make, one without.
class HTTPSTest : public ::testing::Test {
 protected:
  // The order matters: the CA signs the leaf, the finished CA file is copied into both
  // directories, and the server starts last because it needs the leaf and its key.
  void SetUp() override {
    if (!lookPath("openssl")) QUELTO_SKIP() << "openssl is not installed";
    const std::string key = dir_.file("leaf.key");
    const std::string csr = dir_.file("leaf.csr");
    const std::string leaf = dir_.file("leaf.pem");
    const std::string caKey = dir_.file("ca.key");
    // The host check compares the URL's host with these names: the address serves the direct
    // tests, the DNS name the one that goes through the proxy.
    const std::string ext =
        dir_.write("leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:quelto-proxied.test\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      // The options go in after the first element because openssl expects its subcommand first:
      // "req -x509 ..." becomes "req -newkey ec ... -nodes -x509 ...". With -nodes the key is
      // unencrypted and no passphrase is asked for.
      args.insert(args.begin() + 1, ec.begin(), ec.end());
      return openssl(args);
    };
    ASSERT_TRUE(req({"req", "-x509", "-keyout", caKey, "-out", ca_, "-subj",
                     "/CN=quelto-test-https-ca", "-days", "2"}));
    ASSERT_TRUE(req({"req", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"}));
    ASSERT_TRUE(openssl({"x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", caKey, "-CAcreateserial",
                         "-out", leaf, "-days", "2", "-extfile", ext}));
    for (const std::string& d : {hashed_, unhashed_}) {
      std::filesystem::create_directories(d);
      std::filesystem::copy_file(ca_, d + "/quelto-test-https-ca.pem");
    }
    // Only this directory gets the hash link, which is the single difference between the two.
    ASSERT_TRUE(openssl({"rehash", hashed_}));

    port_ = setup::testing::closedLocalPort();
    server_ = std::make_unique<BackgroundProcess>(
        "openssl",
        std::vector<std::string>{"s_server", "-quiet", "-www", "-accept",
                                 fmt::format("127.0.0.1:{}", port_), "-cert", leaf, "-key", key});
    // The process needs time to bind its port; a request sent earlier would be refused and look
    // like a failure of httpGet.
    ASSERT_TRUE(server_->waitListening(fmt::format("127.0.0.1:{}", port_), 20s))
        << server_->stop().output;
  }

  // Records a failed command with its output and also returns the outcome, so that SetUp can stop
  // through ASSERT_TRUE. The err dereference is evaluated only when the expectation fails.
  static bool openssl(const std::vector<std::string>& args) {
    RunResult r = run(Context::background(), "openssl", args);
    EXPECT_TRUE(r.ok()) << "openssl " << args.front() << ": " << r.err->message() << "\n"
                        << r.output;
    return r.ok();
  }

  std::string url() const { return fmt::format("https://127.0.0.1:{}/", port_); }

  // Must stay ahead of the paths below, whose initialisers call it. Members are destroyed in
  // reverse, so server_ goes before the directory holding its key and certificate.
  TempDir dir_;
  const std::string ca_ = dir_.file("ca.pem");
  const std::string hashed_ = dir_.file("hashed");
  const std::string unhashed_ = dir_.file("unhashed");
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> server_;
};

// The CA is found by its subject hash, and a server the directory does not
// vouch for is refused: verification is on.
TEST_F(HTTPSTest, TrustsTheCADirectoryByHash) {
  struct Case {
    std::string name;
    std::optional<std::string> caPath;  // absent: the default, the system's
    bool ok;
  };
  // OpenSSL finds a CA in a directory by a file name made from the subject's hash, so the same PEM
  // under an ordinary name goes unnoticed. The system's directory does not hold this test's CA at
  // all.
  const Case cases[] = {
      {"hashed link", hashed_, true},
      {"the CA file without its link", unhashed_, false},
      {"the system's directory", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPGetOptions options;
    if (c.caPath) options.caPath = *c.caPath;
    auto got = httpGet(Context::background(), url(), options);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 200);
    } else {
      ASSERT_FALSE(got);
      // Looking for "certificate" keeps a refused connection or a time-out from passing as a
      // rejected certificate.
      EXPECT_THAT(got.error().message(), HasSubstr("certificate"));
    }
  }
}

// The HTTPS check reaches a server through the proxy the environment names
// (a CONNECT tunnel with the proxy's credentials, the certificate still
// checked end to end), unless no_proxy names the host: then it goes direct,
// which for this name no resolver knows fails without touching the proxy.
TEST_F(HTTPSTest, TunnelsThroughTheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
  RecordingProxy proxy("ops:pw%40x");
  const std::string host = fmt::format("quelto-proxied.test:{}", port_);
  const std::string proxied = "https://" + host + "/";
  HTTPGetOptions options;
  options.caPath = hashed_;
  struct Case {
    std::string name;
    std::optional<std::string> lower, upper, noProxy;
    bool throughProxy;
  };
  // The password itself contains "%40", so its percent sign is written as %25 in the URL. Decoding
  // once gives back "%40", as the proxy must receive it; decoding twice would give "@".
  const std::string withCredentials = proxy.url("ops:pw%2540x");
  // In the case where lower case wins, the upper-case variable points elsewhere, so choosing it
  // would leave no entry in this proxy's list. The last two cases cover an exact host match and a
  // match by domain suffix.
  const Case cases[] = {
      {"https_proxy", withCredentials, std::nullopt, std::nullopt, true},
      {"HTTPS_PROXY alone", std::nullopt, withCredentials, std::nullopt, true},
      {"lower case wins", withCredentials, "http://127.0.0.1:1", std::nullopt, true},
      {"no_proxy names the host", withCredentials, std::nullopt, "example.org,quelto-proxied.test",
       false},
      {"no_proxy names its domain", withCredentials, std::nullopt, ".test", false},
  };
  // Counts the tunnels expected so far. Comparing it with the proxy's list after each case also
  // proves that a direct request left the proxy untouched.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv lower("https_proxy", c.lower);
    ScopedEnv upper("HTTPS_PROXY", c.upper);
    ScopedEnv noProxy("no_proxy", c.noProxy);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
    auto got = httpGet(Context::background(), proxied, options);
    if (c.throughProxy) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 200);
      ++seen;
    } else {
      ASSERT_FALSE(got);
      // The direct attempt has to fail at the name lookup, which shows that it did not fail inside
      // a tunnel.
      EXPECT_THAT(got.error().message(), HasSubstr("resolve"));
    }
    ASSERT_EQ(proxy.requests().size(), seen);
  }
  // The three proxied cases must each have asked for the same host and port, with the credentials
  // decoded once.
  for (size_t i = 0; i < seen; ++i) {
    EXPECT_EQ(proxy.requests()[i], "CONNECT " + host);
    EXPECT_EQ(proxy.credentials()[i], "ops:pw%40x");
  }
}

// The system's CA bundle is not parsed on every check: a fanotify watch on it
// sees no open by this process during an HTTPS request, and sees the test's
// own open afterwards (the watch works).
TEST_F(HTTPSTest, TheSystemBundleIsNotRead) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (::access(bundle.c_str(), R_OK) != 0)
    QUELTO_SKIP() << bundle << " is missing (package ca-certificates)";
  // Non-blocking, so that the read loop below ends when no event is queued instead of hanging.
  // This kind of fanotify group needs privileges, so the test is skipped where it cannot be
  // created.
  Fd watch(::fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
  if (!watch.valid()) QUELTO_SKIP() << "fanotify is not available: " << std::strerror(errno);
  ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, bundle.c_str()), 0)
      << std::strerror(errno);
  // The opens of the bundle by this process since the last call.
  auto opensByUs = [&] {
    int opens = 0;
    // The buffer is read through a metadata pointer, so it needs that type's alignment.
    alignas(fanotify_event_metadata) char buf[8192];
    ssize_t n;
    while ((n = ::read(watch.get(), buf, sizeof buf)) > 0) {
      auto* event = reinterpret_cast<const fanotify_event_metadata*>(buf);
      // One read can return several events. FAN_EVENT_NEXT also lowers n by the length of the
      // event it leaves, and FAN_EVENT_OK stops the loop once no whole event remains.
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        // An event brings an open descriptor for the file, which the reader has to close; a
        // negative value means it brought none.
        if (event->fd >= 0) ::close(event->fd);
        // The mark reports opens by any process, so another program reading the bundle must not be
        // counted.
        if (event->pid == ::getpid() && (event->mask & FAN_OPEN) != 0) ++opens;
      }
    }
    return opens;
  };

  auto got = httpGet(Context::background(), url());
  // The rejection proves that the default directory was consulted for verification, so the zero
  // below is not merely the result of a request that never got that far.
  ASSERT_FALSE(got);  // this CA is not the system's
  EXPECT_THAT(got.error().message(), HasSubstr("certificate"));
  EXPECT_EQ(opensByUs(), 0);

  // Opens the bundle and reads one character. The count above emptied the queue, so the events
  // seen next come from after it.
  std::ifstream(bundle).get();
  EXPECT_GE(opensByUs(), 1) << "the watch saw nothing";
}

TEST(HTTPLibrary, ALibraryThatCannotBeLoadedIsNamedWithTheReason) {
  auto missing = loadHTTPLibrary("libquelto-missing.so.4");
  ASSERT_FALSE(missing);
  // The name appears twice because httpGet's loader puts it in front and the dynamic loader's own
  // message starts with it again.
  EXPECT_THAT(missing.error().message(),
              StartsWith("libquelto-missing.so.4 cannot be loaded: libquelto-missing.so.4: "
                         "cannot open shared object file"));
  // A library, but no libcurl.
  auto other = loadHTTPLibrary("libz.so.1");
  // Opening this library works; resolving then stops at curl_global_init, the first function
  // looked up, and the reason names that symbol.
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), StartsWith("libz.so.1 cannot be loaded: "));
  EXPECT_THAT(other.error().message(), HasSubstr("curl_global_init"));
  auto curl = loadHTTPLibrary("libcurl.so.4");
  EXPECT_TRUE(curl) << curl.error().message();
}

// A run that makes no request starts without libcurl and all it pulls in.
TEST(HTTPLibrary, TheToolDoesNotLinkLibcurl) {
  RunResult libs = run(Context::background(), "ldd", {QUELTO_SETUP_BIN});
  ASSERT_TRUE(libs.ok()) << libs.output;
  // Shows that ldd really listed libraries; on empty output the two negative checks below would
  // pass without proving anything. ldd follows indirect dependencies too, so libnghttp2 would
  // appear if something else pulled it in.
  EXPECT_THAT(libs.output, HasSubstr("libc.so.6"));
  EXPECT_THAT(libs.output, ::testing::Not(HasSubstr("libcurl")));
  EXPECT_THAT(libs.output, ::testing::Not(HasSubstr("libnghttp2")));
}

}  // namespace
}  // namespace quelto::sys
