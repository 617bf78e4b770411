/*
 * Runs nonDirectoryExists and readFile on real files in a fresh temporary directory per test,
 * covering links, a file longer than one read buffer and the exact error texts.
 */
#include "internal/sys/file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quelto::sys {
namespace {

namespace fs = std::filesystem;

TEST(NonDirectoryExists, FollowsLinksAndRejectsDirectories) {
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a named string.
  std::string tmpl = (fs::temp_directory_path() / "quelto-exists-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/file").close();
  fs::create_symlink(dir + "/file", dir + "/link");
  fs::create_symlink(dir, dir + "/dirlink");
  fs::create_symlink(dir + "/none", dir + "/dangling");
  EXPECT_TRUE(nonDirectoryExists(dir + "/file"));
  EXPECT_TRUE(nonDirectoryExists(dir + "/link"));
  EXPECT_FALSE(nonDirectoryExists(dir));
  EXPECT_FALSE(nonDirectoryExists(dir + "/dirlink"));
  EXPECT_FALSE(nonDirectoryExists(dir + "/dangling"));
  EXPECT_FALSE(nonDirectoryExists(dir + "/none"));
  EXPECT_FALSE(nonDirectoryExists(""));
  fs::remove_all(dir);
}

TEST(ReadFile, ReadsTheWholeFileAndNamesThePathOnFailure) {
  std::string tmpl = (fs::temp_directory_path() / "quelto-read-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  // Several reads' worth, with a byte of every value.
  std::string content;
  // 200000 bytes exceed twelve buffers of 16384 (196608), so readFile has to join at least
  // thirteen reads.
  for (int i = 0; i < 200000; ++i)
    content.push_back(static_cast<char>(i % 256));
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // readFile opens it.
  std::ofstream(dir + "/big", std::ios::binary) << content;
  auto got = readFile(dir + "/big");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);

  auto missing = readFile(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none: No such file or directory");
  // Opening a directory read-only succeeds; the read is what fails, hence "read" and not "open" in
  // the message.
  auto directory = readFile(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir + ": Is a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelto::sys
