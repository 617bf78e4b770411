// Host name normalisation: the one gate for the public DNS name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::setup {

// The canonical lower-case DNS name, or a plain error (callers label it).
base::Expected<std::string> NormalizeHostname(std::string_view input);
base::Status dnsLabel(std::string_view label);

// "https://" followed by the host name, unchecked.
std::string PublicURL(std::string_view host);
// PublicURL without trailing slashes, then "/auth/google-drive/callback".
std::string GoogleDriveCallbackURL(std::string_view host);

}  // namespace quelto::setup
