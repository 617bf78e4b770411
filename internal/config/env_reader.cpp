#include "internal/config/env_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::config {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isKeyChar(std::string_view key, size_t& i) {
  const auto b = static_cast<unsigned char>(key[i]);
  if (b < 0x80) {
    ++i;
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
  }
  base::DecodedRune d = base::decodeRune(key.substr(i));
  i += static_cast<size_t>(d.width);
  return d.valid && (base::isLetterRune(d.rune) || base::isDigitRune(d.rune));
}

bool validKey(std::string_view key) {
  for (size_t i = 0; i < key.size();)
    if (!isKeyChar(key, i)) return false;
  return true;
}

std::string decodeDoubleQuoted(std::string_view content, bool& unterminated) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == content.size()) {
      unterminated = true;
      return {};
    }
    switch (content[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:  // \" gives ", \\ gives \, any other escape gives the character alone
        out += content[i];
    }
  }
  return out;
}

// The line scanner and the map builder below are the reader's hot path: they
// work on views of the line and allocate nothing per line once warm. The
// grammar is the one of parseEnvLine and unquoteEnvValue, which use them.

constexpr bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// base::trimSpace, with the common all-ASCII case done inline: the Unicode
// rules are asked only when a byte outside ASCII is at either end.
std::string_view trimSpaceFast(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && isASCIISpace(static_cast<unsigned char>(s[begin])))
    ++begin;
  while (end > begin && isASCIISpace(static_cast<unsigned char>(s[end - 1])))
    --end;
  s = s.substr(begin, end - begin);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80))
    return base::trimSpace(s);
  return s;
}

// "export " in any letter case, followed by exactly one blank.
bool hasExportPrefixFast(std::string_view line) {
  if (line.size() < 7 || line[6] != ' ') return false;
  constexpr std::string_view kWord = "export";
  for (size_t i = 0; i < kWord.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

enum class KeyCheck { kValid, kBlank, kInvalid };

// One pass over the key for both of its rules: a blank or tab anywhere is
// reported before any other character that a name may not hold.
KeyCheck checkKey(std::string_view key) {
  // The common case first, without a branch per byte: ASCII letters, digits
  // and '_' alone.
  static constexpr auto kNameByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[static_cast<size_t>(c)] =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    return table;
  }();
  bool plain = true;
  for (const char c : key)
    plain &= kNameByte[static_cast<unsigned char>(c)];
  if (plain) return KeyCheck::kValid;

  bool invalid = false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b >= 0x80) {
      if (key.find_first_of(" \t", i) != std::string_view::npos) return KeyCheck::kBlank;
      return (invalid || !validKey(key.substr(i))) ? KeyCheck::kInvalid : KeyCheck::kValid;
    }
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_')
      continue;
    if (b == ' ' || b == '\t') return KeyCheck::kBlank;
    invalid = true;
  }
  return invalid ? KeyCheck::kInvalid : KeyCheck::kValid;
}

// The value of an assignment: a view into raw, or into scratch when a
// double-quoted value holds escapes.
base::Expected<std::string_view> scanEnvValue(std::string_view raw, std::string& scratch) {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t'))
    raw.remove_suffix(1);
  if (raw.empty()) return std::string_view();

  const char first = raw.front();
  if (first == '"' || first == '\'') {
    if (raw.size() < 2 || raw.back() != first)
      return base::fail(base::Err("unterminated quoted value"));
    std::string_view content = raw.substr(1, raw.size() - 2);
    if (first == '\'' || content.find('\\') == std::string_view::npos) return content;
    bool unterminated = false;
    scratch = decodeDoubleQuoted(content, unterminated);
    if (unterminated) return base::fail(base::Err("unterminated escape in quoted value"));
    return std::string_view(scratch);
  }

  if (size_t comment = raw.find(" #"); comment != std::string_view::npos)
    return trimSpaceFast(raw.substr(0, comment));
  return raw;
}

struct ScannedLine {
  std::string_view key;
  std::string_view value;  // into the line or into the scratch text
};

