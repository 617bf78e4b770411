#include "internal/setup/secret.h"

#include <cerrno>

#include "internal/appsecret/key.h"
#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/records.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {}  // namespace

base::Expected<std::optional<std::string>> readSecretFile(const std::string& path) {
  // The service user owns the data directory: a link it planted (to a file
  // only root may read) must not carry that file into quelto.env, a FIFO must
  // not stall the run, and a huge or sparse file must not be read whole.
  auto content = sys::readRegularFile(path, kMaxSecretFileBytes);
  if (!content) return base::fail(base::errorf("secret file: {}", content.error()));
  return content;
}

bool validSecretKey(std::string_view text) {
  auto parsed = appsecret::ParseKey(text);
  return parsed.has_value() && parsed->has_value();
}

base::Expected<ResolvedSecret> resolveSecret(const config::EnvMap& env,
                                             const std::string& secretFile, const State& state) {
  std::string key = base::trimmed(config::lookup(env, "QUELTO_SECRET_KEY"));
  if (!validSecretKey(key)) {
    // The secret file is only a fallback: missing or unreadable (a link or
    // FIFO refused), it changes nothing; one too large to be a key stops the
    // run rather than be taken for one or replaced.
    auto content = readSecretFile(secretFile);
    if (!content && content.error().findErrno() == EFBIG)
      return base::fail(Fail(kQueltoConfigurationInvalid, content.error()));
    if (content && *content) {
      std::string fromFile = base::trimmed(**content);
      if (validSecretKey(fromFile)) key = std::move(fromFile);
    }
  }
  if (validSecretKey(key)) return ResolvedSecret{std::move(key), false};

  // A new key would make every saved secret of the existing users unreadable;
  // a database whose users could not be counted may have them.
  if (state.HasUsers || state.UsersUnknown) {
    return base::fail(
        Fail(kQueltoConfigurationInvalid, base::Err("QUELTO_SECRET_KEY is missing or invalid on an "
                                                    "installation that already has users; the "
                                                    "original key was not regenerated")));
  }
  std::string generated = QUELTO_TRY(appsecret::GenerateSecretKey());
  if (!validSecretKey(generated))
    return base::fail(
        Fail(kQueltoConfigurationInvalid, base::Err("generated QUELTO_SECRET_KEY is not valid")));
  return ResolvedSecret{std::move(generated), true};
}

}  // namespace quelto::setup
