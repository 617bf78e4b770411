// A small HTTP server on 127.0.0.1 for tests: canned answers by path, served
// from a thread until the object goes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/fd.h"

namespace quelto::setup::testing {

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

  sys::Fd listener_;
  sys::Fd stopFd_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<sys::Fd> held_;  // connections of silent replies, closed at the end
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedLocalPort();

}  // namespace quelto::setup::testing
