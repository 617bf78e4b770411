/*
 * Checks how ParseKey chooses between hexadecimal, passphrase, blank and rejected text, and that
 * GenerateSecretKey's output takes the hexadecimal path. The table compares key bytes through
 * hexOf, so one string column covers both decoded and hashed keys. The last two tests look at the
 * border between the two paths: near misses of 64 digits must be hashed, generated texts must be
 * decoded.
 */
#include "internal/appsecret/key.h"

#include <set>

#include <gtest/gtest.h>

namespace quelto::appsecret {
namespace {

// Writes lower-case digits, high half first, so the result can be compared directly with kHexKey
// and with generated text.
std::string hexOf(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k.key) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

constexpr const char* kHexKey = "00ff10e0a1b2c3d4e5f60718293a4b5c6d7e8f9000112233445566778899aabb";
constexpr const char* kTooShort =
    "QUELTO_SECRET_KEY must be at least 32 characters, or 64 hexadecimal characters";

TEST(ParseKey, Forms) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantHex;  // the 32 key bytes in hex; empty: no key
    std::string err;
  } cases[] = {
      {"empty", "", "", ""},
      {"blank", " \t\n", "", ""},
      {"hex lower", kHexKey, kHexKey, ""},
      {"hex upper", "00FF10E0A1B2C3D4E5F60718293A4B5C6D7E8F9000112233445566778899AABB", kHexKey,
       ""},
      {"hex with blanks", std::string("  ") + kHexKey + "\n", kHexKey, ""},
      // SHA-256 of the texts below, as sha256sum prints them.
      {"64 chars not hex", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",
       "77d3c36ffa994772781ea23d36a1845cf46bccaaa48a8c932d50c2bd1ac85bf1", ""},
      {"passphrase", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
      {"exactly 32, trimmed first", "\t correct horse battery staple 123 \n",
       "b40779532cecf8f5a916e91408908a7b4864c27c287dc7195477a7a0ac40741c", ""},
      {"31 chars", "correct horse battery staple 12", "", kTooShort},
      {"31 chars after trimming", "  correct horse battery staple 12  ", "", kTooShort},
      {"short hex", "abcdef", "", kTooShort},
  };
  // err is looked at first, because an empty wantHex alone also stands for blank text that is
  // accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseKey(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (c.wantHex.empty()) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(hexOf(**got), c.wantHex);
    }
  }
}

TEST(ParseKey, HexOfOtherLengthsIsAPassphrase) {
  // Dropping the first digit leaves 63 and appending one gives 65; both reach the 32-byte minimum,
  // so neither is an error.
  const std::string hex63 = std::string(kHexKey).substr(1);
  const std::string hex65 = std::string(kHexKey) + "a";
  for (const std::string& text : {hex63, hex65}) {
    SCOPED_TRACE(text);
    auto got = ParseKey(text);
    ASSERT_TRUE(got.has_value() && got->has_value());
    // Hashed, not decoded from the first 64 digits.
    EXPECT_NE(hexOf(**got), std::string(kHexKey));
  }
}

TEST(GenerateSecretKey, LowerCaseHexThatParsesToItsOwnBytes) {
  std::set<std::string> seen;
  // Each round draws a fresh 256-bit key, so a repeat among 32 would in practice mean that the
  // random bytes do not reach the key.
  for (int i = 0; i < 32; ++i) {
    auto got = GenerateSecretKey();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 64u);
    EXPECT_EQ(got->find_first_not_of("0123456789abcdef"), std::string::npos) << *got;
    auto parsed = ParseKey(*got);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    EXPECT_EQ(hexOf(**parsed), *got);  // decoded, not hashed
    seen.insert(*got);
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace quelto::appsecret
