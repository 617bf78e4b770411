/*
 * Checks the JSON text by exact comparison and the file writing against a real temporary
 * directory. The first tests need no files: they feed byte strings to jsonQuote and whole Result
 * values to resultJSON. The ResultFileTest cases then write result_ under different umasks, over
 * earlier files, links and leftovers, and to paths that must fail. After a write that should
 * succeed they call expectDocument, which looks at type, mode, owner, content and stray temporary
 * files together.
 */
#include "internal/setup/result_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using testing::TempDir;

TEST(JSONQuote, EscapesAndReplacesWhatJSONCannotCarry) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "admin", R"("admin")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"two-, three- and four-byte UTF-8", "é € 𝄞", "\"é € 𝄞\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"Latin-1 byte", "caf\xe9", R"("caf\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut sequence at the end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"cut sequence before ASCII", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"bytes never in UTF-8", "\xfe\xff", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonQuote(c.in), c.out);
  }
}

// Container and GoogleConfigured keep their default, so the document shows both true and false for
// facts that nobody set and facts that were.
Result fullResult() {
  Result r;
  r.Existing = true;
  r.URL = "https://q.example.org";
  r.AdminUsername = "admin";
  r.Started = true;
  r.GDAL = "3.13.3";
  r.QGISStarted = false;
  r.RasterPreview = true;
  r.ApacheConfigured = true;
  r.TLSState = "active";
  // Midnight UTC of 18 March 2099 plus 14 hours, which the document must show as
  // 2099-03-18T14:00:00Z whatever the local time zone.
  r.TLSCertificateExpires =
      std::chrono::sys_days{std::chrono::year{2099} / 3 / 18} + std::chrono::hours(14);
  r.SMTPConfigured = true;
  r.SecretGenerated = true;
  r.BootstrapStripped = true;
  // The quotes here and the newline in the warning show that list elements are escaped like any
  // other text.
  r.RemainingActions = {"certbot --apache -d q.example.org", "then \"rerun\""};
  r.Warnings = {"QGIS unavailable: exit status 1\nsecond line"};
  return r;
}

// The comparison covers the order of the keys, the indentation and the final newline, so a new or
// moved field in resultJSON needs a change here too.
TEST(ResultJSON, EveryFactOfTheSummary) {
  EXPECT_EQ(resultJSON(fullResult()), R"({
  "existing_installation": true,
  "container_mode": false,
  "url": "https://q.example.org",
  "started": true,
  "gdal_version": "3.13.3",
  "qgis_started": false,
  "raster_preview": true,
  "apache_configured": true,
  "tls_state": "active",
  "tls_certificate_expires": "2099-03-18T14:00:00Z",
  "smtp_configured": true,
  "google_drive_configured": false,
  "admin_username": "admin",
  "secret_key_generated": true,
  "bootstrap_stripped": true,
  "remaining_actions": [
    "certbot --apache -d q.example.org",
    "then \"rerun\""
  ],
  "warnings": [
    "QGIS unavailable: exit status 1\nsecond line"
  ]
}
)");
}

// Three kinds of absence are told apart: a flag is false, a text or the expiry is null, a list is
// []. Container is set only so that one value differs from the defaults.
TEST(ResultJSON, AbsentFactsAreNullAndEmptyLists) {
  Result r;
  r.Container = true;
  EXPECT_EQ(resultJSON(r), R"({
  "existing_installation": false,
  "container_mode": true,
  "url": null,
  "started": false,
  "gdal_version": null,
  "qgis_started": false,
  "raster_preview": false,
  "apache_configured": false,
  "tls_state": null,
  "tls_certificate_expires": null,
  "smtp_configured": false,
  "google_drive_configured": false,
  "admin_username": null,
  "secret_key_generated": false,
  "bootstrap_stripped": false,
  "remaining_actions": [],
  "warnings": []
}
)");
}

// A failed read and an empty file look the same, so compare the result only with text that is not
// empty.
std::string readOrEmpty(const std::string& path) {
  auto content = sys::readFile(path);
  return content ? *content : "";
}

// The temporary files of a replacement of name left in dir.
std::vector<std::string> temporaryFiles(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string entryName = entry.path().filename();
    // Only the start of the name is compared, since the rest differs from one replacement to the
    // next.
    if (entryName.starts_with(name + std::string(sys::kReplaceInfix))) found.push_back(entryName);
  }
  return found;
}

// text as a regular expression that matches only itself.
std::string literal(const std::string& text) {
  // In the replacement $& stands for the matched character, so a.b becomes a\.b and the dots in
  // paths match nothing but dots.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// What an interrupted replacement of result.json leaves behind.
constexpr char kLeftover[] = "result.json.quelto-setup.0123456789abcdef.tmp";

// The framework builds a new fixture for each test, so tests share no directory; the cases of one
// table do share it and must clear up between them.
class ResultFileTest : public ::testing::Test {
 protected:
  void expectDocument(const std::string& path) const {
    SCOPED_TRACE(path);
    // lstat does not follow a link, so a link left at path fails the check for a regular file even
    // if its target holds the right document.
    auto info = sys::lstatPath(path);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->isRegular);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(info->mode & 07777, 0600u);
    EXPECT_EQ(info->uid, ::geteuid());
    EXPECT_EQ(readOrEmpty(path), resultJSON(result_));
    const std::string name = path.substr(path.find_last_of('/') + 1);
    EXPECT_EQ(temporaryFiles(sys::dirName(path), name), std::vector<std::string>{})
        << "no temporary file is left";
  }

  TempDir dir_{"quelto-result"};
  Result result_ = fullResult();
};

