#include "internal/setup/testing/held_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quelto::setup::testing {

HeldInChild::HeldInChild(const std::function<bool()>& take) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {ready[0], ready[1], release[0], release[1]})
      ::close(fd);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const bool ok = take();
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    if (ok) (void)!::read(release[0], &c, 1);  // until the parent has looked
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char c = 0;
  held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
}

HeldInChild::~HeldInChild() {
  release();
}

void HeldInChild::release() {
  if (pid_ <= 0) return;
  ::close(release_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quelto::setup::testing
