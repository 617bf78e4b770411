/*
 * Reads env files: parseEnvLine turns one line into an assignment or nothing, and walkEnvFile
 * feeds it the lines of a file and hands the assignments to a visitor. Data moves through one
 * growing buffer in which start and end mark the unhandled bytes; a line is a view into it, so it
 * must be handled before the buffer is shifted or resized. ParseEnvFile is a walk whose visitor
 * fills an EnvMap. The first error ends the walk, and errors tied to a line carry the path and
 * line number.
 */
#include "internal/config/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/text.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::config {

namespace {

// Lines start in a 64 KiB buffer that grows on demand; a line that does not fit
// in 1 MiB, its LF included, ends the reading.
constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLineBuffer = kEnvMaxLineBytes;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Steps i past one character, accepted or not; i must be below key.size(). ASCII is settled by
// ranges, and longer sequences must decode to a letter or digit.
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

// True for an empty key, which the caller has to rule out; a digit may come first, as in "1ABC".
bool validKey(std::string_view key) {
  for (size_t i = 0; i < key.size();)
    if (!isKeyChar(key, i)) return false;
  return true;
}

// "export " in any letter case, followed by exactly one blank.
bool hasExportPrefix(std::string_view line) {
  return line.size() >= 7 && line[6] == ' ' && base::equalFoldASCII(line.substr(0, 6), "export");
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
    // In "abc\" the content between the quotes is abc\, so the last backslash has nothing to
    // escape and the value is refused.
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

}  // namespace

base::Result<std::string> unquoteEnvValue(std::string_view raw) {
  // Trailing blanks go first so that a closing quote is the last byte for the check below. In
  // "quoted" # note the last byte is e, so the value counts as unterminated.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t'))
    raw.remove_suffix(1);
  if (raw.empty()) return std::string();

  const char first = raw.front();
  if (first == '"' || first == '\'') {
    // The size check catches a lone quote, whose first and last byte are the same one.
    if (raw.size() < 2 || raw.back() != first)
      return base::fail(base::Err("unterminated quoted value"));
    std::string_view content = raw.substr(1, raw.size() - 2);
    if (first == '\'') return std::string(content);
    bool unterminated = false;
    std::string value = decodeDoubleQuoted(content, unterminated);
    if (unterminated) return base::fail(base::Err("unterminated escape in quoted value"));
    return value;
  }

  if (size_t comment = raw.find(" #"); comment != std::string_view::npos)
    return std::string(base::trimSpace(raw.substr(0, comment)));
  return std::string(raw);
}

base::Result<std::optional<EnvLine>> parseEnvLine(std::string_view line) {
  line = base::trimSpace(line);
  if (line.empty() || line.front() == '#') return std::optional<EnvLine>();
  if (hasExportPrefix(line)) line = base::trimSpace(line.substr(7));

  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return base::fail(base::Err("expected KEY=VALUE"));

  std::string_view key = base::trimSpace(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos)
    return base::fail(base::Err("invalid environment variable name"));
  if (!validKey(key))
    return base::fail(base::errorf("invalid environment variable name {}", base::quote(key)));

  auto value = unquoteEnvValue(line.substr(eq + 1));
  if (!value) return base::fail(value.error());
  return std::optional<EnvLine>(EnvLine{std::string(key), std::move(*value)});
}

base::Status walkEnvFile(const std::string& path, const EnvVisitor& visit) {
  auto dir = sys::openDir(sys::dirName(path));
  if (!dir) return base::fail(base::errorf("open env file: {}", dir.error()));
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  auto opened = sys::openRegularAt(*dir, path.substr(path.find_last_of('/') + 1));
  if (!opened) {
    // A directory opens but cannot be read: that is a read error, as before.
    const bool isDir = opened.error().findErrno() == EISDIR;
    return base::fail(base::errorf("{} env file: {}", isDir ? "read" : "open", opened.error()));
  }
  // Success with no file inside stands for a missing one; an ENOENT error is built here so that
  // callers can test for it.
  if (!*opened) {
    return base::fail(
        base::errorf("open env file: {}", base::Err::fromErrno("open " + path, ENOENT)));
  }
  const int fd = (*opened)->fd();
  size_t total = 0;

  std::vector<char> buf(kInitialLineBuffer);
  size_t start = 0;  // first byte of the current line
  size_t end = 0;    // end of the data read so far
  bool eof = false;
  long lineNo = 0;

  auto handle = [&](std::string_view line) -> base::Status {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    auto parsed = parseEnvLine(line);
    if (!parsed) return base::fail(base::errorf("{}:{}: {}", path, lineNo, parsed.error()));
    if (!*parsed) return {};
    if (auto st = visit((*parsed)->key, (*parsed)->value); !st)
      return base::fail(base::errorf("{}:{}: {}", path, lineNo, st.error()));
    return {};
  };

  while (true) {
    // Every complete line in the buffer.
    while (start < end) {
      const void* lf = std::memchr(buf.data() + start, '\n', end - start);
      if (lf == nullptr) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
      QUELTO_TRY(handle(std::string_view(buf.data() + start, stop - start)));
      start = stop + 1;
    }
    // Reached once no LF is left in the buffer, so what remains is a last line without one; a file
    // ending in LF leaves start equal to end.
    if (eof) {
      if (start < end) QUELTO_TRY(handle(std::string_view(buf.data() + start, end - start)));
      return {};
    }

    // Make room for more of the current line: move it to the front, and grow
    // the buffer only when the line alone fills it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // start is 0 here, so a full buffer means that one line fills it. Four doublings lead from 64
    // KiB to 1 MiB.
    if (end == buf.size()) {
      if (buf.size() >= kMaxLineBuffer) {
        return base::fail(base::errorf("read env file: {}:{}: line too long (limit {} bytes)", path,
                                       lineNo + 1, kMaxLineBuffer));
      }
      buf.resize(std::min(buf.size() * 2, kMaxLineBuffer));
    }

    // The growth step above guarantees free space, so a result of 0 means end of file and not a
    // full buffer.
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(
          base::errorf("read env file: {}", base::Err::fromErrno("read " + path, errno)));
    }
    if (n == 0) {
      eof = true;
    } else {
      total += static_cast<size_t>(n);
      // Checked before the new bytes are handled: a bad line that arrives in the same read as the
      // overrun is reported as a file too large.
      if (total > kEnvMaxFileBytes)
        return base::fail(base::errorf("read env file: {}: file too large (limit {} bytes)", path,
                                       kEnvMaxFileBytes));
      end += static_cast<size_t>(n);
    }
  }
}

base::Result<EnvMap> ParseEnvFile(const std::string& path) {
  EnvMap env;
  QUELTO_TRY(walkEnvFile(path, [&env](const std::string& key, const std::string& value) {
    // try_emplace leaves an existing key alone, so FOO=1 followed by FOO=2 keeps 1.
    env.try_emplace(key, value);
    return base::Status();
  }));
  return env;
}

}  // namespace quelto::config