TEST_F(ResultFileTest, Mode0600WhateverTheUmaskAndTheFileBefore) {
  struct Case {
    const char* name;
    mode_t umask;
    const char* before;  // content of an earlier file, or null for none
    mode_t beforeMode;
  } cases[] = {
      {"new file, usual umask", 022, nullptr, 0},
      {"new file, no umask", 0, nullptr, 0},
      {"new file, strict umask", 077, nullptr, 0},
      {"replaces a readable file", 022, "old facts that are longer than the new ones", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("result.json");
    // The cases share one path, so the file of the case before has to go; for the first case there
    // is none, and the result is ignored.
    static_cast<void>(sys::removePath(path));
    // The padding makes the old file longer than the document, so writing over it in place without
    // truncating would leave a tail of x that the comparison finds.
    if (c.before != nullptr)
      dir_.write("result.json", std::string(c.before) + std::string(4096, 'x'), c.beforeMode);
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could otherwise return with it still changed.
    const mode_t old = ::umask(c.umask);
    auto st = WriteResultFile(path, result_);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    expectDocument(path);
  }
}

TEST_F(ResultFileTest, NeverWritesThroughALink) {
  // Its content and its mode 0644 both differ from what a result file gets, so a write or a chmod
  // that followed the link would show.
  const std::string victim = dir_.write("victim", "keep\n", 0644);
  struct Case {
    const char* name;
    const char* link;  // the entry that is a link to victim
  } cases[] = {
      {"the result path is a link", "result.json"},
      {"a leftover temporary file is a link", kLeftover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("result.json");
    // Clears the document of the case before; otherwise symlink would fail with EEXIST wherever
    // the link is to take the same name.
    static_cast<void>(sys::removePath(path));
    ASSERT_EQ(::symlink(victim.c_str(), dir_.file(c.link).c_str()), 0);
    auto st = WriteResultFile(path, result_);
    ASSERT_TRUE(st) << st.error().message();
    expectDocument(path);
    EXPECT_EQ(readOrEmpty(victim), "keep\n");
    auto info = sys::lstatPath(victim);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 07777, 0644u);
  }
}

TEST_F(ResultFileTest, ALeftoverTemporaryFileIsReplaced) {
  // Both the cut text and the mode 0644 would show up in expectDocument if this file were reused
  // as it is.
  dir_.write(kLeftover, "half a docu", 0644);
  auto st = WriteResultFile(dir_.file("result.json"), result_);
  ASSERT_TRUE(st) << st.error().message();
  expectDocument(dir_.file("result.json"));
}

TEST_F(ResultFileTest, FailuresNameThePathAndLeaveNoTemporaryFile) {
  dir_.write("taken/result.json/inside", "");  // a directory where the file should go
  struct Case {
    const char* name;
    std::string path;
    // A pattern because the temporary name holds 16 random hex digits; the fixed parts go through
    // literal.
    std::string message;  // a pattern
  } cases[] = {
      {"missing directory", dir_.file("missing/result.json"),
       literal("open " + dir_.file("missing") + ": No such file or directory")},
      {"a directory is in the way", dir_.file("taken/result.json"),
       literal("rename " + dir_.file("taken/result.json.quelto-setup.")) + "[0-9a-f]{16}" +
           literal(".tmp " + dir_.file("taken/result.json") + ": Is a directory")},
      {"names a directory", dir_.path() + "/", literal(dir_.path() + "/ does not name a file")},
      {"a file as directory", dir_.file("taken/result.json/inside/x"),
       literal("open " + dir_.file("taken/result.json/inside") + ": Not a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = WriteResultFile(c.path, result_);
    ASSERT_FALSE(st);
    // regex_match has to cover the whole message, so extra text before or after the expected part
    // fails too.
    EXPECT_TRUE(std::regex_match(st.error().message(), std::regex(c.message)))
        << st.error().message();
  }
  EXPECT_EQ(temporaryFiles(dir_.file("taken"), "result.json"), std::vector<std::string>{})
      << "the temporary file goes when the rename fails";
  // The directory in the way must survive the failed rename with its content.
  EXPECT_TRUE(sys::statPath(dir_.file("taken/result.json/inside")));
}

TEST_F(ResultFileTest, FromTheEnvironment) {
  const std::string path = dir_.file("from-env.json");
  // Unset and empty both count as success, and the lstat below shows that neither made a file.
  EXPECT_TRUE(writeResultFileFromEnv(Environment{}, result_));
  EXPECT_TRUE(writeResultFileFromEnv(Environment{{kResultFileVariable, ""}}, result_));
  EXPECT_FALSE(sys::lstatPath(path));
  {
    auto st = writeResultFileFromEnv(Environment{{kResultFileVariable, path}}, result_);
    ASSERT_TRUE(st) << st.error().message();
    expectDocument(path);
  }
  {
    auto st = writeResultFileFromEnv(Environment{{kResultFileVariable, dir_.file("no/such.json")}},
                                     result_);
    ASSERT_FALSE(st);
    // The label comes first and the cause from WriteResultFile follows unchanged, still naming the
    // directory that could not be opened.
    EXPECT_EQ(st.error().message(),
              "Result file not written: open " + dir_.file("no") + ": No such file or directory");
  }
}

}  // namespace
}  // namespace quelto::setup
