// The HTTP(S) proxy the operator gives the run through http_proxy,
// https_proxy and no_proxy (or their upper-case forms), read once from the
// run's Environment, and what the run makes of it for the programs that do
// not see the tool's environment: apt's configuration and the Docker
// daemon's drop-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/environment.h"

namespace quelto::setup {

// A proxy URL as given, with its parts: scheme "http" or "https", an
// optional user information part (user or user:password), a host and an
// optional port.
struct ProxyURL {
  std::string text;  // the URL as given, credentials included
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // empty: the scheme's default
};

// Parses one proxy variable's value. An error names the variable and never
// quotes the value, which may hold a password.
base::Expected<ProxyURL> parseProxyURL(std::string_view variable, std::string_view value);

struct ProxySettings {
  std::optional<ProxyURL> http;   // for http:// URLs
  std::optional<ProxyURL> https;  // for https:// URLs
  std::string noProxy;            // as given, trimmed

  bool any() const { return http || https; }
  // The passwords of both URLs (those present), for the run's redaction.
  std::vector<std::string> secrets() const;
  // Whether no_proxy sends host past the proxy, as curl reads it: "*", the
  // host itself, or a domain it is in (a leading dot optional), in any
  // letter case.
  bool bypasses(std::string_view host) const;
};

// The proxy variables of env: for each of http_proxy, https_proxy and
// no_proxy the lower-case form when it is set and not empty, else the
// upper-case form (as curl reads them). An empty value is no proxy. A value that is not an http
// or https URL with a host and an optional port, or that holds a control
// character, a blank, a quote or a backslash, is an error naming the
// variable.
base::Expected<ProxySettings> proxyFromEnv(const Environment& env);

// Where the Docker daemon's proxy settings live: a root-only file in a
// root-only directory, named by the drop-in, so that `systemctl show docker`
// never shows a password.
inline constexpr std::string_view kProxyConfigDir = "/etc/quelto-setup";
inline constexpr std::string_view kDockerProxyEnvPath = "/etc/quelto-setup/docker-proxy.env";
inline constexpr std::string_view kDockerDropInDir = "/etc/systemd/system/docker.service.d";
// The tool's own drop-in: this name is the only one it writes or removes.
inline constexpr std::string_view kDockerDropInPath =
    "/etc/systemd/system/docker.service.d/quelto-setup-proxy.conf";
// apt's proxy settings during the installation: root-only, removed afterwards.
inline constexpr std::string_view kAptProxyConfPath = "/etc/quelto-setup/apt-proxy.conf";

// The drop-in's text (no credentials in it) and the environment file's.
std::string dockerProxyDropIn();
std::string dockerProxyEnvFile(const ProxySettings& proxy);
// apt's configuration: the proxy for http and https sources, and DIRECT for
// each host named in no_proxy and for each of knownHosts that no_proxy
// sends past the proxy (apt names single hosts: a domain in no_proxy reaches
// it only through the hosts the run knows it will ask). apt reads only the
// lower-case variables, so an upper-case form reaches it through this file.
std::string aptProxyConf(const ProxySettings& proxy,
                         const std::vector<std::string>& knownHosts = {});

}  // namespace quelto::setup
