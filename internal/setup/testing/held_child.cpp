/*
 * Forks a child that runs a callback and reports the result through one pipe, then waits on a
 * second pipe while the parent looks. Closing the parent's end of that second pipe releases the
 * child.
 */
#include "internal/setup/testing/held_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "internal/setup/testing/sandbox.h"

namespace quelto::setup::testing {

HeldInChild::HeldInChild(const std::function<bool()>& take) {
  auto [readyRead, readyWrite] = makePipe();
  auto [releaseRead, releaseWrite] = makePipe();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    readyRead.reset();
    releaseWrite.reset();
    const bool ok = take();
    char c = ok ? 'y' : 'n';
    (void)!::write(readyWrite.get(), &c, 1);
    if (ok) (void)!::read(releaseRead.get(), &c, 1);  // until the parent has looked
    ::_exit(ok ? 0 : 1);
  }
  // With the parent's copy closed, a child that dies before reporting gives end of file here
  // instead of a hang, and held_ becomes false.
  readyWrite.reset();
  releaseRead.reset();
  release_ = std::move(releaseWrite);
  char c = 0;
  held_ = ::read(readyRead.get(), &c, 1) == 1 && c == 'y';
}

HeldInChild::~HeldInChild() {
  release();
}

void HeldInChild::release() {
  if (pid_ <= 0) return;
  release_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quelto::setup::testing
