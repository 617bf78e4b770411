/*
 * Tests the env file reader from single lines up to whole files on disk. The line grammar goes
 * through parseEnvLine directly, while the file tests write bytes into a temporary directory and
 * read them back with ParseEnvFile or walkEnvFile, comparing entries or error text. The size tests
 * build content to the byte around the line and file limits, so their arithmetic depends on the
 * reader's constants. The descriptor test counts entries under /proc/self/fd and needs Linux.
 */
#include "internal/config/env_reader.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quelto::config {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the life of one test and deletes it with its contents on destruction,
// also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "envfile-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before a reader opens the path. Writing a name again truncates the earlier file,
    // which the table tests rely on.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// A row has three outcomes: err set means a failure, err empty with no want means a line without
// an assignment, and otherwise key and value must match.
struct LineCase {
  std::string line;
  std::optional<EnvLine> want;  // nothing for blank and comment lines
  std::string err;              // non-empty: the expected message
};

// Leading blanks of an unquoted value survive in "FOO= bar", giving " bar", but not in "FOO= bar #
// note": cutting a comment trims both sides of what is left. A tab after export is no prefix, so
// "export\tFOO" becomes the key and fails on its inner tab. For "export =x" the prefix is stripped
// first, and the remaining "=x" has no key.
TEST(ParseEnvLine, Grammar) {
  const LineCase cases[] = {
      {"", std::nullopt, ""},
      {" \t \v\f ", std::nullopt, ""},
      {"# comment", std::nullopt, ""},
      {"   # indented comment=x", std::nullopt, ""},
      {"FOO=bar", EnvLine{"FOO", "bar"}, ""},
      {"  FOO = bar", EnvLine{"FOO", " bar"}, ""},
      {"\xc2\xa0\xe2\x80\x83"
       "FOO=bar\xe3\x80\x80",
       EnvLine{"FOO", "bar"}, ""},  // Unicode spaces around the line
      {"export FOO=bar", EnvLine{"FOO", "bar"}, ""},
      {"EXPORT FOO=bar", EnvLine{"FOO", "bar"}, ""},
      {"eXpOrT FOO=bar", EnvLine{"FOO", "bar"}, ""},
      {"export   FOO=bar", EnvLine{"FOO", "bar"}, ""},
      {"export\tFOO=bar", std::nullopt, "invalid environment variable name"},
      {"exportFOO=bar", EnvLine{"exportFOO", "bar"}, ""},
      {"export=1", EnvLine{"export", "1"}, ""},
      {"export", std::nullopt, "expected KEY=VALUE"},
      {"export =x", std::nullopt, "expected KEY=VALUE"},
      {"FOO==bar", EnvLine{"FOO", "=bar"}, ""},
      {"FOO=a=b=c", EnvLine{"FOO", "a=b=c"}, ""},
      {"FOO=", EnvLine{"FOO", ""}, ""},
      {"FOO=''", EnvLine{"FOO", ""}, ""},
      {"FOO=\"\"", EnvLine{"FOO", ""}, ""},
      {"FOO=\"", std::nullopt, "unterminated quoted value"},
      {"FOO='", std::nullopt, "unterminated quoted value"},
      {"FOO='abc\"", std::nullopt, "unterminated quoted value"},
      {"FOO=\"abc\\\"", std::nullopt, "unterminated escape in quoted value"},
      {"FOO=\"a\\qb\\nc\"", EnvLine{"FOO", "aqb\nc"}, ""},
      {"FOO=\"\\t\\\\\\\"\\r\\$\"", EnvLine{"FOO", "\t\\\"r$"}, ""},
      {"FOO=\"a\"b\"", EnvLine{"FOO", "a\"b"}, ""},  // inner quotes carry no meaning
      {"FOO='a\\nb'", EnvLine{"FOO", "a\\nb"}, ""},
      {"FOO='it''s'", EnvLine{"FOO", "it''s"}, ""},
      {"FOO=\"quoted\" \t", EnvLine{"FOO", "quoted"}, ""},
      {"FOO=\"quoted\" # note", std::nullopt, "unterminated quoted value"},
      {"FOO=bar # note", EnvLine{"FOO", "bar"}, ""},
      {"FOO=bar#note", EnvLine{"FOO", "bar#note"}, ""},
      {"FOO=bar\t# note", EnvLine{"FOO", "bar\t# note"}, ""},
      {"FOO= bar", EnvLine{"FOO", " bar"}, ""},
      {"FOO= bar # note", EnvLine{"FOO", "bar"}, ""},
      {"FOO= # only a comment", EnvLine{"FOO", ""}, ""},
      {"FOO= 'bar'", EnvLine{"FOO", " 'bar'"}, ""},
      {"FOO=bar \t ", EnvLine{"FOO", "bar"}, ""},
      {"FOO=a $HOME b", EnvLine{"FOO", "a $HOME b"}, ""},
      {"1ABC=x", EnvLine{"1ABC", "x"}, ""},
      {"_=x", EnvLine{"_", "x"}, ""},
      {"CL\xc3\x89_\xd9\xa3=x", EnvLine{"CL\xc3\x89_\xd9\xa3", "x"}, ""},  // letter, Arabic digit
      {"FOO-BAR=x", std::nullopt, "invalid environment variable name \"FOO-BAR\""},
      {"FOO.BAR=x", std::nullopt, "invalid environment variable name \"FOO.BAR\""},
      {"K\xff=x", std::nullopt, "invalid environment variable name \"K\\xff\""},
      {"\xef\xbb\xbfK=x", std::nullopt, "invalid environment variable name \"\\ufeffK\""},
      {"A B=x", std::nullopt, "invalid environment variable name"},
      {"A\tB=x", std::nullopt, "invalid environment variable name"},
      {"=x", std::nullopt, "expected KEY=VALUE"},
      {"FOO", std::nullopt, "expected KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseEnvLine(c.line);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Both sides must agree on having an assignment before the lines below dereference the inner
    // optional; got is a result wrapped around an optional.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->key, c.want->key);
      EXPECT_EQ((*got)->value, c.want->value);
    }
  }
}

