// A small HTTP proxy on 127.0.0.1 for tests that records what passes through
// it: CONNECT tunnels and plain requests in absolute form. Whatever host a
// request names, it is reached at 127.0.0.1 on the port the request names, so
// a test can give a server a name no loopback rule matches and still keep all
// traffic on this machine.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/setup/testing/http_server.h"
#include "internal/sys/fd.h"

namespace quelto::setup::testing {

class RecordingProxy {
 public:
  // requiredCredentials "user:password": a request without that basic
  // Proxy-Authorization is answered 407 (and recorded).
  explicit RecordingProxy(std::string requiredCredentials = "");
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or with credentials "http://CREDENTIALS@127.0.0.1:PORT".
  std::string url(const std::string& credentials = "") const;
  // Each request line seen, in order: "CONNECT host:port" or "GET http://...".
  std::vector<std::string> requests() const;
  // The decoded credentials of each request's Proxy-Authorization ("" when
  // it had none), in the order of requests().
  std::vector<std::string> credentials() const;

 private:
  void serve();
  void handle(sys::Fd client);

  std::string required_;
  LoopbackListener listener_{64};
  int port_ = listener_.port();
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> credentials_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

}  // namespace quelto::setup::testing
