// Shared pieces of the fuzz targets: a failed property aborts the run, which
// libFuzzer reports as a crash with the input that caused it; a scratch file
// gives the file readers real bytes on disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quelto::fuzz {

[[noreturn]] inline void failProperty(const char* file, int line, const char* what,
                                      const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::quelto::fuzz::failProperty(__FILE__, __LINE__, #cond, detail); \
  } while (false)

// One regular file per fuzzing process, in a directory of its own (the file
// readers treat a file in a directory others can write with suspicion),
// rewritten for every input and removed at exit. A crash leaves it behind: the
// runner gives each run a parent directory in QUELTO_FUZZ_SCRATCH and removes
// that. Without it the directory goes in /dev/shm when there is one, so the
// disk is not worn.
class ScratchFile {
 public:
  ScratchFile() {
    const char* parent = std::getenv("QUELTO_FUZZ_SCRATCH");
    if (parent == nullptr || *parent == '\0')
      parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(parent) + "/quelto-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = dir;
    path_ = dir + "/input.env";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror("create scratch file");
      std::abort();
    }
    ::close(fd);
  }
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  void write(std::string_view content) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      std::perror("open scratch file");
      std::abort();
    }
    while (!content.empty()) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      if (n <= 0) {
        std::perror("write scratch file");
        std::abort();
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  std::string path_;
};

// A printable form of bytes for failure messages.
inline std::string show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "\"";
}

}  // namespace quelto::fuzz