struct FileCase {
  std::string name;
  std::string content;
  EnvMap want;
  std::string err;  // with the PATH placeholder for the file's path
};

TEST(ParseEnvFile, Files) {
  const FileCase cases[] = {
      {"empty", "", {}, ""},
      {"lf", "# c\nA=1\n\nexport B=\"two words\"\n", {{"A", "1"}, {"B", "two words"}}, ""},
      {"crlf",
       "# c\r\nA=1\r\n\r\nexport B=\"two words\"\r\n",
       {{"A", "1"}, {"B", "two words"}},
       ""},
      {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"no final newline crlf", "A=1\r\nB='2'\r", {{"A", "1"}, {"B", "2"}}, ""},
      {"lone cr inside a line", "A=x\ry\n", {{"A", "x\ry"}}, ""},
      {"first assignment wins", "FOO=1\nBAR=x\nFOO=2\n", {{"FOO", "1"}, {"BAR", "x"}}, ""},
      {"bom on first line",
       "\xef\xbb\xbf"
       "FOO=1\n",
       {{"FOO", "1"}},
       ""},
      {"bom on later line",
       "A=1\n\xef\xbb\xbf"
       "FOO=1\n",
       {},
       "PATH:2: invalid environment variable name \"\\ufeffFOO\""},
      {"error after comments", "# one\n# two\nNOEQUALS\nA=1\n", {}, "PATH:3: expected KEY=VALUE"},
      {"blank lines count", "\n\n\nA=\"x\n", {}, "PATH:4: unterminated quoted value"},
      {"crlf error line",
       "A=1\r\nB-C=2\r\n",
       {},
       "PATH:2: invalid environment variable name \"B-C\""},
      {"error on last line without newline",
       "A=1\nB=\"x\\\"",
       {},
       "PATH:2: unterminated escape in quoted value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("case.env", c.content);
    auto got = ParseEnvFile(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = c.err;
      // Overwrites the four bytes of PATH, with which each expected message here begins, by the
      // real temporary path.
      want.replace(0, 4, path);
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseEnvFile, PrefixUsesThePathAsPassed) {
  TempDir dir;
  dir.write("q.env", "# a\n# b\nbroken\n");
  const std::string relative = fs::relative(dir.path() + "/q.env").string();
  // A path with a redundant segment stays as the caller wrote it.
  const std::string dotted = dir.path() + "/./q.env";
  for (const std::string& path : {relative, dotted}) {
    SCOPED_TRACE(path);
    auto got = ParseEnvFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), path + ":3: expected KEY=VALUE");
  }
}

TEST(ParseEnvFile, MissingFileIsRecognisable) {
  TempDir dir;
  const std::string path = dir.path() + "/absent.env";
  auto got = ParseEnvFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open env file: open " + path + ": No such file or directory");
  // The not-found code must stay visible through the added "open env file: " text, so that a
  // caller can tell absence from other failures.
  EXPECT_TRUE(got.error().isNotExist());
  ASSERT_TRUE(got.error().cause().has_value());
}

// Passing the directory itself leads to EISDIR, which walkEnvFile words as a read error and which
// must not pass for a missing file.
TEST(ParseEnvFile, ReadFailureIsNotAMissingFile) {
  TempDir dir;
  auto got = ParseEnvFile(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read env file: read " + dir.path() + ": Is a directory");
  EXPECT_FALSE(got.error().isNotExist());
}

// "BIG=" takes 4 bytes and LF 1, so a value of kLimit - 5 fills the buffer exactly; CRLF costs one
// byte more, hence kLimit - 6. Without a final LF, kLimit - 5 leaves one byte free for the read
// that finds the end of file, while kLimit - 4 fills the buffer and is refused before that end is
// seen.
TEST(ParseEnvFile, LongLinesUpToTheLimit) {
  constexpr size_t kLimit = 1024 * 1024;  // a line and its LF must fit
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    size_t wantSize;  // of BIG; 0: the read fails
  } cases[] = {
      // Longer than the first 64 KiB buffer: it grows.
      {"200 KiB value", "A=1\nBIG=" + std::string(200 * 1024, 'v') + "\nC=3\n", 200 * 1024},
      {"exactly the limit", "BIG=" + std::string(kLimit - 5, 'v') + "\n", kLimit - 5},
      {"limit without final newline", "BIG=" + std::string(kLimit - 5, 'v'), kLimit - 5},
      {"limit with crlf", "BIG=" + std::string(kLimit - 6, 'v') + "\r\n", kLimit - 6},
      {"one byte over", "A=1\nBIG=" + std::string(kLimit - 4, 'v') + "\n", 0},
      {"over without final newline", "BIG=" + std::string(kLimit - 4, 'v'), 0},
      {"long comment over the limit", "# " + std::string(3 * kLimit, 'c') + "\nA=1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("long.env", c.content);
    auto got = ParseEnvFile(path);
    if (c.wantSize > 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->at("BIG"), std::string(c.wantSize, 'v'));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("read env file: " + path + ":"))
        << got.error().message();
    EXPECT_NE(got.error().message().find("line too long"), std::string::npos);
  }
}

TEST(ParseEnvFile, FileLimitComesAfterTheLinesBeforeIt) {
  TempDir dir;
  // Lines of 64 bytes, LF included, up to about size bytes.
  auto lines = [](size_t size) {
    std::string text;
    // Whole lines are added until size is reached, so the result rounds up to a multiple of 64:
    // lines(65) gives 128 bytes. The running index keeps the keys distinct, which lets the test
    // count entries as lines.
    for (size_t i = 0; text.size() < size; ++i) {
      std::string line = "K" + std::to_string(i) + "=";
      text += line + std::string(63 - line.size(), 'v') + "\n";
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string content;
    std::string err;  // a part of the message; empty: the file reads
  } cases[] = {
      {"exactly the limit", lines(kEnvMaxFileBytes), ""},
      {"one line past the limit", lines(kEnvMaxFileBytes + 1), "file too large"},
      {"a bad line before the limit", "A=1\nB=2\nbroken\n" + lines(kEnvMaxFileBytes + 1),
       ":3: expected KEY=VALUE"},
      {"a long line across the limit",
       lines(kEnvMaxFileBytes - 2 * kEnvMaxLineBytes) + "# " +
           std::string(3 * kEnvMaxLineBytes, 'c') + "\n",
       "line too long"},
      {"a short line across the limit", lines(kEnvMaxFileBytes - 16) + "# " + std::string(64, 'c'),
       "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("big.env", c.content);
    auto got = ParseEnvFile(path);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), kEnvMaxFileBytes / 64);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
  }
}

TEST(WalkEnvFile, VisitorErrorStopsWithLinePrefix) {
  TempDir dir;
  const std::string path = dir.write("v.env", "A=1\n# note\nB=2\nC=3\n");
  std::vector<std::string> seen;
  auto st = walkEnvFile(path, [&](const std::string& key, const std::string& value) {
    seen.push_back(key + "=" + value);
    // Both returns name base::Status because the lambda's return type is deduced and must be the
    // same in each.
    if (key == "B") return base::Status(base::fail(base::Err("B is not allowed")));
    return base::Status();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), path + ":3: B is not allowed");
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "B=2"}));
}

// The count includes ".", ".." and the descriptor opendir itself holds. These recur in each call,
// so it is the difference between two counts that has meaning.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr)
    ++n;
  ::closedir(d);
  return n;
}

TEST(ParseEnvFile, ClosesTheFileOnEveryWayOut) {
  TempDir dir;
  const std::string good = dir.write("good.env", "A=1\n");
  const std::string bad = dir.write("bad.env", "A=1\nbroken\n");
  const std::string huge = dir.write("huge.env", std::string(2 * 1024 * 1024, 'x'));
  const size_t before = openDescriptors();
  // Five ways out per pass: success, bad line, overlong line, directory, visitor error. A
  // descriptor leaked by one of them would raise the final count by 50.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(ParseEnvFile(good).has_value());
    EXPECT_FALSE(ParseEnvFile(bad).has_value());
    EXPECT_FALSE(ParseEnvFile(huge).has_value());
    EXPECT_FALSE(ParseEnvFile(dir.path()).has_value());
    EXPECT_FALSE(walkEnvFile(good, [](const std::string&, const std::string&) {
                   return base::Status(base::fail(base::Err("no")));
                 }).has_value());
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quelto::config
