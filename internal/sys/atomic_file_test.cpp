#include "internal/sys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelto::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir(const std::string& name, mode_t mode) {
    const std::string d = root_ + "/" + name;
    fs::create_directories(d);
    ::chmod(d.c_str(), mode);
    return d;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

TEST_F(AtomicFileTest, OpenRegularRefusesWhatItMustNotReadOrWaitOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& file)> make;
    bool foreignDir;
    std::string want;  // content read, "-" for nothing there, else a part of the error
  };
  const Case cases[] = {
      {"a regular file", [](auto&, auto& f) { write(f, "data"); }, true, "data"},
      {"missing", [](auto&, auto&) {}, true, "-"},
      {"a FIFO without a writer", [](auto&, auto& f) { ::mkfifo(f.c_str(), 0666); }, true,
       "is not a regular file"},
      {"a directory", [](auto&, auto& f) { fs::create_directory(f); }, true, "Is a directory"},
      {"a link in a directory others can write",
       [this](auto&, auto& f) {
         write(root_ + "/secret", "root only");
         fs::create_symlink(root_ + "/secret", f);
       },
       true, "is a symbolic link in a directory another user can write"},
      {"a root link in a root-only directory",
       [this](auto&, auto& f) {
         write(root_ + "/secret", "root made this link");
         fs::create_symlink(root_ + "/secret", f);
       },
       false, "root made this link"},
      {"a hard link in a directory others can write",
       [this](auto&, auto& f) {
         write(root_ + "/secret", "root only");
         fs::create_hard_link(root_ + "/secret", f);
       },
       true, "has 2 hard links"},
      {"a device", [](auto&, auto& f) { ::mknod(f.c_str(), S_IFCHR | 0666, makedev(1, 3)); }, true,
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/d");
    fs::remove(root_ + "/secret");
    const std::string d = dir("d", c.foreignDir ? 01777 : 0755);
    const std::string f = d + "/quelto.env";
    c.make(d, f);
    auto got = readRegularFile(f, 1024);
    if (c.want == "-") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(*got);
    } else if (got && *got) {
      EXPECT_EQ(**got, c.want);
    } else {
      ASSERT_FALSE(got) << "nothing read where " << c.want << " was expected";
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
      EXPECT_THAT(got.error().message(), HasSubstr(f));
    }
  }
}

TEST_F(AtomicFileTest, ReadsAreBounded) {
  const std::string d = dir("d", 0755);
  write(d + "/exact", std::string(100, 'x'));
  write(d + "/over", std::string(101, 'x'));
  auto exact = readRegularFile(d + "/exact", 100);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 100u);
  auto over = readRegularFile(d + "/over", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), d + "/over is larger than 100 bytes; refusing to read it");
  EXPECT_EQ(over.error().findErrno(), EFBIG);
}

TEST_F(AtomicFileTest, ReplaceWritesANewInodeWithTheModeAndLeavesNothingBehind) {
  const std::string d = dir("d", 01777);
  const std::string target = d + "/quelto.env";
  write(target, "old\n");
  ::chmod(target.c_str(), 0644);
  const std::string observer = root_ + "/observer";
  fs::create_hard_link(target, observer);
  // What an interrupted replacement left, and a name that merely looks alike.
  write(d + "/quelto.env.quelto-setup.0123456789abcdef.tmp", "stale");
  write(d + "/quelto.env.quelto-setup.notours.tmp", "other");

  int preparedFd = -1;
  ReplaceOptions options;
  options.mode = 0640;
  options.prepare = [&](int fd) -> base::Status {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "nobody else may open it before its owner is set";
    preparedFd = fd;
    return {};
  };
  ASSERT_TRUE(replaceFile(target, "new\n", options));
  EXPECT_GE(preparedFd, 0);
  EXPECT_EQ(read(target), "new\n");
  EXPECT_EQ(read(observer), "old\n") << "the old inode is never written";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d))
    names.push_back(e.path().filename().string());
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("quelto.env", "quelto.env.quelto-setup.notours.tmp"));
}

TEST_F(AtomicFileTest, PrepareFailureNamesThePathNotTheDescriptor) {
  const std::string d = dir("d", 0755);
  write(d + "/site.conf", "old\n");
  ReplaceOptions options;
  options.prepare = [](int fd) -> base::Status {
    return base::fail(base::Err::fromErrno("chown /proc/self/fd/" + std::to_string(fd), EPERM));
  };
  auto st = replaceFile(d + "/site.conf", "new\n", options);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::MatchesRegex("chown " + d +
                                      "/site\\.conf\\.quelto-setup\\.[0-9a-f]{16}\\.tmp: Operation "
                                      "not permitted"));
  EXPECT_EQ(st.error().findErrno(), EPERM);
  EXPECT_EQ(read(d + "/site.conf"), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator{}), 1);
}

// The descriptor's name is replaced where it stands whole: "/proc/self/fd/7"
// is not the start of "/proc/self/fd/70".
TEST(NameFdPath, ReplacesTheWholeNumberOnly) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"chown /proc/self/fd/7: denied", "chown /etc/quelto/quelto.env: denied"},
      {"chown /proc/self/fd/70: denied", "chown /proc/self/fd/70: denied"},
      {"/proc/self/fd/70 and /proc/self/fd/7", "/proc/self/fd/70 and /etc/quelto/quelto.env"},
      {"nothing to name", "nothing to name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Err named =
        nameFdPath(base::Err::withErrno(c.message, EPERM), 7, "/etc/quelto/quelto.env");
    EXPECT_EQ(named.message(), c.want);
    EXPECT_EQ(named.findErrno(), EPERM);
  }
}

}  // namespace
}  // namespace quelto::sys
