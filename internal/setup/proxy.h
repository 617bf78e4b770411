// The HTTP(S) proxy the operator gives the run through http_proxy,
// https_proxy and no_proxy (or their upper-case forms), read once from the
// run's Environment, and what the run makes of it for the programs that do
// not see the tool's environment: apt's configuration and the Docker
// daemon's drop-in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/environment.h"
#include "internal/setup/host.h"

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
// The variables a Docker proxy environment file sets (KEY="value" lines, as
// systemd reads them), by name; comments and lines that assign nothing are
// left out.
Environment::Map dockerProxyEnvValues(std::string_view text);
// The passwords of the proxy URLs in such a file, as written and
// percent-decoded, for the redaction of whatever shows it; also for a URL
// that is not a valid proxy URL any more (a file edited by hand).
std::vector<std::string> dockerProxyEnvSecrets(std::string_view text);

// What bringing the Docker daemon's proxy files in line with the run's proxy
// does to each of them.
enum class ProxyFileChange { kKeep, kCreate, kChange, kRemove };

struct DockerProxyFile {
  std::string path;
  ProxyFileChange change = ProxyFileChange::kKeep;
  std::optional<std::string> before;  // the content now; nothing when missing
  std::string after;                  // the content written; empty when removed
};

// The one decision of what the daemon's proxy step changes, made for the run
// (which carries it out) and for --plan (which lists it). With a proxy both
// files are written, the environment file first; without one the tool's
// drop-in and environment file go, and no other drop-in is read or touched.
struct DockerProxyChange {
  bool write = false;  // the run has a proxy: both files are (re)written
  DockerProxyFile envFile;
  DockerProxyFile dropIn;
  // systemd reloads its units and a running daemon restarts: the drop-in or
  // the file it names changed, or the drop-in goes.
  bool restart = false;

  // The passwords in the current environment file (an earlier run's proxy).
  std::vector<std::string> secrets() const;
};

// Reads the tool's two files through host (bounded); "Docker unavailable" when
// one cannot be read. Changes nothing.
base::Expected<DockerProxyChange> dockerProxyChange(Host& host, const ProxySettings& proxy);

// apt's configuration: the proxy for http and https sources, and DIRECT for
// each host named in no_proxy and for each of knownHosts that no_proxy
// sends past the proxy (apt names single hosts: a domain in no_proxy reaches
// it only through the hosts the run knows it will ask). apt reads only the
// lower-case variables, so an upper-case form reaches it through this file.
std::string aptProxyConf(const ProxySettings& proxy,
                         const std::vector<std::string>& knownHosts = {});

}  // namespace quelto::setup
