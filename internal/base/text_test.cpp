/*
 * Checks the text helpers against literal byte strings, so white space, escapes and invalid UTF-8
 * are compared byte for byte. The two escaping functions run through tables, with each input put
 * in the failure trace; the other helpers are called directly. The tests share no state and can
 * run in any order.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace quelto::base {
namespace {

TEST(Quote, EscapesLikeTheMessagesRequire) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"caf\xc3\xa9 \xe2\x82\xac $'", "\"caf\xc3\xa9 \xe2\x82\xac $'\""},  // letters, symbols stay
      {"\xff\xfe", R"("\xff\xfe")"},                                       // invalid UTF-8 bytes
      {"\xc3", R"("\xc3")"},                                               // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                               // surrogate
      {"\xc2\xa0", R"("\u00a0")"},                                         // NBSP is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                                     // zero-width space (Cf)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                             // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                        // emoji is a symbol
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Unlike quote, this adds no surrounding quotes, leaves backslashes and quotes alone, and writes
// LF as \x0a. With keepLines, CR is still escaped.
TEST(EscapeControl, LeavesPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    bool keepLines;
    // Some inputs below are split into two literals because a \x escape takes in every hex digit
    // after it: the "31" or the "e" would otherwise join the byte.
    std::string want;
  } cases[] = {
      {"Jane O'Neil \\ \"x\" caf\xc3\xa9 \xf0\x9f\x98\x80", false,
       "Jane O'Neil \\ \"x\" caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\x1b]0;owned\x07\x1b[2J", false, R"(\x1b]0;owned\x07\x1b[2J)"},  // title, clear screen
      {"a\nb\tc\r", false, R"(a\x0ab\x09c\x0d)"},
      {"a\nb\tc\r", true, "a\nb\tc\\x0d"},
      {std::string("\0\x7f", 2), false, R"(\x00\x7f)"},
      {"\xc2\x9b"
       "31m",
       false, R"(\u009b31m)"},  // C1 control sequence introducer
      {"\xe2\x80\xae"
       "evil",
       false, R"(\u202eevil)"},            // right-to-left override
      {"\xff\xc3", false, R"(\xff\xc3)"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeControl(c.in, c.keepLines), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe2\x80\x83value\xe3\x80\x80"),
            "value");                                      // NBSP, em space, ideographic
  EXPECT_EQ(trimSpace("\xc2\x85x\xc2\x85"), "x");          // NEL
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");                  // invalid byte stays
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(FirstLine, TrimsAndCuts) {
  // The first trim drops the blank line at the start; cutting before it would give "". The second
  // removes the space left before the LF.
  EXPECT_EQ(firstLine("  \n GDAL 3.13.3, released 2026/01/01 \nmore\n"),
            "GDAL 3.13.3, released 2026/01/01");
  EXPECT_EQ(firstLine(" one line "), "one line");
  EXPECT_EQ(firstLine("\n\t\n"), "");
}

TEST(JoinPath, IsLexical) {
  EXPECT_EQ(joinPath({"/etc/quelto/", "quelto.env"}), "/etc/quelto/quelto.env");
  EXPECT_EQ(joinPath({"/srv/tpl/apache", "..", "runtime.env"}), "/srv/tpl/runtime.env");
  EXPECT_EQ(joinPath({"//a//b/./c/", "d"}), "/a/b/c/d");
  EXPECT_EQ(joinPath({"/..", "x"}), "/x");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays, as the path is
  // relative.
  EXPECT_EQ(joinPath({"a", "../../b"}), "../b");
  // Stays empty, where cleanPath would give ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "x"}), "x");
}

TEST(ParseInt64, AcceptsAnOptionalSign) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt64("+587", v));
  EXPECT_EQ(v, 587);
  EXPECT_TRUE(parseInt64("-3", v));
  EXPECT_EQ(v, -3);
  // The lowest int64_t: its magnitude is one above the positive maximum, so negating a parsed
  // positive value would not reach it.
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  for (const char* bad : {"", "+", "58a", " 5", "5 ", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseInt64(bad, v));
  }
}

}  // namespace
}  // namespace quelto::base
