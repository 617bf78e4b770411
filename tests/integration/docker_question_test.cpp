// The Docker question of a Dedicated run through the built binary: the
// dialogue's answers and the Docker answer arrive on one piped standard input.
// The host looks like Ubuntu 24.04 amd64 without Docker (small programs first
// on PATH answer uname and dpkg, and the run sees an Ubuntu /etc/os-release
// bound over the machine's in a mount namespace of its own), and apt-get is a
// stand-in that fails, so nothing is installed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/skip.h"
#include "internal/setup/testing/system_user.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {
namespace {

using ::testing::HasSubstr;

TEST(DockerQuestion, IsAnsweredFromTheSamePipedInputAsTheDialogue) {
  ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
  if (::access("/usr/sbin/apache2ctl", X_OK) != 0)
    QUELTO_SKIP() << "apache2ctl is not installed (package apache2); a Dedicated run needs it";
  auto user = SystemUser::create("qask");
  ASSERT_TRUE(user) << user.error().message();
  TempDir root("quelto-ask");
  const std::string bin = root.file("bin");
  const std::string log = root.file("calls.log");
  root.write("bin/uname", "#!/bin/sh\necho x86_64\n", 0755);
  root.write("bin/dpkg", "#!/bin/sh\necho amd64\n", 0755);
  const std::string osRelease =
      root.write("os-release", "ID=ubuntu\nVERSION_ID=\"24.04\"\nVERSION_CODENAME=noble\n", 0644);
  root.write("bin/env",
             "#!/bin/sh\necho \"env $*\" >>" + log +
                 "\necho 'E: no package archive in this test'\nexit 100\n",
             0755);

  const std::string dialogue =
      "quelto.example.org\n"
      "admin\n"
      "long enough password\n"
      "long enough password\n"
      "y\n"                // Raster Preview
      "1\n"                // Let's Encrypt
      "ops@example.org\n"  // contact
      "n\n"                // SMTP
      "n\n";               // Google Drive
  struct Case {
    std::string answer;
    std::string stderrText;
    std::string aptCalls;
  };
  const std::vector<Case> cases = {
      {"n\n", "Docker unavailable: Docker Engine is required to complete Quelto setup\n", ""},
      {"y\n",
       "Docker Engine installation failed: apt-get update: exit status 100 (E: no package "
       "archive in this test)\n",
       "env DEBIAN_FRONTEND=noninteractive apt-get update\n"},
  };
  ApacheTestLock lock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    (void)sys::removePath(log);
    TempDir sandbox("quelto-ask-run");
    const std::map<std::string, std::string> env = {
        // No directory with a docker client: the client is missing.
        {"PATH", bin + ":/usr/sbin:/sbin"},
        {"QUELTO_CONFIG_DIR", sandbox.file("etc/quelto")},
        {"QUELTO_SETUP_LOG_DIR", sandbox.file("log")},
        {"QUELTO_DATA_DIR", sandbox.file("var/lib/quelto")},
        {"QUELTO_SHARE_DIR", sandbox.file("share")},
        {"QUELTO_LIB_DIR", sandbox.file("lib")},
        {"QUELTO_APACHE_TEMPLATES", std::string(QUELTO_APP_DIR) + "/share/apache"},
        {"QUELTO_USER", (*user)->name()},
        {"QUELTO_GROUP", (*user)->group()},
    };
    Outcome o = runProgram("/usr/bin/unshare",
                           {"--mount", "--propagation", "private", "/bin/sh", "-c",
                            "/bin/mount --bind \"$1\" /etc/os-release && exec \"$2\"", "sh",
                            osRelease, QUELTO_SETUP_BIN},
                           environWith(env, kSetupVariables), dialogue + c.answer);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(errorLines(o), c.stderrText) << o.out;
    EXPECT_THAT(o.out, HasSubstr("Configure Google Drive OAuth now? [y/N] "));
    EXPECT_THAT(o.out, HasSubstr("Checking Docker...\n"
                                 "Docker Engine is required for Quelto processing.\n"
                                 "Install Docker Engine now? [Y/n] "));
    auto calls = sys::readFile(log);
    EXPECT_EQ(calls ? *calls : "", c.aptCalls);
  }
}

}  // namespace
}  // namespace quelto::setup::testing
