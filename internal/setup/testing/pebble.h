// A real ACME server for Certbot: pebble on 127.0.0.1:14000 (management on
// 127.0.0.1:15000) with a listener certificate from a CA made for the test.
// Challenges are taken as valid and its lookups go to 127.0.0.1:8053, so no
// traffic leaves the machine.
#pragma once

#include <memory>
#include <string>

#include "internal/base/err.h"
#include "internal/setup/testing/background.h"

namespace quelto::setup::testing {

class Pebble {
 public:
  static constexpr const char* kDirectoryURL = "https://127.0.0.1:14000/dir";

  // Where Certbot keeps its accounts with this server.
  static constexpr const char* kAccountsDir = "/etc/letsencrypt/accounts/127.0.0.1:14000";

  // Makes the listener CA and certificate in workDir and starts pebble; an
  // error when a program is missing or pebble does not come up. pebble keeps
  // accounts only in memory, so an account Certbot registered with an
  // earlier one is of no use and makes Certbot fail: whatever accountsDir
  // holds is moved into workDir first (the caller's saved copy of
  // /etc/letsencrypt puts it back).
  static base::Expected<std::unique_ptr<Pebble>> start(
      const std::string& workDir, const std::string& accountsDir = kAccountsDir);
  ~Pebble();

  // The CA of pebble's own listeners (what Certbot must trust).
  const std::string& listenerCA() const { return listenerCA_; }
  // The root that signs the certificates pebble issues (new at each start),
  // fetched from the management interface.
  base::Expected<std::string> issuingRootPEM() const;
  // Ends pebble; its log.
  std::string stop();

 private:
  explicit Pebble(std::string listenerCA) : listenerCA_(std::move(listenerCA)) {}
  std::string listenerCA_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Runs a program to its end; the error names the command and its output.
base::Expected<std::string> runChecked(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace quelto::setup::testing
