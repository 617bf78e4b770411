/*
 * Checks the default locations, the effect of each override and the files derived from them.
 * Environments are built from literal maps inside the tests. Expected names are written out in
 * full instead of being joined, so the tests also fix how joining treats trailing slashes, "." and
 * "..".
 */
#include "internal/setup/paths.h"

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

TEST(PathsTest, Defaults) {
  Paths p = DefaultPaths(Environment{});
  EXPECT_EQ(p.EnvFile(), "/etc/quelto/quelto.env");
  EXPECT_EQ(p.DBFile(), "/var/lib/quelto/quelto.db");
  EXPECT_EQ(p.SecretFile(), "/var/lib/quelto/quelto.secret");
  EXPECT_EQ(p.HTTPSite(), "/etc/apache2/sites-available/quelto.conf");
  EXPECT_EQ(p.SSLSiteEnabled(), "/etc/apache2/sites-enabled/quelto-le-ssl.conf");
  EXPECT_EQ(p.SyncInstallScript(), "/usr/lib/quelto/install-sync-runtime.sh");
  EXPECT_EQ(p.ListenAddr, "127.0.0.1:8080");
  EXPECT_EQ(p.User, "quelto");
  // The first two entries coincide because /usr/share/quelto/apache/.. is the share directory
  // itself.
  EXPECT_EQ(defaultPinFiles(p),
            (std::vector<std::string>{"/usr/share/quelto/runtime.env",
                                      "/usr/share/quelto/runtime.env", "/etc/quelto/runtime.env"}));
}

TEST(PathsTest, OverridesMoveDerivedFiles) {
  // The trailing slashes show that a field keeps its text as given while the derived names hold a
  // single slash. QUELTO_USER is set but empty, which must count as unset.
  Environment::Map vars = {{"QUELTO_CONFIG_DIR", "/etc/quelto/"},
                           {"QUELTO_SHARE_DIR", "/opt/share"},
                           {"QUELTO_LIB_DIR", "/opt/lib/"},
                           {"QUELTO_APACHE_TEMPLATES", "/srv/tpl/apache"},
                           {"QUELTO_USER", ""}};
  Paths p = DefaultPaths(Environment(vars));
  EXPECT_EQ(p.ConfigDir, "/etc/quelto/");  // verbatim
  EXPECT_EQ(p.EnvFile(), "/etc/quelto/quelto.env");
  EXPECT_EQ(p.RuntimeFile(), "/etc/quelto/runtime.env");
  EXPECT_EQ(p.PackagedRuntimeFile(), "/opt/share/runtime.env");
  EXPECT_EQ(p.SyncInstallScript(), "/opt/lib/install-sync-runtime.sh");
  EXPECT_EQ(p.User, "quelto");
  // Index 1 is the manifest beside the templates: /srv/tpl/apache/.. becomes /srv/tpl.
  EXPECT_EQ(defaultPinFiles(p)[1], "/srv/tpl/runtime.env");

  // QUELTO_SHARE_DIR is still /opt/share here, so this also shows that the templates directory has
  // its own fixed default and does not follow the share directory.
  vars.erase("QUELTO_APACHE_TEMPLATES");
  EXPECT_EQ(DefaultPaths(Environment(vars)).ApacheTemplates, "/usr/share/quelto/apache");
}

// Each variable moves its own field and nothing else, verbatim; the fields
// without a variable keep their defaults whatever is set.
TEST(PathsTest, EachVariableSetsItsField) {
  // Pairing a variable with a pointer to member lets one loop check all nine fields against every
  // override.
  struct Case {
    const char* variable;
    std::string Paths::*field;
  } cases[] = {
      {"QUELTO_CONFIG_DIR", &Paths::ConfigDir},
      {"QUELTO_DATA_DIR", &Paths::DataDir},
      {"QUELTO_SHARE_DIR", &Paths::ShareDir},
      {"QUELTO_LIB_DIR", &Paths::LibDir},
      {"QUELTO_APACHE_TEMPLATES", &Paths::ApacheTemplates},
      {"QUELTO_USER", &Paths::User},
      {"QUELTO_GROUP", &Paths::Group},
      {"QUELTO_QGIS_SIDECAR", &Paths::QGISSidecar},
      {"QUELTO_BIN", &Paths::Bin},
  };
  // The loop below compares against this object, so its values are first tied to literals. User
  // and ListenAddr are tied down in the Defaults test.
  const Paths defaults = DefaultPaths(Environment{});
  EXPECT_EQ(defaults.ConfigDir, "/etc/quelto");
  EXPECT_EQ(defaults.DataDir, "/var/lib/quelto");
  EXPECT_EQ(defaults.ShareDir, "/usr/share/quelto");
  EXPECT_EQ(defaults.LibDir, "/usr/lib/quelto");
  EXPECT_EQ(defaults.ApacheSitesAvailable, "/etc/apache2/sites-available");
  EXPECT_EQ(defaults.ApacheSitesEnabled, "/etc/apache2/sites-enabled");
  EXPECT_EQ(defaults.ApacheTemplates, "/usr/share/quelto/apache");
  EXPECT_EQ(defaults.LetsEncryptOptions, "/etc/letsencrypt/options-ssl-apache.conf");
  EXPECT_EQ(defaults.Group, "quelto");
  EXPECT_EQ(defaults.QGISSidecar, "/usr/lib/quelto/qgis-sidecar.sh");
  EXPECT_EQ(defaults.Bin, "/usr/bin/quelto");

  const std::string value = " /opt/q//x/ ";  // no trimming, no cleaning
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const Paths p = DefaultPaths(Environment{{c.variable, value}});
    // Exactly one member pointer matches the variable under test; that field must hold the value
    // and the other eight their defaults.
    for (const auto& other : cases) {
      EXPECT_EQ(p.*other.field, other.field == c.field ? value : defaults.*other.field)
          << other.variable;
    }
    EXPECT_EQ(p.ApacheSitesAvailable, defaults.ApacheSitesAvailable);
    EXPECT_EQ(p.ApacheSitesEnabled, defaults.ApacheSitesEnabled);
    EXPECT_EQ(p.LetsEncryptOptions, defaults.LetsEncryptOptions);
    EXPECT_EQ(p.ListenAddr, defaults.ListenAddr);
  }
}

TEST(PathsTest, DataDirMovesTheDatabaseAndTheSecret) {
  const Paths p = DefaultPaths(
      Environment{{"QUELTO_DATA_DIR", "/srv/quelto/./data/"}, {"QUELTO_CONFIG_DIR", "/opt/q/etc"}});
  EXPECT_EQ(p.DBFile(), "/srv/quelto/data/quelto.db");
  EXPECT_EQ(p.SecretFile(), "/srv/quelto/data/quelto.secret");
  EXPECT_EQ(p.EnvFile(), "/opt/q/etc/quelto.env");
  // Moving the configuration directory affects the last entry alone. The first two depend on the
  // share and templates directories, which are not overridden here.
  EXPECT_EQ(defaultPinFiles(p),
            (std::vector<std::string>{"/usr/share/quelto/runtime.env",
                                      "/usr/share/quelto/runtime.env", "/opt/q/etc/runtime.env"}));
}

}  // namespace
}  // namespace quelto::setup
