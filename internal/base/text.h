// Text helpers: white space, letter case, UTF-8, message quoting, path joining.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::base {

// True for the Unicode White_Space characters (ASCII blanks, NEL, NBSP, the
// U+2000 block, line and paragraph separators, ideographic space ...).
bool isSpaceRune(char32_t r);

// Removes white space at both ends, Unicode space characters included.
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
// The text trimmed, cut at the first LF, and trimmed again.
std::string firstLine(std::string_view s);

// ASCII-only case mapping; bytes >= 0x80 are left as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// The value of an ASCII hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
bool equalFoldASCII(std::string_view a, std::string_view b);

struct DecodedRune {
  char32_t rune;  // U+FFFD for an invalid sequence
  int width;      // bytes consumed, 1 for an invalid byte
  bool valid;
};
// Decodes the UTF-8 sequence at the start of s (s must not be empty).
DecodedRune decodeRune(std::string_view s);

// Unicode classes (utf8proc): letters, decimal digits, and the printable set
// (letters, marks, numbers, punctuation, symbols and U+0020).
bool isLetterRune(char32_t r);
bool isDigitRune(char32_t r);
bool isPrintRune(char32_t r);

// The quoted form used in messages and in the env file: double quotes,
// backslash escapes for '"' and '\\', \a \b \f \n \r \t \v, \xNN for other
// control characters, DEL and invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for
// other non-printable characters.
std::string quote(std::string_view s);

// Text the tool did not write itself, made safe for a terminal: control
// characters (C0, DEL, C1), invalid UTF-8 bytes and other non-printable
// characters become \xNN / \uNNNN escapes; LF and TAB stay as they are when
// keepLines is set. Printable text is unchanged.
std::string escapeControl(std::string_view s, bool keepLines = false);

// Replaces every occurrence of from (non-empty) by to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Splits at every occurrence of sep; n pieces for n-1 separators.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lexical path cleaning: repeated slashes collapse, "." and ".." resolve,
// a trailing slash goes. "" cleans to ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty: "".
std::string joinPath(std::initializer_list<std::string_view> elements);

// Parses an optionally signed decimal integer that fills the whole text.
bool parseInt64(std::string_view s, int64_t& out);

}  // namespace quelto::base
