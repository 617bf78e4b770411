/*
 * Text helpers that work on bytes and UTF-8 without any locale. decodeRune is the base: trimming,
 * quoting and escaping step through a string by the width it returns, and a malformed byte has
 * width 1, so the quoting and escaping loops keep advancing and can show that byte as an escape.
 * Unicode categories come from utf8proc, while case changes and hexadecimal digits cover ASCII
 * alone. trimSpace and split return views into the caller's buffer, which must outlive them.
 */
#include "internal/base/text.h"

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

namespace quelto::base {

// Accepts the code points with Unicode's White_Space property; U+200B, the zero-width space, is
// not one of them.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s must not be empty, as s[0] is read at once. A malformed sequence gives U+FFFD with width 1 and
// valid false, whereas a real U+FFFD in the text has width 3 and valid true, so callers must test
// valid and not the rune.
DecodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < static_cast<size_t>(need) + 1) return kBad;
  for (size_t i = 1; i <= static_cast<size_t>(need); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    // Six bits come from each continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms such as E0 80 80, which decodes to 0; surrogates and values past
  // U+10FFFF are not valid UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, need + 1, true};
}

namespace {

// Runes that end a trim: decode from the back by finding the start byte.
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  // A rune has at most four bytes, so the search steps back over no more than three. s must not be
  // empty here.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
    --i;
  return i;
}

utf8proc_category_t category(char32_t r) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  while (!s.empty()) {
    size_t start = lastRuneStart(s);
    DecodedRune d = decodeRune(s.substr(start));
    // The rune must reach the very end. For a space followed by a stray 0x80 the start found is
    // the space, whose width 1 falls short, so trimming stops.
    if (!d.valid || start + static_cast<size_t>(d.width) != s.size() || !isSpaceRune(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

std::string firstLine(std::string_view s) {
  s = trimSpace(s);
  if (size_t lf = s.find('\n'); lf != std::string_view::npos) s = s.substr(0, lf);
  // The second trim drops white space left before the line feed, such as the carriage return of a
  // CRLF ending.
  return trimmed(s);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte runes lie outside A to Z and pass unchanged, so valid UTF-8 stays valid.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

bool isLetterRune(char32_t r) {
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDigitRune(char32_t r) {
  return category(r) == UTF8PROC_CATEGORY_ND;
}

bool isPrintRune(char32_t r) {
  // The ASCII space is the one separator accepted; U+00A0 and the others have a category that is
  // not listed below, as do control and format characters.
  if (r == U' ') return true;
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
    } else {
      switch (r) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
              out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4)
              out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  out += '"';
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // find would match an empty from at the same pos again and again, and the loop would not end.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search goes on after the match in s, so inserted text is not searched again and
    // replacing "a" with "aa" ends.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(sep, pos);
    // An empty sep yields s as one part. The rest is pushed after the loop even when it is empty:
    // "a,,b," split at commas gives "a", "", "b" and "".
    if (hit == std::string_view::npos || sep.empty()) break;
    parts.push_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  parts.push_back(s.substr(pos));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view element : split(path, "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Purely textual, with no look at the file system. A ".." removes the last kept name; at the
      // root it is dropped, and at the start of a relative path it stays: "/a/../../b" becomes
      // "/b", and "../a/../.." becomes "../..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  // Without this, cleanPath would turn the empty text into ".".
  if (!any) return "";
  return cleanPath(joined);
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t value = 0;
  // Unsigned parsing takes no sign, so a second one as in "+-5" fails here, as does leading white
  // space.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text such as the x in "12x" is an error too. On every failure out keeps its old
  // value.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (value > kMax + 1) return false;
    // The magnitude 2^63 does not fit a positive int64_t, so it is mapped directly instead of
    // being negated.
    out = value == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  } else {
    if (value > kMax) return false;
    out = static_cast<int64_t>(value);
  }
  return true;
}

}  // namespace quelto::base

namespace quelto::base {

// keepLines lets line feeds and tabs through; a carriage return is still escaped, as \x0d. Unlike
// in quote, a backslash passes unchanged and no quotation marks are added.
std::string escapeControl(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      if (keepLines && (c == '\n' || c == '\t')) {
        out += c;
      } else if (b < 0x20 || b == 0x7f) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", b);
    } else if (!isPrintRune(d.rune)) {
      out += d.rune > 0xffff ? fmt::format("\\U{:08x}", static_cast<uint32_t>(d.rune))
                             : fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

}  // namespace quelto::base
