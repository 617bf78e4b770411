/*
 * Compares unifiedDiff with the system's diff command on small texts, and checks the whole-text
 * replacement on long ones. gnuDiff writes each table case to two temporary files and its output
 * is the expected value, so a diff program must be reachable through the shell. The long texts are
 * checked against fixed strings, since GNU diff would show just the changed line with its context.
 */
#include "internal/base/diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quelto::base {
namespace {

struct DiffCase {
  std::string name;
  std::string before;
  std::string after;
};

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += "line " + std::to_string(i) + "\n";
  return s;
}

// GNU diff -u on the same texts, its two time-stamped header lines replaced
// by the names the helper is given.
std::string gnuDiff(const std::string& before, const std::string& after) {
  const std::string dir = ::testing::TempDir();
  const std::string a = dir + "/quelto-diff-a";
  const std::string b = dir + "/quelto-diff-b";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before diff reads them.
  std::ofstream(a, std::ios::binary) << before;
  std::ofstream(b, std::ios::binary) << after;
  const std::string command = "diff -u " + a + " " + b;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.append(buf, n);
  ::pclose(pipe);
  if (out.empty()) return out;
  // The second newline ends the +++ line; what follows starts at the first @@.
  const size_t second = out.find('\n', out.find('\n') + 1);
  return "--- old\n+++ new\n" + out.substr(second + 1);
}

TEST(UnifiedDiff, PrintsWhatGNUDiffPrints) {
  const DiffCase cases[] = {
      {"equal", lines(1, 5), lines(1, 5)},
      {"one line changed in the middle", lines(1, 20), lines(1, 9) + "changed\n" + lines(11, 20)},
      {"two changes far apart are two hunks", lines(1, 30),
       "first\n" + lines(2, 28) + "last\n" + lines(30, 30)},
      {"two changes close together are one hunk", lines(1, 20),
       lines(1, 5) + "a\n" + lines(7, 11) + "b\n" + lines(13, 20)},
      {"from nothing", "", lines(1, 3)},
      {"to nothing", lines(1, 3), ""},
      {"lines added at the end", lines(1, 6), lines(1, 8)},
      {"lines removed at the start", lines(1, 8), lines(3, 8)},
      {"no newline at the end of the old text", "a\nb", "a\nb\n"},
      {"no newline at the end of the new text", "a\nb\nc\n", "a\nb\nd"},
      {"a replaced block", lines(1, 12), lines(1, 4) + "x\ny\nz\n" + lines(9, 12)},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unifiedDiff("old", "new", c.before, c.after), gnuDiff(c.before, c.after));
  }
}

TEST(UnifiedDiff, VeryLongTextsAreReplacedWhole) {
  // 5000 * 5000 is 25,000,000 cells, above the limit of 16 << 20 = 16,777,216, so even equal lines
  // are removed and added again.
  const std::string before = lines(1, 5000);
  const std::string after = lines(1, 4999) + "changed\n";
  const std::string diff = unifiedDiff("old", "new", before, after);
  EXPECT_TRUE(diff.starts_with("--- old\n+++ new\n@@ -1,5000 +1,5000 @@\n-line 1\n"))
      << diff.substr(0, 200);
  EXPECT_TRUE(diff.ends_with("+changed\n"));
}

}  // namespace
}  // namespace quelto::base
