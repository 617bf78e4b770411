#include "internal/setup/hostname.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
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

struct URLHost {
  std::string scheme;
  std::string host;  // as written, brackets of an IP literal still on
};

bool isASCIIAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isASCIIDigit(char c) {
  return c >= '0' && c <= '9';
}

// Splits an absolute URL into scheme and host; false when the text is not
// one or names no host. The authority is split here, by the URL grammar, and
// libcurl checks the rest of the syntax. The host is taken as written:
// libcurl rewrites numeric hosts ("010.1.1.1" becomes "8.1.1.1", "4294967295"
// becomes "255.255.255.255") and decodes percent escapes, and the operator's
// name must not turn into another one. The port is checked here and left out
// of what libcurl sees, since the grammar puts no range on it.
bool parseURLHost(const std::string& text, URLHost& out) {
  // libcurl reads a C string: whatever follows a NUL byte would go unseen.
  if (text.find('\0') != std::string::npos) return false;

  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isASCIIAlpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.compare(colon + 1, 2, "//") != 0) return false;

  size_t authStart = colon + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  std::string_view authority(text.data() + authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    // libcurl lets almost anything through here, so that in
    // "https://example.com\@other.example" the host would quietly be the
    // second name.
    for (char c : authority.substr(0, at))
      if (!isASCIIAlpha(c) && !isASCIIDigit(c) && !std::strchr("-._~!$&'()*+,;=:%", c))
        return false;
    hostPort = authority.substr(at + 1);
  }

  // An IP literal runs to its closing bracket; any other host to the first
  // colon.
  size_t hostLen = std::min(hostPort.find(':'), hostPort.size());
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostLen = close + 1;
  }
  std::string_view host = hostPort.substr(0, hostLen);
  std::string_view port = hostPort.substr(hostLen);
  // Also "https:///x": libcurl would skip the third slash and read host "x".
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1))
      if (!isASCIIDigit(c)) return false;
  }

  size_t hostEnd = authEnd - port.size();
  std::string withoutPort = text.substr(0, hostEnd) + text.substr(authEnd);
  std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
  if (!u) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, withoutPort.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return false;
  CurlString parsedHost = urlPart(u.get(), CURLUPART_HOST);
  if (!parsedHost || *parsedHost == '\0') return false;

  out.scheme = text.substr(0, colon);
  out.host = std::string(host);
  return true;
}

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Expected<std::string> NormalizeHostname(std::string_view input) {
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