// One physical line: false for blank and comment lines.
base::Expected<bool> scanEnvLine(std::string_view line, std::string& scratch, ScannedLine& out) {
  line = trimSpaceFast(line);
  if (line.empty() || line.front() == '#') return false;
  if (hasExportPrefixFast(line)) line = trimSpaceFast(line.substr(7));

  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return base::fail(base::Err("expected KEY=VALUE"));

  std::string_view key = trimSpaceFast(line.substr(0, eq));
  const KeyCheck check = key.empty() ? KeyCheck::kBlank : checkKey(key);
  if (check == KeyCheck::kBlank) return base::fail(base::Err("invalid environment variable name"));
  if (check == KeyCheck::kInvalid)
    return base::fail(base::errorf("invalid environment variable name {}", base::quote(key)));

  out.value = QUELTO_TRY(scanEnvValue(line.substr(eq + 1), scratch));
  out.key = key;
  return true;
}

}  // namespace

base::Expected<std::string> unquoteEnvValue(std::string_view raw) {
  std::string scratch;
  return std::string(QUELTO_TRY(scanEnvValue(raw, scratch)));
}

base::Expected<std::optional<EnvLine>> parseEnvLine(std::string_view line) {
  std::string scratch;
  ScannedLine scanned;
  if (!QUELTO_TRY(scanEnvLine(line, scratch, scanned))) return std::optional<EnvLine>();
  return std::optional<EnvLine>(EnvLine{std::string(scanned.key), std::string(scanned.value)});
}

namespace {

// The file, opened for reading and checked (see ParseEnvFile).
struct OpenedEnvFile {
  sys::Fd fd;                         // the fast way
  std::optional<sys::ReadFd> tested;  // or the directory's way
  off_t size = 0;                     // when opened
  int get() const { return tested ? tested->fd() : fd.get(); }
};

base::Expected<OpenedEnvFile> openEnvFile(const std::string& path) {
  // A name that is neither a link nor a file with several hard links, and
  // that holds a regular file, is read in every directory, whoever may write
  // there: one open and one fstat say so. O_NONBLOCK keeps a FIFO planted
  // there from blocking the open; it changes nothing for a regular file.
  OpenedEnvFile opened;
  opened.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd) {
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      opened.size = st.st_size;
      return opened;
    }
    opened.fd.reset();
  } else if (errno == ENOENT) {
    // Nothing stands at the name (a link would have given ELOOP): there is no
    // file to decide about.
    return base::fail(
        base::errorf("open env file: {}", base::Err::fromErrno("open " + path, ENOENT)));
  }
  // Anything else (a missing name, a link, a directory, a FIFO, several hard
  // links) is decided by the directory: who may write there says whether a
  // link is followed and a hard-linked file read, and gives the message.
  auto dir = sys::openDir(sys::dirName(path));
  if (!dir) return base::fail(base::errorf("open env file: {}", dir.error()));
  auto tested = sys::openRegularAt(*dir, path.substr(path.find_last_of('/') + 1));
  if (!tested) {
    // A directory opens but cannot be read: that is a read error.
    const bool isDir = tested.error().findErrno() == EISDIR;
    return base::fail(base::errorf("{} env file: {}", isDir ? "read" : "open", tested.error()));
  }
  if (!*tested) {
    return base::fail(
        base::errorf("open env file: {}", base::Err::fromErrno("open " + path, ENOENT)));
  }
  opened.size = (*tested)->info().st_size;
  opened.tested.emplace(std::move(**tested));
  return opened;
}

