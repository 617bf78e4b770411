// File-system primitives with errno-carrying errors ("open PATH: reason").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::sys {

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from lstatPath
  off_t size = 0;
  mode_t mode = 0;  // permission bits and the file type bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  // Which file this is, and when its content last changed: a file replaced
  // or rewritten has another identity.
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
};

// The fields of a struct stat that the tool looks at.
FileInfo fileInfoFromStat(const struct stat& st);

// stat(2), following symbolic links: "stat PATH: reason".
base::Expected<FileInfo> statPath(const std::string& path);
// lstat(2): "lstat PATH: reason".
base::Expected<FileInfo> lstatPath(const std::string& path);

// The path is not empty, its status can be read (following links) and it is
// not a directory. A probe: it never fails, it answers false.
bool nonDirectoryExists(const std::string& path);

// The whole file: "open PATH: reason" / "read PATH: reason".
base::Expected<std::string> readFile(const std::string& path);

// Reads at most limit bytes from fd; a longer file is an error that names
// path and the limit, and nothing of it is returned.
base::Expected<std::string> readBounded(int fd, const std::string& path, size_t limit);

// Creates the file with mode (subject to the umask) or truncates it, writes
// data, and fsyncs it before closing, so a later rename publishes complete
// content. An existing file keeps its mode.
base::Status writeFileSync(const std::string& path, std::string_view data, mode_t mode);

// fsync of a directory, so a rename inside it survives a crash.
base::Status fsyncDir(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);

base::Status renamePath(const std::string& from, const std::string& to);
base::Status removePath(const std::string& path);
base::Status chmodPath(const std::string& path, mode_t mode);

// mkdir -p with mode for every directory it creates (subject to the umask).
base::Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace quelto::sys
