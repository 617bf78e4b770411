#include "internal/setup/hostname.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace quelto::setup {
namespace {

constexpr size_t kMaxHostname = 253;
constexpr size_t kMaxLabel = 63;

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

CurlString urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK) return CurlString();
  return CurlString(out);
}

// The host part of an absolute URL, as libcurl reads it: without user
// information and port, with the brackets of an IPv6 literal still on. Empty
// when the text does not parse or names no host.
struct URLHost {
  std::string scheme;
  std::string host;
};

bool parseURLHost(const std::string& text, URLHost& out) {
  // libcurl reads a C string: whatever follows a NUL byte would go unseen.
  if (text.find('\0') != std::string::npos) return false;
  // libcurl skips a third slash and would read "https:///x" as host "x";
  // in RFC 3986 that authority is empty.
  size_t sep = text.find("://");
  if (sep != std::string::npos && text.compare(sep + 3, 1, "/") == 0) return false;

  std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
  if (!u) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  CurlString scheme = urlPart(u.get(), CURLUPART_SCHEME);
  CurlString host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || *host == '\0') return false;
  out.scheme = scheme.get();
  out.host = host.get();
  return true;
}

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Result<std::string> NormalizeHostname(std::string_view input) {
  std::string h(base::trimSpace(input));
  if (!h.empty() && h.back() == '/') h.pop_back();
  if (h.empty()) return base::fail(base::Err("hostname is required"));

  if (h.find("://") != std::string::npos) {
    URLHost parsed;
    if (!parseURLHost(h, parsed))
      return base::fail(base::Err("hostname must be a DNS name or https URL"));
    if (!base::equalFoldASCII(parsed.scheme, "https"))
      return base::fail(base::Err("Dedicated public URL must use https"));
    h = parsed.host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  }

  if (!h.empty() && h.back() == '.') h.pop_back();
  h = base::toLower(h);

  if (h.empty() || h.find_first_of("/:\\ ") != std::string::npos ||
      h.find("..") != std::string::npos)
    return base::fail(base::errorf("invalid hostname {}", base::quote(input)));
  if (h.size() > kMaxHostname) return base::fail(base::Err("hostname is too long"));

  std::vector<std::string_view> labels = base::split(h, ".");
  if (labels.size() < 2)
    return base::fail(base::Err("hostname must be a fully qualified DNS name"));
  for (std::string_view label : labels)
    QUELTO_TRY(dnsLabel(label));
  return h;
}

base::Status dnsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel)
    return base::fail(base::Err("invalid hostname label"));
  if (label.front() == '-' || label.back() == '-')
    return base::fail(base::errorf("invalid hostname label {}", base::quote(label)));
  for (char c : label) {
    if (!isASCIIAlnum(c) && c != '-')
      return base::fail(base::Err("hostname may only contain letters, digits, dots, and hyphens"));
  }
  return {};
}

std::string PublicURL(std::string_view host) {
  return "https://" + std::string(host);
}

std::string GoogleDriveCallbackURL(std::string_view host) {
  std::string url = PublicURL(host);
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url + "/auth/google-drive/callback";
}

}  // namespace quelto::setup
