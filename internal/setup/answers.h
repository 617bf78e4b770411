// Validation of the operator's answers, the classifiers of SMTP and Google
// Drive settings in an env file, and the answers read from QUELTO_SETUP_*.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/environment.h"
#include "internal/setup/records.h"

namespace quelto::setup {

// No answer may be longer than this: the env file has to hold every one of
// them on a single line the reader accepts.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Each answer within kMaxAnswerBytes; else "Quelto configuration invalid"
// naming the field.
base::Status validateAnswerLengths(const Answers& answers);

// Nothing or an Error with its component label. The one gate of the answers:
// on success answers.Hostname is the canonical host name (NormalizeHostname),
// which every later stage takes as it is.
base::Status ValidateAnswers(Answers& answers, const State& state);

// Plain errors (no component label).
base::Status validateUsername(std::string_view name);
base::Status validateAdminPassword(std::string_view password);

// An Error labelled "Administrator fields invalid".
base::Status validateSMTP(std::string_view host, int64_t port, std::string_view username,
                          std::string_view password, std::string_view tlsMode,
                          std::string_view from, std::string_view fromName);

// Plain errors: an https URL naming a host, without white space or control
// characters; a regular file that can be opened for reading and is not
// empty.
base::Status validateACMEServer(std::string_view url);
base::Status validateACMECABundle(const std::string& path);

// "%s %s: %w", "%s %s is a directory", "%s %s is empty" (label, path).
base::Status mustRegularFile(const std::string& path, std::string_view label);

struct GoogleClient {
  std::string ClientID;
  std::string ClientSecret;
};
GoogleClient googleFromEnv(const config::EnvMap& env);

struct EnvFeatureState {
  bool configured = false;
  bool incomplete = false;
};
EnvFeatureState smtpEnvState(const config::EnvMap* env);
EnvFeatureState googleEnvState(const config::EnvMap* env);

// The answers of a non-interactive run, from the QUELTO_SETUP_* variables in
// env.
Answers AnswersFromEnv(const Environment& env);

}  // namespace quelto::setup
