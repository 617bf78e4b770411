/*
 * Runs a small HTTP server on the loopback interface from one background thread. The listener
 * waits on its socket and a stop event together, and hands each connection to the server, which
 * reads the request, looks up its path and replies. Connections are answered one after another. A
 * mutex guards the replies and the request log, which the test uses from its own thread.
 */
#include "internal/setup/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace quelto::setup::testing {

namespace {

sys::Fd boundLoopbackSocket(int& port) {
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  listener_ = boundLoopbackSocket(port_);
  if (::listen(listener_.get(), backlog) != 0) throw std::runtime_error("listen failed");
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) throw std::runtime_error("eventfd failed");
}

void LoopbackListener::acceptUntilStopped(const std::function<void(sys::Fd)>& onClient) const {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before the listener, so connections still waiting do not delay it. The event
    // is not read here, which keeps it readable for others that poll stopEvent().
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      sys::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) onClient(std::move(client));
    }
  }
}

void LoopbackListener::stop() const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
}

int closedLocalPort() {
  int port = 0;
  (void)boundLoopbackSocket(port);  // closed at once
  return port;
}

// The thread starts in the body, once every member it uses has been built.
TestHTTPServer::TestHTTPServer() {
  thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the members it uses are destroyed. Until the join, an answer in
// progress runs to its end.
TestHTTPServer::~TestHTTPServer() {
  listener_.stop();
  thread_.join();
}

void TestHTTPServer::on(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

std::string TestHTTPServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> TestHTTPServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestHTTPServer::serve() {
  listener_.acceptUntilStopped([this](sys::Fd client) { answer(std::move(client)); });
}

void TestHTTPServer::answer(sys::Fd client) {
  // A client that sends nothing would otherwise block the only serving thread; after two seconds
  // without data recv fails and the loop ends.
  timeval tv{2, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  std::string path;
  size_t sp1 = request.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the path is the two characters from 4.
  // Without two blanks it stays empty.
  if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  Reply reply;
  reply.status = 404;
  {
    // The reply is copied under the lock, so the slow sending below does not hold up on() or
    // requests().
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(path);
    auto it = replies_.find(path);
    if (it != replies_.end()) reply = it->second;
    if (reply.silent) {
      // Keeping the descriptor leaves the connection open. Letting it go out of scope would close
      // it, and the client would see an end instead of silence.
      held_.push_back(std::move(client));
      return;
    }
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 reply.status, reason(reply.status), reply.body.size());
  for (const std::string& h : reply.headers)
    head += h + "\r\n";
  head += "\r\n";
  std::string response = head + reply.body;
  std::string_view rest = response;
  while (!rest.empty()) {
    ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client stopped reading, which it may
    // send may accept only part of the data, so the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(client.get(), SHUT_WR);
}

}  // namespace quelto::setup::testing