// The whole file, or its first kEnvMaxFileBytes and one byte more: one read
// sized by the fstat of the open, which a shorter read than asked for ends. A
// file that grew since then is read on; one that shrank ends at the read that
// returns nothing.
base::Expected<std::string> readEnvFile(int fd, off_t size, const std::string& path) {
  const size_t expected = std::min(static_cast<size_t>(std::max<off_t>(size, 0)), kEnvMaxFileBytes);
  std::string data;
  size_t total = 0;
  // One byte more than the file holds, so that the first read comes back
  // short at the end of the file.
  size_t capacity = expected + 1;
  data.resize_and_overwrite(capacity, [](char*, size_t n) { return n; });
  while (true) {
    const ssize_t n = ::read(fd, data.data() + total, capacity - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a file system that heeds O_NONBLOCK after all
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) continue;
      }
      return base::fail(
          base::errorf("read env file: {}", base::Err::fromErrno("read " + path, errno)));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kEnvMaxFileBytes) break;  // one byte past the limit says it all
    if (total < capacity) {
      if (total >= expected) break;
      continue;
    }
    capacity = std::min(std::max(2 * capacity, size_t{4096}), kEnvMaxFileBytes + 1);
    data.resize_and_overwrite(capacity, [](char*, size_t m) { return m; });
  }
  data.resize(total);
  return data;
}

// The parser itself, over the bytes read (at most one past the file limit):
// visit gets views of each assignment's key and value, valid only during the
// call. path names the file in messages.
template <class Visit>
base::Status walkData(const std::string& data, const std::string& path, Visit&& visit) {
  // Lines are taken in order up to the file limit: an error in a line before
  // it is reported first, as when the file is read as it is parsed.
  const bool tooLarge = data.size() > kEnvMaxFileBytes;
  const auto fileTooLarge = [&] {
    return base::fail(
        base::errorf("read env file: {}: file too large (limit {} bytes)", path, kEnvMaxFileBytes));
  };
  const std::string_view text(data.data(), std::min(data.size(), kEnvMaxFileBytes));
  long lineNo = 0;
  std::string scratch;
  ScannedLine scanned;
  for (size_t start = 0; start < text.size();) {
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    const size_t stop = lf == nullptr
                            ? text.size()
                            : static_cast<size_t>(static_cast<const char*>(lf) - text.data());
    ++lineNo;
    // The line and its LF (or the end of the file) must fit in the limit.
    if (stop - start + 1 > kEnvMaxLineBytes) {
      return base::fail(base::errorf("read env file: {}:{}: line too long (limit {} bytes)", path,
                                     lineNo, kEnvMaxLineBytes));
    }
    if (lf == nullptr && tooLarge) return fileTooLarge();  // the line goes on past the limit
    std::string_view line(text.data() + start, stop - start);
    start = stop + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    auto found = scanEnvLine(line, scratch, scanned);
    if (!found) return base::fail(base::errorf("{}:{}: {}", path, lineNo, found.error()));
    if (!*found) continue;
    if (auto st = visit(scanned.key, scanned.value); !st)
      return base::fail(base::errorf("{}:{}: {}", path, lineNo, st.error()));
  }
  if (tooLarge) return fileTooLarge();
  return {};
}

// The bytes of the file at path, closed before the lines are parsed.
base::Expected<std::string> readEnvPath(const std::string& path) {
  const OpenedEnvFile file = QUELTO_TRY(openEnvFile(path));
  return readEnvFile(file.get(), file.size, path);
}

base::Expected<EnvMap> mapOf(const std::string& data, const std::string& path) {
  EnvMap env;
  QUELTO_TRY(walkData(data, path, [&env](std::string_view key, std::string_view value) {
    env.try_emplace(key, value);  // the first assignment wins
    return base::Status();
  }));
  return env;
}

}  // namespace

base::Status walkEnvFile(const std::string& path, const EnvVisitor& visit) {
  const std::string data = QUELTO_TRY(readEnvPath(path));
  std::string key, value;
  return walkData(data, path, [&](std::string_view k, std::string_view v) {
    key.assign(k);  // reuses the capacity of the line before
    value.assign(v);
    return visit(key, value);
  });
}

base::Expected<EnvMap> ParseEnvFile(const std::string& path) {
  return mapOf(QUELTO_TRY(readEnvPath(path)), path);
}

base::Expected<EnvMap> ParseEnvFile(const sys::ReadFd& file, const std::string& path) {
  const std::string data = QUELTO_TRY(readEnvFile(file.fd(), file.info().st_size, path));
  return mapOf(data, path);
}

}  // namespace quelto::config
