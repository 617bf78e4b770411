/*
 * Turns the text of QUELTO_SECRET_KEY into 32 bytes and makes new texts of that kind. ParseKey
 * trims, tries hexadecimal and then falls back to hashing. A generated text therefore parses back
 * to the very bytes that were drawn.
 */
#include "internal/appsecret/key.h"

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/sys/random.h"
#include "internal/sys/sha256.h"

namespace quelto::appsecret {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The 32 bytes of a 64-digit hexadecimal text, or nothing.
std::optional<Key> decodeHexKey(std::string_view text) {
  Key k;
  // Checking the length first keeps both indexes in range: i runs to 31, so the last digit read is
  // text[63].
  if (text.size() != 2 * k.key.size()) return std::nullopt;
  for (size_t i = 0; i < k.key.size(); ++i) {
    const int hi = base::hexDigitValue(text[2 * i]);
    const int lo = base::hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each half is 0 to 15, so "f0" becomes 15 << 4 | 0 = 240.
    k.key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

}  // namespace

base::Expected<std::optional<Key>> ParseKey(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty()) return std::optional<Key>();
  // Must come before the length test, since 64 digits would also pass as a passphrase and be
  // hashed.
  if (auto k = decodeHexKey(text)) return k;
  if (text.size() >= kMinPassphraseLength) {
    return std::optional<Key>(Key{QUELTO_TRY(sys::sha256(text))});
  }
  // Never the text itself: it is (a piece of) the secret.
  return base::fail(
      base::errorf("QUELTO_SECRET_KEY must be at least {} characters, or 64 hexadecimal characters",
                   kMinPassphraseLength));
}

base::Expected<std::string> GenerateSecretKey() {
  Key k;
  if (auto st = sys::fillRandom(k.key); !st)
    return base::fail(base::errorf("generate QUELTO_SECRET_KEY: {}", st.error()));
  std::string text;
  text.reserve(2 * k.key.size());
  for (uint8_t b : k.key) {
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 0xF];
  }
  return text;
}

}  // namespace quelto::appsecret
