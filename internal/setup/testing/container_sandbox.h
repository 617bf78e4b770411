// A container-mode installation of the built binary in a sandbox, as root: a
// throwaway service user, a temporary root that the path overrides point
// into, and a run log directory outside that root, so that a test can
// compare the root's tree before and after a run that must change nothing.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/secret_check.h"
#include "internal/setup/testing/system_user.h"

namespace quelto::setup::testing {

class ContainerSandbox : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "correct horse battery";

  ContainerSandbox(std::string_view user, std::string_view prefix)
      : userName_(user), root_(prefix), logs_(std::string(prefix) + "-log") {}

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "integration tests run as root";
    auto created = SystemUser::create(userName_);
    ASSERT_TRUE(created) << created.error().message();
    user_ = std::move(*created);
  }

  std::string configDir() const { return root_.file("etc/quelto"); }
  std::string dataDir() const { return root_.file("var/lib/quelto"); }
  std::string envFile() const { return configDir() + "/quelto.env"; }
  std::string logDir() const { return logs_.file("log"); }

  std::map<std::string, std::string> baseEnv() const {
    return {{"QUELTO_CONFIG_DIR", configDir()},
            {"QUELTO_SETUP_LOG_DIR", logDir()},
            {"QUELTO_DATA_DIR", dataDir()},
            {"QUELTO_SHARE_DIR", root_.file("share")},
            {"QUELTO_LIB_DIR", root_.file("lib")},
            {"QUELTO_APACHE_TEMPLATES", root_.file("share/apache")},
            {"QUELTO_USER", user_->name()},
            {"QUELTO_GROUP", user_->group()},
            // Detection asks Docker for the sidecar container; a daemon
            // another test runs must not make the sandbox an installation.
            {"DOCKER_HOST", "unix://" + root_.file("no-docker.sock")}};
  }

  // Neither the password nor the key the run kept or made may show.
  Outcome run(const std::map<std::string, std::string>& env,
              const std::vector<std::string>& args) const {
    Outcome o = runProgram(QUELTO_SETUP_BIN, args, environWith(env, kSetupVariables));
    expectNoSecretLeaks(o, CanarySecrets{}, {root_.path()}, user_->uid(), user_->gid(),
                        {kPassword, envValue(readOrEmpty(envFile()), "QUELTO_SECRET_KEY")});
    return o;
  }

  // A container-mode installation made by the binary itself.
  void install() {
    auto env = baseEnv();
    env["QUELTO_SETUP_HOSTNAME"] = "quelto.example.org";
    env["QUELTO_SETUP_ADMIN_USERNAME"] = "admin";
    env["QUELTO_SETUP_ADMIN_PASSWORD"] = kPassword;
    Outcome o = run(env, {"--container", "--non-interactive"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  std::string userName_;
  TempDir root_;
  TempDir logs_;
  std::unique_ptr<SystemUser> user_;
};

}  // namespace quelto::setup::testing
