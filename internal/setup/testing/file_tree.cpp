/*
 * Records a file tree as a sorted map and can compare two such maps or put one back on disk. A
 * snapshot walks the root with lstat, so links are recorded as links. Comparing works on the maps
 * alone, while restoring takes a fresh snapshot, removes entries that are new or of another kind,
 * then rewrites those that differ. Both passes rely on the map's order, in which a directory sorts
 * before its contents.
 */
#include "internal/setup/testing/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {

namespace {

namespace fs = std::filesystem;

// The empty relative path stands for the root itself. Appending a slash there would break a root
// that is a plain file, since "hosts/" does not name the file "hosts".
std::string joinRel(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

bool entryAt(const std::string& path, TreeEntry& entry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits beside the
  // permissions.
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  if (S_ISREG(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kFile;
    auto data = sys::readFile(path);
    entry.content = data ? *data : "<unreadable: " + data.error().message() + ">";
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kLink;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink does not end its result with a null byte, so the length has to come from n.
    if (n > 0) entry.content.assign(buf, static_cast<size_t>(n));
  }
  return true;
}

const char* kindName(TreeEntry::Kind k) {
  switch (k) {
    case TreeEntry::Kind::kFile:
      return "file";
    case TreeEntry::Kind::kDirectory:
      return "directory";
    case TreeEntry::Kind::kLink:
      return "link";
    case TreeEntry::Kind::kOther:
      break;
  }
  return "other";
}

// Entries of different kinds report only that, as comparing a file's bytes with a link's target
// would mean nothing. Otherwise the parts add up, as in "content, mode 0644 -> 0600".
std::string difference(const TreeEntry& a, const TreeEntry& b) {
  if (a.kind != b.kind) return fmt::format("kind {} -> {}", kindName(a.kind), kindName(b.kind));
  std::vector<std::string> parts;
  if (a.content != b.content)
    parts.push_back(a.kind == TreeEntry::Kind::kLink
                        ? fmt::format("link {} -> {}", a.content, b.content)
                        : std::string("content"));
  if (a.mode != b.mode && a.kind != TreeEntry::Kind::kLink)
    parts.push_back(fmt::format("mode {:04o} -> {:04o}", a.mode, b.mode));
  if (a.uid != b.uid || a.gid != b.gid) parts.push_back("owner");
  return base::join(parts, ", ");
}

base::Status errnoStatus(const std::string& what) {
  return base::fail(base::Err::fromErrno(what, errno));
}

base::Status putEntry(const std::string& path, const TreeEntry& want) {
  const std::string tmp = path + ".restore-tmp";
  switch (want.kind) {
    case TreeEntry::Kind::kDirectory:
      // A directory of this name may already be there with only its mode or owner changed, so
      // EEXIST is no failure. The chmod after the switch is still needed for a new one, because
      // mkdir applies the umask.
      if (::mkdir(path.c_str(), want.mode) != 0 && errno != EEXIST)
        return errnoStatus("mkdir " + path);
      break;
    case TreeEntry::Kind::kFile:
      (void)::unlink(tmp.c_str());
      // Content, mode and owner are all set on the temporary file before the rename, so the final
      // name never shows a half-restored file.
      QUELTO_TRY(sys::writeFileSync(tmp, want.content, want.mode));
      if (::chmod(tmp.c_str(), want.mode) != 0) return errnoStatus("chmod " + tmp);
      if (::lchown(tmp.c_str(), want.uid, want.gid) != 0) return errnoStatus("chown " + tmp);
      if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // A file mounted over (a container's /etc/hosts) cannot be renamed
        // onto: it is rewritten in place.
        if (errno != EBUSY && errno != EXDEV) return errnoStatus("rename " + tmp);
        (void)::unlink(tmp.c_str());
        // This path gives up the atomic swap and leaves the switch with break, so that the mode
        // and owner are set on the real path below.
        QUELTO_TRY(sys::writeFileSync(path, want.content, want.mode));
        break;
      }
      return {};
    case TreeEntry::Kind::kLink:
      (void)::unlink(tmp.c_str());
      // symlink cannot replace an existing name, hence the detour through a temporary one. The
      // link returns early because the chmod below would follow it and change its target.
      if (::symlink(want.content.c_str(), tmp.c_str()) != 0) return errnoStatus("symlink " + tmp);
      (void)::lchown(tmp.c_str(), want.uid, want.gid);
      if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoStatus("rename " + tmp);
      return {};
    case TreeEntry::Kind::kOther:
      return {};  // sockets and the like are nothing a test saves
  }
  if (::chmod(path.c_str(), want.mode) != 0) return errnoStatus("chmod " + path);
  if (::lchown(path.c_str(), want.uid, want.gid) != 0) return errnoStatus("chown " + path);
  return {};
}

}  // namespace

FileTree snapshotTree(const std::string& root) {
  FileTree tree;
  TreeEntry top;
  if (!entryAt(root, top)) return tree;
  tree[""] = top;
  if (top.kind != TreeEntry::Kind::kDirectory) return tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    TreeEntry entry;
    // With root "/tmp/t/etc", the path "/tmp/t/etc/sub/a" becomes "sub/a". The extra one skips the
    // slash, so root must be given without a trailing slash.
    if (entryAt(path, entry)) tree[path.substr(root.size() + 1)] = std::move(entry);
  }
  return tree;
}

std::vector<std::string> treeChanges(const FileTree& before, const FileTree& after,
                                     bool (*skip)(const std::string& path)) {
  std::vector<std::string> out;
  auto skipped = [&](const std::string& p) { return skip != nullptr && skip(p); };
  for (const auto& [path, entry] : before) {
    if (skipped(path)) continue;
    auto it = after.find(path);
    if (it == after.end()) {
      out.push_back("removed " + path);
    } else if (!(it->second == entry)) {
      out.push_back("changed " + path + " (" + difference(entry, it->second) + ")");
    }
  }
  for (const auto& [path, entry] : after)
    if (!skipped(path) && !before.contains(path)) out.push_back("added " + path);
  // The key starts at the first blank, which leaves out the leading word: "removed gone.conf"
  // sorts before "changed mode.conf" because only the paths count.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  return out;
}

base::Status restoreTree(const std::string& root, const FileTree& snapshot) {
  const FileTree now = snapshotTree(root);
  // Whatever is new or of another kind goes first, deepest paths first.
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    auto want = snapshot.find(it->first);
    if (want != snapshot.end() && want->second.kind == it->second.kind) continue;
    std::error_code ec;
    // An absent root has an empty snapshot, so its "" entry is unwanted and the root itself goes.
    // A link is removed without touching its target.
    fs::remove_all(joinRel(root, it->first), ec);
    if (ec)
      return base::fail(base::Err("remove " + joinRel(root, it->first) + ": " + ec.message()));
  }
  // Then every saved entry that differs, parents before children.
  for (const auto& [rel, want] : snapshot) {
    // The map now predates the removals above, yet an entry removed for its kind still differs
    // from want and is therefore recreated here.
    auto have = now.find(rel);
    if (have != now.end() && have->second == want) continue;
    QUELTO_TRY(putEntry(joinRel(root, rel), want));
  }
  return {};
}

}  // namespace quelto::setup::testing
