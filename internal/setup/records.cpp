#include "internal/setup/records.h"

#include "internal/base/text.h"

namespace quelto::setup {

bool SMTPConfig::Configured() const {
  return !base::trimSpace(Host).empty() && !base::trimSpace(From).empty();
}

bool GoogleConfig::Configured() const {
  return !base::trimSpace(ClientID).empty() && !base::trimSpace(ClientSecret).empty();
}

// Units, enabled links, users and certificates alone do not make an
// installation.
bool State::Existing() const {
  return EnvFound || DBFound || SecretValid || HTTPSiteFound || SSLSiteFound || QGISContainerFound;
}

bool State::Complete() const {
  return EnvFound && HTTPSiteFound;
}

bool State::Incomplete() const {
  return Existing() && !Complete();
}

}  // namespace quelto::setup
