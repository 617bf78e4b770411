#include "internal/sys/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quelto::sys {

base::Status fillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Err::fromErrno("getrandom", errno));
    }
    // A large request that a signal interrupts comes back short; keep reading.
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quelto::sys
