// Every directory, file and account the tool touches, with the environment
// overrides and the file names derived from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/setup/environment.h"

namespace quelto::setup {

// Where the service listens, and its executable, when nothing else is said.
inline constexpr char kDefaultListenAddr[] = "127.0.0.1:8080";
inline constexpr char kDefaultBin[] = "/usr/bin/quelto";

// A listen address on the loopback interface: "127.0.0.1:" or "localhost:"
// and the port.
bool loopbackListen(std::string_view addr);

struct Paths {
  std::string ConfigDir;
  std::string DataDir;
  std::string ShareDir;
  std::string LibDir;
  std::string ApacheSitesAvailable;
  std::string ApacheSitesEnabled;
  std::string ApacheTemplates;
  std::string LetsEncryptOptions;
  std::string User;
  std::string Group;
  std::string ListenAddr;
  std::string QGISSidecar;
  std::string Bin;

  std::string EnvFile() const;
  std::string RuntimeFile() const;
  std::string DBFile() const;
  std::string SecretFile() const;
  std::string HTTPSite() const;
  std::string SSLSite() const;
  std::string HTTPSiteEnabled() const;
  std::string SSLSiteEnabled() const;
  std::string PackagedRuntimeFile() const;
  std::string SyncInstallScript() const;
};

// The built-in defaults, each overridable by its variable in env when that is
// set and not empty. Values are taken verbatim.
Paths DefaultPaths(const Environment& env);

// text with every "/proc/self/fd/N" of a pinned directory (proc, and not of a
// longer number) replaced by the directory's own name dir, so that messages
// name it as the operator knows it.
std::string unpinned(std::string_view text, const std::string& proc, const std::string& dir);

// The candidate runtime manifests when the options name none.
std::vector<std::string> defaultPinFiles(const Paths& paths);

}  // namespace quelto::setup
