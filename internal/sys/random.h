// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/err.h"

namespace quelto::sys {

// Fills out from getrandom(2), waiting for the pool at boot if it must:
// "getrandom: reason" on failure.
base::Status fillRandom(std::span<uint8_t> out);

}  // namespace quelto::sys
