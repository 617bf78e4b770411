/*
 * Builds the locations for a run from the environment and derives file names from them on demand.
 * DefaultPaths fills the fields once; the member functions join a file name to the field's current
 * value, so a directory changed afterwards moves its files too. Overrides are stored as given, and
 * the tidying of slashes and dots happens when a name is joined. defaultPinFiles lists manifests
 * in the order LoadPins tries them.
 */
#include "internal/setup/paths.h"

#include "internal/base/text.h"

namespace quelto::setup {

namespace {

std::string envOr(const Environment& env, std::string_view name, std::string_view fallback) {
  std::string_view value = env.value(name);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace

Paths DefaultPaths(const Environment& env) {
  Paths p;
  p.ConfigDir = envOr(env, "QUELTO_CONFIG_DIR", "/etc/quelto");
  p.DataDir = envOr(env, "QUELTO_DATA_DIR", "/var/lib/quelto");
  p.ShareDir = envOr(env, "QUELTO_SHARE_DIR", "/usr/share/quelto");
  p.LibDir = envOr(env, "QUELTO_LIB_DIR", "/usr/lib/quelto");
  p.ApacheSitesAvailable = "/etc/apache2/sites-available";
  p.ApacheSitesEnabled = "/etc/apache2/sites-enabled";
  p.ApacheTemplates = envOr(env, "QUELTO_APACHE_TEMPLATES", "/usr/share/quelto/apache");
  p.LetsEncryptOptions = "/etc/letsencrypt/options-ssl-apache.conf";
  p.User = envOr(env, "QUELTO_USER", "quelto");
  p.Group = envOr(env, "QUELTO_GROUP", "quelto");
  p.ListenAddr = kDefaultListenAddr;
  p.QGISSidecar = envOr(env, "QUELTO_QGIS_SIDECAR", "/usr/lib/quelto/qgis-sidecar.sh");
  p.Bin = envOr(env, "QUELTO_BIN", kDefaultBin);
  return p;
}

bool loopbackListen(std::string_view addr) {
  // The prefix includes the colon, so "localhost.example:80" does not match. The text after it is
  // not checked.
  return addr.starts_with("127.0.0.1:") || addr.starts_with("localhost:");
}

std::string Paths::EnvFile() const {
  return base::joinPath({ConfigDir, "quelto.env"});
}
std::string Paths::RuntimeFile() const {
  return base::joinPath({ConfigDir, "runtime.env"});
}
std::string Paths::DBFile() const {
  return base::joinPath({DataDir, "quelto.db"});
}
std::string Paths::SecretFile() const {
  return base::joinPath({DataDir, "quelto.secret"});
}
std::string Paths::HTTPSite() const {
  return base::joinPath({ApacheSitesAvailable, "quelto.conf"});
}
std::string Paths::SSLSite() const {
  return base::joinPath({ApacheSitesAvailable, "quelto-le-ssl.conf"});
}
std::string Paths::HTTPSiteEnabled() const {
  return base::joinPath({ApacheSitesEnabled, "quelto.conf"});
}
std::string Paths::SSLSiteEnabled() const {
  return base::joinPath({ApacheSitesEnabled, "quelto-le-ssl.conf"});
}

std::string Paths::PackagedRuntimeFile() const {
  // An empty ShareDir, as in a default-constructed Paths, also means the packaged location.
  if (ShareDir.empty() || ShareDir == "/usr/share/quelto") return "/usr/share/quelto/runtime.env";
  return base::joinPath({ShareDir, "runtime.env"});
}

std::string Paths::SyncInstallScript() const {
  if (LibDir.empty() || LibDir == "/usr/lib/quelto")
    return "/usr/lib/quelto/install-sync-runtime.sh";
  return base::joinPath({LibDir, "install-sync-runtime.sh"});
}

std::vector<std::string> defaultPinFiles(const Paths& paths) {
  // With the default templates directory the second entry names the same file as the first. It
  // matters once the templates are moved: /srv/tpl/apache gives /srv/tpl/runtime.env.
  return {paths.PackagedRuntimeFile(), base::joinPath({paths.ApacheTemplates, "..", "runtime.env"}),
          paths.RuntimeFile()};
}

std::string unpinned(std::string_view text, const std::string& proc, const std::string& dir) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(proc, pos);
    if (at == std::string_view::npos) break;
    const size_t end = at + proc.size();
    out.append(text.substr(pos, at - pos));
    // A digit after the match means a longer number: for proc "/proc/self/fd/7",
    // "/proc/self/fd/7/x" becomes dir + "/x", while "/proc/self/fd/71" is copied unchanged.
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      out.append(proc);
    } else {
      out.append(dir);
    }
    // The search goes on in the source text, so a dir that itself contains proc is not replaced
    // again.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quelto::setup
