// The reference for parseURLHost: the same split of the authority, with
// libcurl's URL parser checking the rest of the syntax. Only the tests and the
// fuzz targets link libcurl for it.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/setup/hostname.h"

namespace quelto::setup::testing {

// Splits scheme, user part, host and port by hand, then lets libcurl judge the text without its
// port. out is written only on success.
inline bool curlParseURLHost(std::string_view input, URLHost& out) {
  const std::string text(input);
  // libcurl gets a C string and would stop at a NUL, leaving the rest unchecked.
  if (text.find('\0') != std::string::npos) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };

  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.compare(colon + 1, 2, "//") != 0) return false;

  size_t authStart = colon + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  std::string_view authority(text.data() + authStart, authEnd - authStart);
  // The last '@' ends the user part. An earlier one, as in "a@b@host", stays in that part and is
  // refused there, since '@' is not among its characters.
  size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!alpha(c) && !digit(c) && !std::strchr("-._~!$&'()*+,;=:%", c)) return false;
    hostPort = authority.substr(at + 1);
  }
  size_t hostLen = std::min(hostPort.find(':'), hostPort.size());
  // Colons inside brackets belong to the address: "[::1]:80" gives the host "[::1]" and the port
  // ":80".
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostLen = close + 1;
  }
  std::string_view host = hostPort.substr(0, hostLen);
  std::string_view port = hostPort.substr(hostLen);
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.front() != ':') return false;
    // A lone ":" passes as an empty port, and digits are not checked for range.
    for (char c : port.substr(1))
      if (!digit(c)) return false;
  }

  size_t hostEnd = authEnd - port.size();
  std::string withoutPort = text.substr(0, hostEnd) + text.substr(authEnd);
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return false;
  // The flag admits schemes libcurl has no support for; without it those would fail here.
  if (curl_url_set(u.get(), CURLUPART_URL, withoutPort.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return false;
  char* parsed = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &parsed, 0) != CURLUE_OK) return false;
  const bool named = parsed != nullptr && *parsed != '\0';
  curl_free(parsed);
  if (!named) return false;

  // Both values come from the input text, not from libcurl's parsed form, so the host keeps its
  // brackets and spelling.
  out.scheme = text.substr(0, colon);
  out.host = std::string(host);
  return true;
}

}  // namespace quelto::setup::testing
