// A small HTTP server on 127.0.0.1 for tests: canned answers by path, served
// from a thread until the object goes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/fd.h"

namespace quelto::setup::testing {

// What the test library's servers listen with: a socket on 127.0.0.1 at a
// free port and an event that stops them.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  int port() const { return port_; }
  // Readable once stop() was called; connections poll it beside their socket.
  int stopEvent() const { return stop_.get(); }
  // Hands each accepted connection to onClient, on the calling thread, until
  // stop() is called.
  void acceptUntilStopped(const std::function<void(sys::Fd)>& onClient) const;
  void stop() const;

 private:
  sys::Fd listener_;
  sys::Fd stop_;
  int port_ = 0;
};

class TestHTTPServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    bool silent = false;               // accept, read, and never answer
  };

  // Listens on 127.0.0.1 at a free port. Paths without a reply get 404.
  TestHTTPServer();
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  void on(const std::string& path, Reply reply);
  void on(const std::string& path, int status, std::string body = "",
          std::vector<std::string> headers = {}) {
    on(path, Reply{status, std::move(body), std::move(headers), false});
  }
  // Requests for path are read and never answered.
  void hang(const std::string& path) { on(path, Reply{200, "", {}, true}); }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path = "/") const;
  // The request paths seen so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(sys::Fd client);

  LoopbackListener listener_{16};
  int port_ = listener_.port();
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<sys::Fd> held_;  // connections of silent replies, closed at the end
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedLocalPort();

}  // namespace quelto::setup::testing
