/*
 * Reads the proxy settings of a setup run from its environment and turns them into configuration
 * for the Docker daemon and apt. proxyFromEnv validates the values first, and the writers depend
 * on that: they put the values between double quotes without escaping. dockerProxyChange compares
 * the wanted files with those on the host and returns a plan, writing nothing itself. Passwords
 * inside proxy URLs are collected separately, from the current settings and from an existing
 * daemon file, both as written and percent-decoded.
 */
#include "internal/setup/proxy.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/errors.h"

namespace quelto::setup {

namespace {

// Turns "a%40b" into "a@b". A percent sign without two hex digits after it is copied as it stands,
// so decoding cannot fail. Decoded text is not decoded again: "%2541" gives "%41".
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digit reads inside the text. In "%41" the last digit is at index 2,
    // below the size of 3, so it still decodes.
    const int hi = i + 2 < s.size() ? base::hexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? base::hexDigitValue(s[i + 2]) : -1;
    if (s[i] == '%' && hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes that no value may hold: they would end or change a line of the
// files the proxy is written to (the daemon's environment file, apt's
// configuration), and a URL never needs them unencoded.
bool forbiddenByte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters. The limit 0x21 includes the blank, 0x20.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x21 || u == 0x7f || c == '"' || c == '\\' || c == '`';
}

// Plain ASCII ranges, independent of the locale. The colon is not included, so entries with a port
// and IPv6 addresses fail this test in aptProxyConf, as does any character that could end an apt
// option name.
bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

// Names the variable but not its value, which may contain a password.
base::Err invalid(std::string_view variable, std::string_view why) {
  return Failf(kProxySettingsInvalid, "{} is not a valid proxy URL: {}", variable, why);
}

// The variable's value, the lower-case form first; the name it came from.
std::optional<std::pair<std::string, std::string_view>> lookup(const Environment& env,
                                                               std::string_view lower) {
  const std::string upper = base::toUpper(lower);
  // An empty lower-case form counts as unset, as it does for curl.
  if (auto v = env.get(lower); v && !v->empty()) return std::pair{std::string(lower), *v};
  // The upper-case form is returned even when empty. proxyFromEnv skips an empty URL, and an empty
  // no_proxy leaves the list empty.
  if (auto v = env.get(upper)) return std::pair{upper, *v};
  return std::nullopt;
}

// The password of a URL's user information part (user:password@), as the
// parser takes it, and its decoded form when that differs.
void addURLPassword(std::string_view url, std::vector<std::string>& out) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return;
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information and the first ":" ends the user name, so a password may
  // contain both: "user:a:b@c@host" yields "a:b@c". parseProxyURL splits the same way, and the two
  // must stay in step.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return;
  std::string password(userinfo.substr(colon + 1));
  std::string decoded = percentDecoded(password);
  // dockerProxyEnvFile writes each value under two names, so the same password is normally met
  // more than once; it is listed once.
  if (std::find(out.begin(), out.end(), password) == out.end()) out.push_back(password);
  if (decoded != password && std::find(out.begin(), out.end(), decoded) == out.end())
    out.push_back(std::move(decoded));
}

}  // namespace

// Checks the characters first, then takes the value apart from left to right: scheme, user
// information, host, port. The first violation ends the parse with an error, so a returned
// ProxyURL has passed all the checks.
base::Expected<ProxyURL> parseProxyURL(std::string_view variable, std::string_view value) {
  for (char c : value)
    if (forbiddenByte(c))
      return base::fail(
          invalid(variable, "it holds a control character, a blank, a quote or a backslash"));
  ProxyURL url;
  // Keeps the value exactly as given, with password and path. This text is what the written files
  // contain; the other fields are parts taken from it.
  url.text = std::string(value);
  const size_t sep = value.find("://");
  if (sep == std::string_view::npos)
    return base::fail(invalid(variable, "it must start with http:// or https://"));
  url.scheme = base::toLower(value.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https")
    return base::fail(invalid(variable, "it must start with http:// or https://"));
  std::string_view rest = value.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t colon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
  }
  std::string_view port;
  bool hasPort = false;
  // The host is stored without its brackets, and after the closing one only a port or nothing may
  // follow. Brackets have to be handled before the search for a colon, because the address itself
  // contains colons.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::fail(invalid(variable, "its IPv6 address has no closing bracket"));
    url.host = std::string(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, url.host.c_str(), &addr) != 1)
      return base::fail(invalid(variable, "its host is not an IPv6 address"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':'))
      return base::fail(invalid(variable, "its host is not an IPv6 address"));
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else {
    // Without brackets the first colon starts the port. An unbracketed IPv6 address is thus
    // refused: it leaves either an empty host or a port that is not all digits.
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = authority.substr(colon + 1);
    for (char c : url.host)
      if (!hostByte(c)) return base::fail(invalid(variable, "its host is not a host name"));
  }
  if (url.host.empty()) return base::fail(invalid(variable, "it names no host"));
  if (hasPort) {
    int64_t n = 0;
    // hasPort tells "proxy:" from "proxy": the first has an empty port and is refused, the second
    // leaves url.port empty. Five digits are the most a valid port has, and the range check then
    // stops a value such as 70000.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        !base::parseInt64(port, n) || n < 1 || n > 65535)
      return base::fail(invalid(variable, "its port is not a number from 1 to 65535"));
  }
  url.port = std::string(port);
  return url;
}

