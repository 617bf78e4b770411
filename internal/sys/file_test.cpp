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

}  // namespace
}  // namespace quelto::sys
