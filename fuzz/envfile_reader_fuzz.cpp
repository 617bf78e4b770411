// The env file reader against a line-by-line model: the same assignments in
// the same order, and an error on the same line, wherever the lines fall
// relative to the 1 MiB line limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/config/env_reader.h"

namespace {

using quelto::fuzz::show;

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kLineLimit = 1024 * 1024;

using Assignments = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  Assignments seen;
  std::optional<long> errorLine;  // the line an error names
};

// The model: split at LF, drop a CR before it, drop a byte-order mark on the
// first line, stop at the first line that does not fit the limit or fails to
// parse. A line that ends the file without LF counts as if it had one: it is
// too long when it fills the whole limit.
Outcome model(std::string_view text) {
  Outcome out;
  long lineNo = 0;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const bool terminated = lf != std::string_view::npos;
    std::string_view line = terminated ? text.substr(0, lf) : text;
    ++lineNo;
    if ((terminated && line.size() + 1 > kLineLimit) ||
        (!terminated && line.size() >= kLineLimit)) {
      out.errorLine = lineNo;
      return out;
    }
    text.remove_prefix(terminated ? lf + 1 : text.size());
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    auto parsed = quelto::config::parseEnvLine(line);
    if (!parsed) {
      out.errorLine = lineNo;
      return out;
    }
    if (*parsed) out.seen.emplace_back((*parsed)->key, (*parsed)->value);
  }
  return out;
}

// The line number in "...PATH:N: ...".
std::optional<long> lineOf(const std::string& message, const std::string& path) {
  const size_t at = message.find(path + ":");
  if (at == std::string::npos) return std::nullopt;
  long n = 0;
  size_t i = at + path.size() + 1;
  if (i >= message.size() || message[i] < '0' || message[i] > '9') return std::nullopt;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i)
    n = n * 10 + (message[i] - '0');
  return n;
}

// The first input byte picks a filler comment line placed before the rest, so
// that the lines that follow start past 64 KiB or one line sits at the line
// limit; the next two bytes adjust its length.
std::string shape(const uint8_t* data, size_t size) {
  if (size < 3) return std::string(reinterpret_cast<const char*>(data), size);
  const size_t adjust = (static_cast<size_t>(data[1]) << 8 | data[2]) % 512;
  std::string text;
  switch (data[0] % 16) {
    case 1:  // a filler that ends near 64 KiB
      text = "#" + std::string(kInitialBuffer - 256 + adjust - 2, 'x') + "\n";
      break;
    case 2:  // a filler line near the limit, either side of it
      text = "#" + std::string(kLineLimit - 256 + adjust - 2, 'y') + "\n";
      break;
    default:
      break;
  }
  text.append(reinterpret_cast<const char*>(data) + 3, size - 3);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quelto::fuzz::ScratchFile scratch;
  const std::string text = shape(data, size);
  scratch.write(text);

  Outcome got;
  auto st = quelto::config::walkEnvFile(scratch.path(),
                                        [&got](const std::string& key, const std::string& value) {
                                          got.seen.emplace_back(key, value);
                                          return quelto::base::Status();
                                        });
  if (!st) {
    got.errorLine = lineOf(st.error().message(), scratch.path());
    FUZZ_CHECK(got.errorLine.has_value(), "no line in: " + show(st.error().message()));
  }

  const Outcome want = model(text);
  FUZZ_CHECK(got.errorLine == want.errorLine,
             "error line " + std::to_string(got.errorLine.value_or(0)) + ", model " +
                 std::to_string(want.errorLine.value_or(0)));
  FUZZ_CHECK(got.seen == want.seen, std::to_string(got.seen.size()) + " assignments, model " +
                                        std::to_string(want.seen.size()));

  // The map keeps the first assignment of each key.
  if (!want.errorLine) {
    auto env = quelto::config::ParseEnvFile(scratch.path());
    FUZZ_CHECK(env.has_value(), "the map fails where the walk did not");
    for (const auto& [key, value] : want.seen) {
      FUZZ_CHECK(!key.empty(), "empty key");
      FUZZ_CHECK(env->contains(key), "key lost: " + show(key));
    }
    for (const auto& [key, value] : *env) {
      for (const auto& [k, v] : want.seen) {
        if (k != key) continue;
        FUZZ_CHECK(v == value, "not the first assignment of " + show(key));
        break;
      }
    }
  }
  return 0;
}
