// Host name normalisation: the one gate for the public DNS name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::setup {

// The canonical lower-case DNS name, or a plain error (callers label it).
base::Expected<std::string> NormalizeHostname(std::string_view input);
base::Status dnsLabel(std::string_view label);

// The scheme and the host of an absolute URL, the host as written (brackets of
// an IP literal still on, no escape decoded, no number rewritten); false when
// the text is no such URL or names no host. It accepts exactly the URLs that
// libcurl's URL parser accepts once the authority has been split by the URL
// grammar, and reads no more than that: the tool needs no URL library to read
// a host name.
struct URLHost {
  std::string scheme;
  std::string host;
};
bool parseURLHost(std::string_view text, URLHost& out);

// "https://" followed by the host name, unchecked.
std::string PublicURL(std::string_view host);
// PublicURL without trailing slashes, then "/auth/google-drive/callback".
std::string GoogleDriveCallbackURL(std::string_view host);

}  // namespace quelto::setup
