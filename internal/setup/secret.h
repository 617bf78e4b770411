// Keeping, recovering or generating QUELTO_SECRET_KEY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"

namespace quelto::setup {

// The run's records (records.h).
struct State;

// ParseKey gives a key without error (blank text is not valid).
bool validSecretKey(std::string_view text);

// A secret file longer than this is refused: no key is that long.
inline constexpr size_t kMaxSecretFileBytes = 4096;

// The whole secret file, or nothing when it is missing. An error ("secret
// file: ...") when it is not a regular file, is a symbolic link or has
// several hard links in a directory another user can write, or is longer
// than kMaxSecretFileBytes.
base::Expected<std::optional<std::string>> readSecretFile(const std::string& path);

struct ResolvedSecret {
  std::string key;
  bool generated = false;
};

// The key to write: the env map's, else the secret file's, else a new one
// when the database has no users; refuses to generate when users exist or
// could not be counted, and fails when the secret file is too large.
base::Expected<ResolvedSecret> resolveSecret(const config::EnvMap& env,
                                             const std::string& secretFile, const State& state);

}  // namespace quelto::setup
