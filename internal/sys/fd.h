// What the file primitives share: a descriptor closed when it goes out of
// scope, "OP PATH: reason" errors and a write that carries on after short
// writes.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"

namespace quelto::sys {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// "OP PATH: reason" carrying errnum.
base::Err pathErr(std::string_view op, const std::string& path, int errnum);

// Writes all of data to fd, again after EINTR and short writes; false with
// the errno in err when a write fails (EIO when it writes nothing).
bool writeAll(int fd, std::string_view data, int& err);

}  // namespace quelto::sys
