/*
 * Accepts proxy clients on one thread and gives each its own handler thread, which parses one
 * request head, records it, checks the credentials and then copies bytes to and from a server on
 * 127.0.0.1. The mutex guards the recorded lists, which the handlers fill while the test reads
 * them. Handlers poll the listener's stop event beside their sockets, so that an idle connection
 * does not hold up the join in the destructor.
 */
#include "internal/setup/testing/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quelto::setup::testing {

namespace {

std::string base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) break;  // '=' or the end
    // Each character adds six bits, and a byte leaves once eight are there: "TWE=" counts 6, then
    // 12 (byte out, 4 left), then 10 (byte out, 2 left) and stops at '=', giving "Ma". Old bits
    // shift off the top of acc, which is harmless because at most the low 12 are in use.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the whole
    // test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

sys::Fd dialLoopback(int port) {
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect empties fd, so callers need one check for both kinds of failure.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Copies both ways until either side closes or the proxy stops.
void relay(int a, int b, int stopFd) {
  char buf[16384];
  while (true) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // 1 - i is the other socket of the pair: what came from a goes to b, and the reverse.
      if (!sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// The port of "host:port" or of "[v6]:port"; 0 when there is none.
int portOf(std::string_view authority, int def) {
  const size_t colon = authority.rfind(':');
  // A ']' after the last colon means that this colon is inside an IPv6 address: "[::1]" yields
  // def, while "[::1]:8443" yields 8443. A name without a colon yields def as well.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
    return def;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    // Testing after each digit keeps port from overflowing on a long run of digits. Like a
    // non-digit, a value above 65535 gives 0.
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

RecordingProxy::RecordingProxy(std::string requiredCredentials)
    : required_(std::move(requiredCredentials)) {
  // Started in the body, when the listener, the mutex and the lists that serve() uses have all
  // been constructed.
  thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
  // The order matters: once the accepting thread has been joined, nothing adds to handlers_ any
  // more, so the loop can walk it without the mutex.
  listener_.stop();
  thread_.join();
  for (std::thread& t : handlers_)
    t.join();
}

std::string RecordingProxy::url(const std::string& credentials) const {
  return credentials.empty() ? fmt::format("http://127.0.0.1:{}", port_)
                             : fmt::format("http://{}@127.0.0.1:{}", credentials, port_);
}

std::vector<std::string> RecordingProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> RecordingProxy::credentials() const {
  std::lock_guard<std::mutex> lock(mu_);
  return credentials_;
}

void RecordingProxy::serve() {
  listener_.acceptUntilStopped([this](sys::Fd client) {
    std::lock_guard<std::mutex> lock(mu_);
    // The lambda is mutable so that it can move its descriptor on into handle, which becomes the
    // sole owner.
    handlers_.emplace_back([this, c = std::move(client)]() mutable { handle(std::move(c)); });
  });
}

void RecordingProxy::handle(sys::Fd client) {
  // The request head; a tunnel's first bytes never come before the answer.
  std::string head;
  char buf[4096];
  // A head may arrive in pieces, so the whole buffer is searched again after each read. Reading
  // stops at 64 KiB; a head without its blank line by then is dropped unrecorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {listener_.stopEvent(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // rest keeps bytes that were read past the blank line, such as the start of a body. head keeps
  // the line break of its last line, so the header loop finds one for each line; without headers,
  // lineEnd + 2 equals head.size() and the loop does not run.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);

  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  // The other header lines; Proxy-Authorization is taken off.
  std::string forwarded;
  std::string credentials;
  for (size_t at = lineEnd + 2; at < head.size();) {
    const size_t next = head.find("\r\n", at);
    const std::string header = head.substr(at, next - at);
    at = next + 2;
    constexpr std::string_view kAuth = "proxy-authorization:";
    std::string lower = header.substr(0, std::min(header.size(), kAuth.size()));
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kAuth) {
      std::string_view value = std::string_view(header).substr(kAuth.size());
      while (value.starts_with(' '))
        value.remove_prefix(1);
      if (value.starts_with("Basic ")) credentials = base64Decode(value.substr(6));
      continue;
    }
    // These concern only the hop between client and proxy; the request built below brings its own
    // Connection line.
    if (lower.starts_with("proxy-connection:") || lower.starts_with("connection:")) continue;
    forwarded += header + "\r\n";
  }
  {
    // Recorded before the credentials are checked, so refused requests count too. Both lists grow
    // under one lock, which keeps equal indexes on the same request.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(method + " " + target);
    credentials_.push_back(credentials);
  }
  // A scheme other than Basic leaves credentials empty and so gets the 407 as well.
  if (!required_.empty() && credentials != required_) {
    (void)sendAll(client.get(),
                  "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                  "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  if (method == "CONNECT") {
    // The dial comes before the 200, because a failure can be reported as 502 only while the
    // tunnel is not yet announced.
    sys::Fd upstream = dialLoopback(portOf(target, 443));
    if (!upstream) {
      (void)sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!rest.empty() && !sendAll(upstream.get(), rest)) return;
    relay(client.get(), upstream.get(), listener_.stopEvent());
    return;
  }
  // "GET http://host:port/path": the path goes to the server at 127.0.0.1.
  constexpr std::string_view kHTTP = "http://";
  if (!target.starts_with(kHTTP)) {
    (void)sendAll(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string_view afterScheme = std::string_view(target).substr(kHTTP.size());
  const size_t slash = afterScheme.find('/');
  const std::string_view authority = afterScheme.substr(0, slash);
  const std::string path =
      slash == std::string_view::npos ? "/" : std::string(afterScheme.substr(slash));
  sys::Fd upstream = dialLoopback(portOf(authority, 80));
  if (!upstream) {
    (void)sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string request = fmt::format("{} {} {}\r\n{}Connection: close\r\n\r\n", method, path,
                                          line.substr(sp2 + 1), forwarded) +
                              rest;
  if (!sendAll(upstream.get(), request)) return;
  relay(client.get(), upstream.get(), listener_.stopEvent());
}

}  // namespace quelto::setup::testing
