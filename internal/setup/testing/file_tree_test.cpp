/*
 * Exercises snapshot, comparison and restore on real files in a temporary directory. Each test
 * takes a snapshot, alters the disk, restores and then compares a new snapshot with the first. One
 * covers a directory with mixed changes, the other a root that is a single file and a root that
 * does not exist.
 */
#include "internal/setup/testing/file_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"

namespace quelto::setup::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests of the machine rely on this to put /etc back: every kind of
// change must show, and every kind must be undone.
TEST(FileTree, ChangesShowAndRestoreUndoesThem) {
  TempDir dir("quelto-tree");
  const std::string root = dir.file("etc");
  dir.write("etc/a.conf", "a\n");
  dir.write("etc/mode.conf", "m\n", 0600);
  dir.write("etc/gone.conf", "g\n");
  dir.write("etc/sub/becomes-dir", "f\n");
  ASSERT_EQ(::symlink("../a.conf", (root + "/sub/link.conf").c_str()), 0);
  const FileTree before = snapshotTree(root);

  dir.write("etc/a.conf", "changed\n");
  ASSERT_EQ(::chmod((root + "/mode.conf").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((root + "/gone.conf").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/sub/link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("../mode.conf", (root + "/sub/link.conf").c_str()), 0);
  // The file has to go before a directory can take its name; the write below then needs that
  // directory for inner.
  ASSERT_EQ(::unlink((root + "/sub/becomes-dir").c_str()), 0);
  dir.write("etc/sub/becomes-dir/inner", "i\n");
  dir.write("etc/new/deep/file", "n\n");

  // The order follows the paths and ignores the leading word. The directory sub is not listed
  // although its contents changed, because a directory entry holds only kind, mode and owner.
  EXPECT_THAT(treeChanges(before, snapshotTree(root)),
              ElementsAre("changed a.conf (content)", "removed gone.conf",
                          "changed mode.conf (mode 0600 -> 0644)", "added new", "added new/deep",
                          "added new/deep/file", "changed sub/becomes-dir (kind file -> directory)",
                          "added sub/becomes-dir/inner",
                          "changed sub/link.conf (link ../a.conf -> ../mode.conf)"));
  ASSERT_TRUE(restoreTree(root, before));
  EXPECT_THAT(treeChanges(before, snapshotTree(root)), IsEmpty());
  EXPECT_EQ(snapshotTree(root), before);
}

TEST(FileTree, SingleFilesAndAbsentRoots) {
  TempDir dir("quelto-tree");
  const std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
  // For a plain file the tree has one entry, under the empty path.
  const FileTree file = snapshotTree(hosts);
  dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 added.test\n");
  ASSERT_TRUE(restoreTree(hosts, file));
  EXPECT_EQ(snapshotTree(hosts), file);

  // A tree that was not there before goes again.
  const std::string absent = dir.file("var/lib/tool");
  const FileTree none = snapshotTree(absent);
  EXPECT_THAT(none, IsEmpty());
  dir.write("var/lib/tool/state", "x");
  ASSERT_TRUE(restoreTree(absent, none));
  // Restoring an empty tree removes the root only; the parents made along with it stay.
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_TRUE(fs::exists(dir.file("var/lib")));
}

}  // namespace
}  // namespace quelto::setup::testing
