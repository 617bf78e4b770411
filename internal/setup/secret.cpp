#include "internal/setup/secret.h"

#include "internal/appsecret/key.h"
#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/sys/file.h"
#include "internal/sys/owned.h"

namespace quelto::setup {

namespace {
constexpr std::string_view kConfigInvalid = "Quelto configuration invalid";
}  // namespace

std::optional<std::string> readSecretFile(const std::string& path) {
  // The service user owns the data directory: a link it planted (to a file
  // only root may read) must not carry that file into quelto.env, and a FIFO
  // must not stall the run. Only a regular file, or one behind a link root
  // made, is read.
  auto opened = sys::openOwned(nullptr, path, path);
  if (!opened || !*opened || !(*opened)->info().isRegular) return std::nullopt;
  auto content = sys::readFile((*opened)->procPath());
  if (!content) return std::nullopt;
  return std::move(*content);
}

bool validSecretKey(std::string_view text) {
  auto parsed = appsecret::ParseKey(text);
  return parsed.has_value() && parsed->has_value();
}

base::Result<ResolvedSecret> resolveSecret(const config::EnvMap& env, const std::string& secretFile,
                                           const State& state) {
  std::string key = base::trimmed(config::lookup(env, "QUELTO_SECRET_KEY"));
  if (!validSecretKey(key)) {
    // The secret file is only a fallback: missing or unreadable, it changes nothing.
    if (auto content = readSecretFile(secretFile)) {
      std::string fromFile = base::trimmed(*content);
      if (validSecretKey(fromFile)) key = std::move(fromFile);
    }
  }
  if (validSecretKey(key)) return ResolvedSecret{std::move(key), false};

  // A new key would make every saved secret of the existing users unreadable.
  if (state.HasUsers) {
    return base::fail(
        Fail(kConfigInvalid, base::Err("QUELTO_SECRET_KEY is missing or invalid on an "
                                       "installation that already has users; the "
                                       "original key was not regenerated")));
  }
  auto generated = appsecret::GenerateSecretKey();
  if (!generated) return base::fail(generated.error());
  if (!validSecretKey(*generated))
    return base::fail(Fail(kConfigInvalid, base::Err("generated QUELTO_SECRET_KEY is not valid")));
  return ResolvedSecret{std::move(*generated), true};
}

}  // namespace quelto::setup
