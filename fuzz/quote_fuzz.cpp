// Message quoting: the quoted form is one line of valid UTF-8 with no control
// character and no bare quote inside, and decoding its escapes gives the
// original bytes back, so two texts never quote alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/text.h"

namespace {

using quelto::fuzz::show;

// Encodes r in the shortest UTF-8 form: 0x20AC takes the three-byte branch and gives E2 82 AC. It
// does no range check of its own, so unquote must turn away surrogates and values above 0x10FFFF
// first.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads exactly n digits from the front of s but consumes none; the caller drops them after a
// success. With n at most 8 the value fits the 32 bits of char32_t.
std::optional<char32_t> hexDigits(std::string_view s, size_t n) {
  if (s.size() < n) return std::nullopt;
  char32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;  // the form uses lower-case digits only
    }
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

// Decodes the escapes of a quoted text; nothing for a malformed one.
std::optional<std::string> unquote(std::string_view q) {
  // The length test comes first: a lone quote would match as both front and back, and the size
  // minus 2 below would wrap.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q.front();
    q.remove_prefix(1);
    // The outer quotes are already gone, so a quote here was left unescaped inside the text.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it had escaped the closing quote, and front() needs a
    // character.
    if (q.empty()) return std::nullopt;
    const char e = q.front();
    q.remove_prefix(1);
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        auto v = hexDigits(q, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        q.remove_prefix(2);
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        auto v = hexDigits(q, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, *v);
        q.remove_prefix(n);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string q = quelto::base::quote(input);

  std::string_view rest = q;
  while (!rest.empty()) {
    const auto d = quelto::base::decodeRune(rest);
    FUZZ_CHECK(d.valid, "invalid UTF-8 in " + show(q));
    FUZZ_CHECK(d.rune >= 0x20 && d.rune != 0x7F, "control character in " + show(q));
    FUZZ_CHECK(quelto::base::isPrintRune(d.rune), "non-printable character in " + show(q));
    // A failed check aborts, so only the width of a valid rune is skipped here.
    rest.remove_prefix(static_cast<size_t>(d.width));
  }
  auto back = unquote(q);
  FUZZ_CHECK(back.has_value(), "malformed quoted form " + show(q));
  // The comparison is by bytes, so input that is not valid UTF-8 must survive as well.
  FUZZ_CHECK(*back == input, show(input) + " quoted as " + show(q) + " decodes to " + show(*back));
  return 0;
}
