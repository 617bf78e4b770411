// A program running in the background for the length of a test: started at
// construction, ended (its whole process group killed and reaped) by stop().
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/process.h"

namespace quelto::setup::testing {

class BackgroundProcess {
 public:
  BackgroundProcess(std::string program, std::vector<std::string> args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Whether the program has ended by itself.
  bool exited() const { return done_; }
  // Waits until address ("127.0.0.1:port") accepts connections; false when
  // the program ended first or limit passed.
  bool waitListening(const std::string& address, std::chrono::milliseconds limit);
  // Ends the program (it runs in its own process group, which goes whole)
  // and returns its combined output. Later calls return the same.
  const sys::RunResult& stop();

 private:
  std::pair<sys::Context, sys::CancelFunc> control_;
  std::atomic<bool> done_{false};
  sys::RunResult result_;
  std::thread thread_;
};

}  // namespace quelto::setup::testing
