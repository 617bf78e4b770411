#include "internal/setup/hostname.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/errorf.h"
#include "internal/base/text.h"

namespace quelto::setup {
namespace {

constexpr size_t kMaxHostname = 253;
constexpr size_t kMaxLabel = 63;

bool isASCIIAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isASCIIDigit(char c) {
  return c >= '0' && c <= '9';
}

// The longest URL a URL parser is asked to read; and the longest scheme.
constexpr size_t kMaxURL = 8000000;
constexpr size_t kMaxScheme = 40;

// A host that is no IP literal: its percent escapes decoded, it may hold no
// control character, blank or URL delimiter. Numeric forms ("010.1.1.1",
// "4294967295") pass as they are, as every one of them is digits, letters and
// dots.
bool validRegName(std::string_view host) {
  static constexpr std::string_view kBad = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()";
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    const int hi = host.size() - i > 2 ? base::hexDigitValue(host[i + 1]) : -1;
    const int lo = host.size() - i > 2 ? base::hexDigitValue(host[i + 2]) : -1;
    if (c == '%' && hi >= 0 && lo >= 0) {
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (c < 0x20 || kBad.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// "[ADDRESS]" or "[ADDRESS%ZONE]": an IPv6 address, then a zone of 1 to 15
// bytes (after a "25" that encodes the percent sign, when more follows it).
bool validIPLiteral(std::string_view host) {
  if (host.size() < 4) return false;  // "[::]" is the shortest
  std::string_view inner = host.substr(1, host.size() - 2);
  size_t len = std::min(inner.find_first_not_of("0123456789abcdefABCDEF:."), inner.size());
  if (len != inner.size()) {
    if (inner[len] != '%') return false;
    std::string_view zone = inner.substr(len + 1);
    if (zone.starts_with("25") && zone.size() > 2) zone.remove_prefix(2);
    if (zone.empty() || zone.size() > 15) return false;
  }
  unsigned char address[16];
  return inet_pton(AF_INET6, std::string(inner.substr(0, len)).c_str(), address) == 1;
}

}  // namespace

// Splits an absolute URL into scheme and host by the URL grammar, and checks
// the rest of its syntax as libcurl's parser would. The host is taken as
// written: a URL parser rewrites numeric hosts ("010.1.1.1" becomes
// "8.1.1.1", "4294967295" becomes "255.255.255.255") and decodes percent
// escapes, and the operator's name must not turn into another one. The port
// is checked here, digits only and without a range.
bool parseURLHost(std::string_view text, URLHost& out) {
  // Also NUL: in a C string whatever follows it would go unseen.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;

  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxScheme || !isASCIIAlpha(text[0]))
    return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.compare(colon + 1, 2, "//") != 0) return false;
  // A file URL names no host (or only this machine).
  std::string_view scheme = text.substr(0, colon);
  if (base::equalFoldASCII(scheme, "file")) return false;

  size_t authStart = colon + 3;
  size_t authEnd = std::min(text.find_first_of("/?#", authStart), text.size());
  std::string_view authority = text.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    // URL parsers let almost anything through here, so that in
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
  // Also "https:///x", which a URL parser reads as host "x".
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1))
      if (!isASCIIDigit(c)) return false;
  }
  if (text.size() - port.size() > kMaxURL) return false;
  if (!(host.starts_with('[') ? validIPLiteral(host) : validRegName(host))) return false;

  out.scheme = std::string(scheme);
  out.host = std::string(host);
  return true;
}

namespace {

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
