// SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::sys {

using SHA256Digest = std::array<uint8_t, 32>;

// The digest of data; an error only when OpenSSL cannot provide the algorithm.
base::Expected<SHA256Digest> sha256(std::string_view data);

}  // namespace quelto::sys
