// Paths for stage tests: every directory the tool writes moved below a
// temporary root, the service account named quelto.
#pragma once

#include <string>

#include "internal/base/text.h"
#include "internal/setup/paths.h"

namespace quelto::setup::testing {

inline Paths sandboxPaths(const std::string& root) {
  Paths p = DefaultPaths(Environment{});
  p.ConfigDir = base::joinPath({root, "etc/quelto"});
  p.DataDir = base::joinPath({root, "var/lib/quelto"});
  p.ApacheSitesAvailable = base::joinPath({root, "etc/apache2/sites-available"});
  p.ApacheSitesEnabled = base::joinPath({root, "etc/apache2/sites-enabled"});
  p.ApacheTemplates = base::joinPath({root, "usr/share/quelto/apache"});
  p.User = "quelto";
  p.Group = "quelto";
  return p;
}

}  // namespace quelto::setup::testing
