// The reader of KEY=VALUE files: quelto.env and the runtime manifest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/sys/atomic_file.h"

namespace quelto::config {

// A line longer than this, its LF included, ends the reading; so does a file
// longer than kEnvMaxFileBytes. The writer refuses content past either.
inline constexpr size_t kEnvMaxLineBytes = 1024 * 1024;
inline constexpr size_t kEnvMaxFileBytes = 8 * 1024 * 1024;

// Reads the file into a map; the first assignment of a key wins. On any error
// no map is returned. Errors: "open env file: %w", "read env file: %w", or
// "PATH:LINE: message" for a malformed line. The file is opened without
// blocking and must be a regular file; in a directory another user can
// write, a symbolic link or a file with several hard links is refused.
base::Expected<EnvMap> ParseEnvFile(const std::string& path);

// The same reading and parsing of a file the caller opened (its mode and
// owner already taken from the descriptor), from the descriptor's offset;
// path names it in messages.
base::Expected<EnvMap> ParseEnvFile(const sys::ReadFd& file, const std::string& path);

// Calls visit for each assignment in file order. An error the visitor returns
// is reported like a line error.
using EnvVisitor = std::function<base::Status(const std::string& key, const std::string& value)>;
base::Status walkEnvFile(const std::string& path, const EnvVisitor& visit);

struct EnvLine {
  std::string key;
  std::string value;
};
// One physical line: nothing for blank and comment lines.
base::Expected<std::optional<EnvLine>> parseEnvLine(std::string_view line);

base::Expected<std::string> unquoteEnvValue(std::string_view raw);

}  // namespace quelto::config
