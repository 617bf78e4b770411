#include "internal/setup/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

const char* const kOverrides[] = {
    "QUELTO_CONFIG_DIR",       "QUELTO_DATA_DIR",     "QUELTO_SHARE_DIR",
    "QUELTO_LIB_DIR",          "QUELTO_USER",         "QUELTO_GROUP",
    "QUELTO_APACHE_TEMPLATES", "QUELTO_QGIS_SIDECAR", "QUELTO_BIN"};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOverrides)
      ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(PathsTest, Defaults) {
  Paths p = DefaultPaths();
  EXPECT_EQ(p.EnvFile(), "/etc/quelto/quelto.env");
  EXPECT_EQ(p.DBFile(), "/var/lib/quelto/quelto.db");
  EXPECT_EQ(p.SecretFile(), "/var/lib/quelto/quelto.secret");
  EXPECT_EQ(p.HTTPSite(), "/etc/apache2/sites-available/quelto.conf");
  EXPECT_EQ(p.SSLSiteEnabled(), "/etc/apache2/sites-enabled/quelto-le-ssl.conf");
  EXPECT_EQ(p.SyncInstallScript(), "/usr/lib/quelto/install-sync-runtime.sh");
  EXPECT_EQ(p.ListenAddr, "127.0.0.1:8080");
  EXPECT_EQ(p.User, "quelto");
  EXPECT_EQ(defaultPinFiles(p),
            (std::vector<std::string>{"/usr/share/quelto/runtime.env",
                                      "/usr/share/quelto/runtime.env", "/etc/quelto/runtime.env"}));
}

TEST_F(PathsTest, OverridesMoveDerivedFiles) {
  ::setenv("QUELTO_CONFIG_DIR", "/etc/quelto/", 1);
  ::setenv("QUELTO_SHARE_DIR", "/opt/share", 1);
  ::setenv("QUELTO_LIB_DIR", "/opt/lib/", 1);
  ::setenv("QUELTO_APACHE_TEMPLATES", "/srv/tpl/apache", 1);
  ::setenv("QUELTO_USER", "", 1);
  Paths p = DefaultPaths();
  EXPECT_EQ(p.ConfigDir, "/etc/quelto/");  // verbatim
  EXPECT_EQ(p.EnvFile(), "/etc/quelto/quelto.env");
  EXPECT_EQ(p.RuntimeFile(), "/etc/quelto/runtime.env");
  EXPECT_EQ(p.PackagedRuntimeFile(), "/opt/share/runtime.env");
  EXPECT_EQ(p.SyncInstallScript(), "/opt/lib/install-sync-runtime.sh");
  EXPECT_EQ(p.User, "quelto");
  EXPECT_EQ(defaultPinFiles(p)[1], "/srv/tpl/runtime.env");

  ::unsetenv("QUELTO_APACHE_TEMPLATES");
  EXPECT_EQ(DefaultPaths().ApacheTemplates, "/usr/share/quelto/apache");
}

}  // namespace
}  // namespace quelto::setup
