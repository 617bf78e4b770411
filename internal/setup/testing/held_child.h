// A forked child that takes something another process must then find taken
// (a lock, a transaction) and holds it while the test looks.
#pragma once

#include <sys/types.h>

#include <functional>

#include "internal/sys/fd.h"

namespace quelto::setup::testing {

class HeldInChild {
 public:
  // Forks; the child runs take and tells whether it succeeded. On success it
  // holds on until release(); either way it then exits (0 when it held).
  // Returns once the child has told.
  explicit HeldInChild(const std::function<bool()>& take);
  ~HeldInChild();
  HeldInChild(const HeldInChild&) = delete;
  HeldInChild& operator=(const HeldInChild&) = delete;

  // Whether take succeeded in the child.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Lets the child exit and reaps it. Later calls do nothing.
  void release();

 private:
  pid_t pid_ = -1;
  sys::Fd release_;  // closing it lets the child go
  bool held_ = false;
};

}  // namespace quelto::setup::testing
