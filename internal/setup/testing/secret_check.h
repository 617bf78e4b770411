// Canary secrets for tests that run the built binary, and the one check that
// none of them leaks: not on standard output or error, not in any file that
// anyone but root and the service user can read.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "internal/setup/testing/run_binary.h"

namespace quelto::setup::testing {

// Distinct values nothing else in a run produces.
struct CanarySecrets {
  std::string adminPassword = "canary-admin-pw-7Q2x";
  std::string smtpPassword = "canary-smtp-pw-9K4v";
  std::string googleClientSecret = "canary-google-secret-3M8z";
  // A valid hex key, recognisable by its pattern.
  std::string secretKey = "c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7a7c4a7";

  std::vector<std::string> all() const {
    return {adminPassword, smtpPassword, googleClientSecret, secretKey};
  }
  // The QUELTO_SETUP_* variables that hand the canaries to a run: the
  // bootstrap administrator, SMTP and Google Drive.
  std::map<std::string, std::string> setupVariables() const;
  // A quelto.env line holding the canary key, for an existing installation.
  std::string envKeyLine() const { return "QUELTO_SECRET_KEY=" + secretKey + "\n"; }
};

// Adds a GoogleTest failure for each canary found in the outcome's output,
// in a file below one of roots that a user other than root and serviceUid
// (or a group other than root's and serviceGid) may read, or in a run log
// (root's own files, read whatever their mode): every file of the outcome's
// log directory and every file named like a run log below the roots. Links
// are not followed. extra holds further secret values to look for (a generated key).
void expectNoSecretLeaks(const Outcome& outcome, const CanarySecrets& secrets,
                         const std::vector<std::string>& roots, uid_t serviceUid, gid_t serviceGid,
                         const std::vector<std::string>& extra = {});

}  // namespace quelto::setup::testing