std::vector<std::string> ProxySettings::secrets() const {
  std::vector<std::string> out;
  for (const auto* url : {&http, &https}) {
    if (!*url || (*url)->password.empty()) continue;
    out.push_back((*url)->password);
    // Tools print the password as given or decoded.
    if (std::string decoded = percentDecoded((*url)->password); decoded != (*url)->password)
      out.push_back(std::move(decoded));
  }
  return out;
}

// An entry matches the host itself and the names below it, ignoring case. "example.org" covers
// "mirror.example.org" but not "badexample.org", because the character before the suffix must be a
// dot. Address ranges are compared as text, so they match no address inside them.
bool ProxySettings::bypasses(std::string_view host) const {
  const std::string name = base::toLower(host);
  for (std::string_view entry : base::split(noProxy, ",")) {
    entry = base::trimSpace(entry);
    if (entry == "*") return true;
    // ".example.org" and "example.org" mean the same here. An entry made up of dots alone becomes
    // empty and is skipped.
    while (entry.starts_with('.'))
      entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string domain = base::toLower(entry);
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) &&
        name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// Unset or empty variables leave their field unset; the first invalid value ends the whole read
// with an error that names the variable in the form it was found.
base::Expected<ProxySettings> proxyFromEnv(const Environment& env) {
  ProxySettings proxy;
  for (auto [lower, field] :
       {std::pair{"http_proxy", &proxy.http}, std::pair{"https_proxy", &proxy.https}}) {
    auto found = lookup(env, lower);
    if (!found || found->second.empty()) continue;
    *field = QUELTO_TRY(parseProxyURL(found->first, found->second));
  }
  if (auto found = lookup(env, "no_proxy")) {
    // Blanks and tabs are allowed within the list, unlike in a URL, because people write them
    // after the commas. Trimming comes before the check, so a trailing newline does no harm, while
    // one in the middle is refused since it would start a new line in the daemon's file.
    const std::string_view value = base::trimSpace(found->second);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f || c == '"' || c == '\\' || c == '`')
        return base::fail(Failf(kProxySettingsInvalid,
                                "{} holds a control character, a quote or a backslash",
                                found->first));
    }
    proxy.noProxy = std::string(value);
  }
  return proxy;
}

// The text depends on a constant path alone, not on the settings, so a different proxy changes the
// environment file and leaves this one as it was.
std::string dockerProxyDropIn() {
  return fmt::format(
      "# Written by quelto-setup: the Docker daemon uses the proxy of the setup run that wrote\n"
      "# this file. The variables are in a file only root can read; a setup run without a proxy\n"
      "# removes both.\n"
      "[Service]\n"
      "EnvironmentFile={}\n",
      kDockerProxyEnvPath);
}

// The same settings always give the same bytes, in a fixed order. dockerProxyChange relies on that
// to see that nothing has changed.
std::string dockerProxyEnvFile(const ProxySettings& proxy) {
  std::string out = "# Written by quelto-setup for the Docker daemon (see " +
                    std::string(kDockerDropInPath) + ").\n";
  // The daemon reads the upper-case forms first, other programs the
  // lower-case ones: both say the same.
  auto add = [&](std::string_view lower, const std::string& value) {
    out += fmt::format("{}=\"{}\"\n{}=\"{}\"\n", base::toUpper(lower), value, lower, value);
  };
  if (proxy.http) add("http_proxy", proxy.http->text);
  if (proxy.https) add("https_proxy", proxy.https->text);
  if (!proxy.noProxy.empty()) add("no_proxy", proxy.noProxy);
  return out;
}

Environment::Map dockerProxyEnvValues(std::string_view text) {
  Environment::Map values;
  for (std::string_view line : base::split(text, "\n")) {
    auto parsed = config::parseEnvLine(line);
    // Lines that do not parse and lines without an assignment are both skipped, so a damaged file
    // still yields its readable values.
    if (!parsed || !*parsed) continue;
    // The first assignment of a name wins, as in every reader of the tool.
    values.emplace(std::move((*parsed)->key), std::move((*parsed)->value));
  }
  return values;
}

