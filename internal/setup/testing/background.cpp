/*
 * Runs a program on a thread that blocks in sys::run until the program ends or stop() cancels its
 * context. The thread writes result_ before done_, and stop() joins it before handing result_ out,
 * so only done_, which is read meanwhile, has to be atomic.
 */
#include "internal/setup/testing/background.h"

#include "internal/sys/net.h"

namespace quelto::setup::testing {

using namespace std::chrono_literals;

BackgroundProcess::BackgroundProcess(std::string program, std::vector<std::string> args)
    : control_(sys::withCancel(sys::Context::background())) {
  thread_ = std::thread([this, program = std::move(program), args = std::move(args)] {
    result_ = sys::run(control_.first, program, args);
    done_ = true;
  });
}

BackgroundProcess::~BackgroundProcess() {
  stop();
}

bool BackgroundProcess::waitListening(const std::string& address, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done_ && std::chrono::steady_clock::now() < end) {
    if (sys::dialTCP("tcp", address, 1s)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const sys::RunResult& BackgroundProcess::stop() {
  if (thread_.joinable()) {
    // joinable() is false after the first join, so the destructor adds nothing after an explicit
    // stop().
    control_.second();
    thread_.join();
  }
  return result_;
}

}  // namespace quelto::setup::testing
