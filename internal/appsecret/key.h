// The application's secret key: its two textual forms and the generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::appsecret {

struct Key {
  std::array<uint8_t, 32> key{};
};

inline constexpr size_t kMinPassphraseLength = 32;

// Nothing (and no error) for blank text; a Key for 64 hexadecimal digits or a
// passphrase of at least 32 bytes (its SHA-256); otherwise the error
// "QUELTO_SECRET_KEY must be at least 32 characters, or 64 hexadecimal characters".
base::Expected<std::optional<Key>> ParseKey(std::string_view text);

// 64 lower-case hexadecimal digits from the operating system's random source.
base::Expected<std::string> GenerateSecretKey();

}  // namespace quelto::appsecret