std::vector<std::string> dockerProxyEnvSecrets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::split(text, "\n")) {
    // Every line, also one the reader refuses: a hand-edited file may hold a
    // password on a line that no longer parses.
    const size_t eq = line.find('=');
    // The split is at the first "=", so a later one inside the URL stays part of the value.
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::trimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    addURLPassword(value, out);
  }
  return out;
}

// Covers the file found on the host, whose password may differ from the one in the current
// settings. Without such a file the list is empty.
std::vector<std::string> DockerProxyChange::secrets() const {
  return envFile.before ? dockerProxyEnvSecrets(*envFile.before) : std::vector<std::string>{};
}

// Builds a plan: what each file holds now, what it should hold, the step between the two and
// whether the daemon must restart. The caller has to carry it out.
base::Expected<DockerProxyChange> dockerProxyChange(Host& host, const ProxySettings& proxy) {
  constexpr size_t kLimit = 64 << 10;
  // A missing file is a normal answer and becomes an empty optional. Any other read error ends the
  // planning, since a file that cannot be read must not be taken for an absent one.
  auto existing = [&](const std::string& path) -> base::Expected<std::optional<std::string>> {
    auto text = host.ReadFile(path, kLimit);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().isNotExist()) return std::optional<std::string>();
    return base::fail(Failf(kDockerUnavailable, "read {}: {}", path, text.error()));
  };
  DockerProxyChange change;
  change.write = proxy.any();
  change.dropIn.path = std::string(kDockerDropInPath);
  change.envFile.path = std::string(kDockerProxyEnvPath);
  change.dropIn.before = QUELTO_TRY(existing(change.dropIn.path));
  change.envFile.before = QUELTO_TRY(existing(change.envFile.path));
  if (change.write) {
    change.envFile.after = dockerProxyEnvFile(proxy);
    change.dropIn.after = dockerProxyDropIn();
  }
  for (DockerProxyFile* file : {&change.envFile, &change.dropIn}) {
    // With a proxy a file is created, changed or, when its bytes are equal, kept. Without one a
    // file that exists is removed, and an absent one keeps the default value of change.
    if (change.write)
      file->change = !file->before                  ? ProxyFileChange::kCreate
                     : *file->before != file->after ? ProxyFileChange::kChange
                                                    : ProxyFileChange::kKeep;
    else if (file->before)
      file->change = ProxyFileChange::kRemove;
  }
  // Without the drop-in the daemon never read the environment file: a stray
  // one goes without a restart.
  change.restart = change.write ? change.envFile.change != ProxyFileChange::kKeep ||
                                      change.dropIn.change != ProxyFileChange::kKeep
                                : change.dropIn.change == ProxyFileChange::kRemove;
  return change;
}

// Known hosts are tested with bypasses() because an apt entry names one host and not its
// subdomains. With no_proxy "example.org" and the known host "mirror.example.org", both names get
// DIRECT lines.
std::string aptProxyConf(const ProxySettings& proxy, const std::vector<std::string>& knownHosts) {
  std::string out = "// Written by quelto-setup for its Docker Engine installation.\n";
  // no_proxy "*" sends nothing through a proxy.
  const bool none = proxy.noProxy == "*";
  // Each source goes through the proxy for its own scheme, as curl does:
  // without an https proxy an https source is reached directly.
  out += fmt::format("Acquire::http::Proxy \"{}\";\n",
                     proxy.http && !none ? proxy.http->text : "DIRECT");
  out += fmt::format("Acquire::https::Proxy \"{}\";\n",
                     proxy.https && !none ? proxy.https->text : "DIRECT");
  if (none) return out;
  std::vector<std::string> direct;
  for (const std::string& host : knownHosts)
    if (proxy.bypasses(host)) direct.push_back(host);
  for (std::string_view entry : base::split(proxy.noProxy, ",")) {
    entry = base::trimSpace(entry);
    while (entry.starts_with('.'))
      entry.remove_prefix(1);
    // apt names single hosts; a wildcard or an address range it cannot take.
    if (entry.empty() || entry.find_first_of("*/") != std::string_view::npos) continue;
    bool plain = true;
    for (char c : entry)
      plain = plain && hostByte(c);
    if (!plain) continue;
    if (std::find(direct.begin(), direct.end(), entry) == direct.end()) direct.emplace_back(entry);
  }
  for (const std::string& host : direct) {
    // The entries from no_proxy were checked above, but the known hosts were not, so the test is
    // made again here for the whole list.
    bool plain = !host.empty();
    for (char c : host)
      plain = plain && hostByte(c);
    if (!plain) continue;
    // Both schemes are written because a source on that host may use either one.
    out += fmt::format("Acquire::http::Proxy::{} \"DIRECT\";\n", host);
    out += fmt::format("Acquire::https::Proxy::{} \"DIRECT\";\n", host);
  }
  return out;
}

}  // namespace quelto::setup
