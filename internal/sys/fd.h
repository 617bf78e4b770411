// What the file primitives share: the one owner of a descriptor, "OP PATH:
// reason" errors and a write that carries on after short writes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"

namespace quelto::sys {

// Owns one descriptor (or none, -1) and closes it when it goes out of scope
// or is reset. Moving hands the descriptor over and leaves the source empty.
// The close on destruction and reset keeps errno, so an owner that goes on
// an error path never changes the reason reported for it. A close is never
// repeated after EINTR: on Linux the descriptor is gone by then, and a second
// close could hit a descriptor another thread has just opened. Where the
// result of the close matters (a file whose write must be known complete),
// the caller closes release() itself and checks it.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { closeKeepingErrno(fd_); }

  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership: the caller closes what it returns.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held so far and takes fd (-1: none).
  void reset(int fd = -1) noexcept { closeKeepingErrno(std::exchange(fd_, fd)); }

 private:
  static void closeKeepingErrno(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }

  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose ends are closed on exec; fails with "pipe: reason".
base::Expected<Pipe> openPipe();

// "OP PATH: reason" carrying errnum.
base::Err pathErr(std::string_view op, const std::string& path, int errnum);

// Writes all of data to fd, again after EINTR and short writes; false with
// the errno in err when a write fails (EIO when it writes nothing).
bool writeAll(int fd, std::string_view data, int& err);

}  // namespace quelto::sys
