/*
 * Collects the setup answers from environment variables, checks them, and judges whether an
 * existing env map already holds usable SMTP or Google settings. AnswersFromEnv fills in defaults
 * but reports no errors, so its result has to pass ValidateAnswers before use. That function stops
 * at the first failure and writes the normalized hostname back into the caller's record. Most of
 * the single-field checks return plain errors, which it wraps in the error kind for that stage,
 * while the length and SMTP checks bring their own kind. Stored SMTP settings go through the same
 * SMTP check as new answers.
 */
#include "internal/setup/answers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/setup/options.h"
#include "internal/setup/tls_pair.h"
#include "internal/sys/fd.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

// Serves both a setup answer that is no number and a stored env map without a port.
constexpr int64_t kDefaultSMTPPort = 587;

// Spelled out as ASCII ranges, so the result does not depend on the locale and each byte of a
// multi-byte UTF-8 character is refused.
bool isUsernameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// An empty mode passes as well; ValidateAnswers then skips both the certificate file checks and
// the ACME checks.
bool knownTLSMode(std::string_view mode) {
  return mode.empty() || mode == kTLSExisting || mode == kTLSExternal || mode == kTLSUnchanged ||
         mode == kTLSLetsEncrypt;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8).
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative and count
    // as below 0x20.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0085 is stored as C2 85 and is caught here, while a no-break space, C2 A0, passes. The
    // length test keeps a C2 at the very end from reading past the text.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// An unset variable and an empty one read the same.
std::string rawEnv(const Environment& env, std::string_view name) {
  return std::string(env.value(name));
}

std::string trimmedEnv(const Environment& env, std::string_view name) {
  return base::trimmed(env.value(name));
}

// A container run ignores the variable. Otherwise case does not matter, three spellings mean an
// existing certificate, and anything else, unset included, selects Let's Encrypt.
TLSMode tlsFromEnv(const Environment& env, bool container) {
  if (container) return std::string(kTLSExternal);
  std::string v = base::toLower(trimmedEnv(env, "QUELTO_SETUP_TLS"));
  if (v == "existing" || v == "cert" || v == "certificate") return std::string(kTLSExisting);
  if (v == kTLSExternal) return std::string(kTLSExternal);
  if (v == kTLSUnchanged) return std::string(kTLSUnchanged);
  return std::string(kTLSLetsEncrypt);
}

// An unknown value becomes empty, which ValidateAnswers accepts as no choice made.
config::Deployment deploymentFromEnv(const Environment& env) {
  std::string v = base::toLower(trimmedEnv(env, "QUELTO_SETUP_DEPLOYMENT"));
  if (v == config::kDeploymentOnsite || v == config::kDeploymentDedicated) return v;
  return {};
}

std::shared_ptr<const SMTPConfig> smtpFromEnv(const Environment& env) {
  auto smtp = std::make_shared<SMTPConfig>();
  int64_t port = 0;
  // Text that does not parse, such as "abc", gives 587. A number out of range, such as 70000, is
  // kept so that validateSMTP can refuse it.
  smtp->Port =
      base::parseInt64(trimmedEnv(env, "QUELTO_SETUP_SMTP_PORT"), port) ? port : kDefaultSMTPPort;
  smtp->TLSMode = trimmedEnv(env, "QUELTO_SETUP_SMTP_TLS");
  if (smtp->TLSMode.empty()) smtp->TLSMode = "starttls";
  smtp->Host = trimmedEnv(env, "QUELTO_SETUP_SMTP_HOST");
  smtp->Username = trimmedEnv(env, "QUELTO_SETUP_SMTP_USERNAME");
  // Taken as it stands, because blanks at either end may belong to the password.
  smtp->Password = rawEnv(env, "QUELTO_SETUP_SMTP_PASSWORD");
  smtp->From = trimmedEnv(env, "QUELTO_SETUP_SMTP_FROM");
  // Not trimmed either: only a truly empty name is replaced by the default, a name of blanks is
  // not.
  smtp->FromName = rawEnv(env, "QUELTO_SETUP_SMTP_FROM_NAME");
  if (smtp->FromName.empty()) smtp->FromName = "Quelto";
  return smtp;
}

// Half a pair is still returned rather than null, so that ValidateAnswers can refuse it instead of
// taking it for no Google setup.
std::shared_ptr<const GoogleConfig> googleFromSetupEnv(const Environment& env) {
  auto google = std::make_shared<GoogleConfig>();
  google->ClientID = trimmedEnv(env, "QUELTO_SETUP_GOOGLE_CLIENT_ID");
  google->ClientSecret = trimmedEnv(env, "QUELTO_SETUP_GOOGLE_CLIENT_SECRET");
  return google;
}

}  // namespace

std::string Answers::PublicURL() const {
  // The qualifier selects the free function; inside this class the bare name would find the method
  // itself.
  return setup::PublicURL(Hostname);
}

std::string Answers::GoogleCallback() const {
  return GoogleDriveCallbackURL(Hostname);
}

// Runs first in ValidateAnswers, so the hostname, file and URL checks work on text of bounded
// length.
base::Status validateAnswerLengths(const Answers& answers) {
  // Holds pointers into answers and the objects it refers to, so no value is copied; they are
  // valid because answers outlives the call.
  std::vector<std::pair<std::string_view, const std::string*>> fields = {
      {"hostname", &answers.Hostname},
      {"administrator username", &answers.AdminUsername},
      {"administrator password", &answers.AdminPassword},
      {"administrator name", &answers.AdminName},
      {"TLS email", &answers.TLSEmail},
      {"TLS certificate path", &answers.TLSCert},
      {"TLS private key path", &answers.TLSKey},
      {"ACME server URL", &answers.ACMEServer},
      {"ACME CA bundle path", &answers.ACMECABundle},
  };
  // A null SMTP or Google pointer means that section was not asked for, and its fields are left
  // out of the list.
  if (const SMTPConfig* s = answers.SMTP.get()) {
    fields.insert(fields.end(), {{"SMTP host", &s->Host},
                                 {"SMTP username", &s->Username},
                                 {"SMTP password", &s->Password},
                                 {"SMTP TLS mode", &s->TLSMode},
                                 {"SMTP from address", &s->From},
                                 {"SMTP from name", &s->FromName}});
  }
  if (const GoogleConfig* g = answers.Google.get()) {
    fields.insert(fields.end(),
                  {{"Google client ID", &g->ClientID}, {"Google client secret", &g->ClientSecret}});
  }
  for (const auto& [label, value] : fields) {
    // A value of exactly the limit passes. The message gives the label and the two sizes but not
    // the value, since some of these fields are secrets.
    if (value->size() > kMaxAnswerBytes)
      return base::fail(Failf(kQueltoConfigurationInvalid, "{} is too long ({} bytes, limit {})",
                              label, value->size(), kMaxAnswerBytes));
  }
  return {};
}

base::Status ValidateAnswers(Answers& answers, const State& state) {
  QUELTO_TRY(validateAnswerLengths(answers));
  auto host = NormalizeHostname(answers.Hostname);
  if (!host) return base::fail(Fail(kHostnameInvalid, host.error()));
  // Replaced before the certificate check below, which compares the pair with this name, and
  // before PublicURL and GoogleCallback are derived from it. The new name stays in the record even
  // if a later check fails.
  answers.Hostname = std::move(*host);

  // An installation with users keeps its administrator; the fields are not
  // looked at then. One whose users could not be counted may have users: the
  // fields are checked only when given.
  if (!state.HasUsers && (!state.UsersUnknown || !base::trimSpace(answers.AdminUsername).empty())) {
    // With the user count unknown, the username "admin" brings its password under the check as
    // well; a blank username leaves both unchecked.
    if (auto st = validateUsername(answers.AdminUsername); !st)
      return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
    if (auto st = validateAdminPassword(answers.AdminPassword); !st)
      return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
  }

  // tlsFromEnv returns only known modes, so this catches answers filled in some other way.
  if (!knownTLSMode(answers.TLS))
    return base::fail(
        Failf(kTLSProvisioningFailed, "unknown TLS mode {}", base::quote(answers.TLS)));

  if (!answers.Deployment.empty() && answers.Deployment != config::kDeploymentDedicated &&
      answers.Deployment != config::kDeploymentOnsite)
    return base::fail(Failf(kQueltoConfigurationInvalid,
                            "Docker setup supports dedicated or onsite, not {}",
                            base::quote(answers.Deployment)));

  if (answers.TLS == kTLSExisting) {
    // The paths go into Apache directives, where a line feed would start a
    // directive of its own.
    for (const auto& [label, path] : {std::pair{"TLS certificate", &answers.TLSCert},
                                      std::pair{"TLS private key", &answers.TLSKey}}) {
      if (hasControlCharacter(*path))
        return base::fail(Failf(kTLSProvisioningFailed, "{} path {} contains a control character",
                                label, base::quote(*path)));
    }
    // The simple file checks come before the pair is loaded, so a missing or empty file is
    // reported under its own label.
    if (auto st = mustRegularFile(answers.TLSCert, "TLS certificate"); !st)
      return base::fail(Fail(kTLSProvisioningFailed, st.error()));
    if (auto st = mustRegularFile(answers.TLSKey, "TLS private key"); !st)
      return base::fail(Fail(kTLSProvisioningFailed, st.error()));
    // A pair Apache cannot load stops the run here, before anything is
    // written; the Apache stage checks it again and reports the warnings.
    if (auto pair = checkCertificatePair(answers.TLSCert, answers.TLSKey, answers.Hostname); !pair)
      return base::fail(Fail(kTLSProvisioningFailed, pair.error()));
  }

  // Certbot is given these only in this mode; elsewhere they are not used.
  if (answers.TLS == kTLSLetsEncrypt) {
    // Both ACME values are optional, and an empty one is not checked.
    if (!answers.ACMEServer.empty()) {
      if (auto st = validateACMEServer(answers.ACMEServer); !st)
        return base::fail(Fail(kTLSProvisioningFailed, st.error()));
    }
    if (!answers.ACMECABundle.empty()) {
      if (auto st = validateACMECABundle(answers.ACMECABundle); !st)
        return base::fail(Fail(kTLSProvisioningFailed, st.error()));
    }
  }

  if (const SMTPConfig* s = answers.SMTP.get()) {
    // The error is passed on without wrapping, because validateSMTP already gives it a kind.
    QUELTO_TRY(
        validateSMTP(s->Host, s->Port, s->Username, s->Password, s->TLSMode, s->From, s->FromName));
  }

  if (answers.Google && !answers.Google->Configured())
    return base::fail(Failf(kAdministratorFieldsInvalid,
                            "Google Drive OAuth requires both client ID and client secret"));
  return {};
}

// Works on a trimmed view and does not change the caller's string: " admin " passes as five
// characters. The "@" test comes first only for its clearer message, since the character test
// would refuse it too.
base::Status validateUsername(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  if (n.find('@') != std::string_view::npos)
    return base::fail(base::Err(
        "Quelto uses a username (letters, numbers, dots, underscores, and hyphens), not an email "
        "address"));
  // Counts bytes. A lone "é" is two bytes and gets past this test, but the loop below refuses it;
  // for an accepted name bytes and characters are the same.
  if (n.size() < 2 || n.size() > 64)
    return base::fail(base::Err("username must be 2\u201364 characters"));
  for (char c : n) {
    if (!isUsernameChar(c))
      return base::fail(
          base::Err("username may only contain letters, numbers, dots, underscores, and hyphens"));
  }
  return {};
}

// The password is not trimmed, so blanks count towards its length. Lengths of exactly 10 and 1024
// pass.
base::Status validateAdminPassword(std::string_view password) {
  if (password.size() < 10) return base::fail(base::Err("password must be at least 10 characters"));
  if (password.size() > 1024) return base::fail(base::Err("password is too long"));
  return {};
}

// Username and password are not judged here, so a mail server without a login is accepted. A
// caller that needs both or neither has to test that itself, as smtpEnvState does.
base::Status validateSMTP(std::string_view host, int64_t port, std::string_view /*username*/,
                          std::string_view /*password*/, std::string_view tlsMode,
                          std::string_view from, std::string_view /*fromName*/) {
  if (base::trimSpace(host).empty() || base::trimSpace(from).empty())
    return base::fail(Failf(kAdministratorFieldsInvalid, "SMTP requires host and From address"));
  // The port arrives as a 64-bit number, so 65537 is refused here instead of wrapping round to 1.
  if (port < 1 || port > 65535)
    return base::fail(Failf(kAdministratorFieldsInvalid, "SMTP port is invalid"));
  // The comparison uses a lower-case copy, so " STARTTLS " passes and the caller's value keeps its
  // spelling. An empty mode passes too.
  std::string mode = base::toLower(base::trimSpace(tlsMode));
  if (!mode.empty() && mode != "starttls" && mode != "tls" && mode != "none")
    return base::fail(
        Failf(kAdministratorFieldsInvalid, "SMTP TLS mode must be starttls, tls, or none"));
  return {};
}

base::Status mustRegularFile(const std::string& path, std::string_view label) {
  auto info = sys::statPath(path);
  if (!info) return base::fail(base::errorf("{} {}: {}", label, path, info.error()));
  if (info->isDir) return base::fail(base::errorf("{} {} is a directory", label, path));
  if (info->size == 0) return base::fail(base::errorf("{} {} is empty", label, path));
  return {};
}

base::Status validateACMEServer(std::string_view url) {
  // Certbot gets it as an argument of its own, and the remaining-action line
  // shows it in a command the operator copies: no blank, no control
  // character, nothing that is not printable UTF-8.
  for (size_t i = 0; i < url.size();) {
    // Validity is tested first, so a broken UTF-8 sequence ends the loop at once and the width is
    // used only for a properly decoded character.
    const base::DecodedRune r = base::decodeRune(url.substr(i));
    if (!r.valid || base::isSpaceRune(r.rune) || !base::isPrintRune(r.rune))
      return base::fail(base::errorf(
          "ACME server URL {} contains white space or a control character", base::quote(url)));
    i += static_cast<size_t>(r.width);
  }
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !base::equalFoldASCII(url.substr(0, kScheme.size()), kScheme))
    return base::fail(base::errorf("ACME server URL {} is not an https URL", base::quote(url)));
  const std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  if (rest.substr(0, end).empty())
    return base::fail(base::errorf("ACME server URL {} names no host", base::quote(url)));
  return {};
}

// The control character test comes first because the later messages show the path unquoted. A
// successful open also proves that this process can read the file.
base::Status validateACMECABundle(const std::string& path) {
  if (hasControlCharacter(path))
    return base::fail(
        base::errorf("ACME CA bundle {} contains a control character", base::quote(path)));
  // Opened without blocking: a FIFO there would hold Certbot up.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0)
    return base::fail(
        base::errorf("ACME CA bundle {}: {}", path, base::Err::fromErrno("open", errno)));
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // was opened, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(
        base::errorf("ACME CA bundle {}: {}", path, base::Err::fromErrno("fstat", errno)));
  // Opening a FIFO for reading without blocking succeeds, so it is refused here, together with
  // directories and devices.
  if (!S_ISREG(st.st_mode))
    return base::fail(base::errorf("ACME CA bundle {} is not a regular file", path));
  if (st.st_size == 0) return base::fail(base::errorf("ACME CA bundle {} is empty", path));
  return {};
}

// A missing key and a blank value both come out as an empty string; googleEnvState looks the keys
// up again to tell them apart.
GoogleClient googleFromEnv(const config::EnvMap& env) {
  return GoogleClient{base::trimmed(config::lookup(env, "QUELTO_GOOGLE_CLIENT_ID")),
                      base::trimmed(config::lookup(env, "QUELTO_GOOGLE_CLIENT_SECRET"))};
}

// Three outcomes: {true, false} for settings that can be used, {false, true} for keys that are
// there but cannot be used, and the default value when there are none or env is null.
EnvFeatureState smtpEnvState(const config::EnvMap* env) {
  if (env == nullptr) return {};
  // The order fixes the indexes used for v below. A key that is moved, added or removed needs the
  // references, the array size and the loop bound changed with it.
  const char* const keys[] = {"QUELTO_SMTP_HOST",     "QUELTO_SMTP_FROM", "QUELTO_SMTP_USERNAME",
                              "QUELTO_SMTP_PASSWORD", "QUELTO_SMTP_PORT", "QUELTO_SMTP_TLS",
                              "QUELTO_SMTP_FROM_NAME"};
  bool anyPresent = false;
  bool anyValue = false;
  std::string v[7];
  for (size_t i = 0; i < 7; ++i) {
    auto it = env->find(keys[i]);
    if (it == env->end()) continue;
    // Presence counts even without a value: a file with nothing but an empty QUELTO_SMTP_HOST
    // yields {false, true}, not the default.
    anyPresent = true;
    v[i] = base::trimmed(it->second);
    anyValue = anyValue || !v[i].empty();
  }
  const std::string& host = v[0];
  const std::string& from = v[1];
  const std::string& user = v[2];
  const std::string& password = v[3];
  const std::string& portText = v[4];
  const std::string& tls = v[5];
  const std::string& fromName = v[6];

  // A missing or blank port keeps 587. One that is no number or lies outside 1 to 65535 makes the
  // settings unusable, whatever the other keys hold.
  int64_t port = kDefaultSMTPPort;
  if (!portText.empty() && (!base::parseInt64(portText, port) || port < 1 || port > 65535))
    return {false, true};

  // A login needs both halves; half a login cannot be used.
  if (!host.empty() && !from.empty() && user.empty() == password.empty() &&
      validateSMTP(host, port, user, password, tls, from, fromName))
    return {true, false};
  // Reached, for example, with a host but no From address, or with a username but no password.
  if (anyPresent || anyValue) return {false, true};
  return {};
}

EnvFeatureState googleEnvState(const config::EnvMap* env) {
  if (env == nullptr) return {};
  GoogleClient g = googleFromEnv(*env);
  if (!g.ClientID.empty() && !g.ClientSecret.empty()) return {true, false};
  // The two contains tests catch keys whose values are blank, which the trimmed values alone would
  // report as absent.
  if (!g.ClientID.empty() || !g.ClientSecret.empty() || env->contains("QUELTO_GOOGLE_CLIENT_ID") ||
      env->contains("QUELTO_GOOGLE_CLIENT_SECRET"))
    return {false, true};
  return {};
}

Answers AnswersFromEnv(const Environment& env) {
  Answers a;
  a.Hostname = trimmedEnv(env, "QUELTO_SETUP_HOSTNAME");
  a.AdminUsername = trimmedEnv(env, "QUELTO_SETUP_ADMIN_USERNAME");
  // Read untrimmed, unlike the username, so the password is checked and used exactly as given.
  a.AdminPassword = rawEnv(env, "QUELTO_SETUP_ADMIN_PASSWORD");
  a.AdminName = trimmedEnv(env, "QUELTO_SETUP_ADMIN_NAME");
  // The only switch that is on by default; the others have to be asked for.
  a.RasterPreview = envBool(env, "QUELTO_SETUP_RASTER_PREVIEW", true);
  a.TLSEmail = trimmedEnv(env, "QUELTO_SETUP_TLS_EMAIL");
  a.TLSCert = trimmedEnv(env, "QUELTO_SETUP_TLS_CERT");
  a.TLSKey = trimmedEnv(env, "QUELTO_SETUP_TLS_KEY");
  a.ACMEServer = trimmedEnv(env, "QUELTO_SETUP_ACME_SERVER");
  a.ACMECABundle = trimmedEnv(env, "QUELTO_SETUP_ACME_CA_BUNDLE");
  a.TLSRetry = envBool(env, "QUELTO_SETUP_TLS_RETRY", false);
  a.OverwriteSMTP = envBool(env, "QUELTO_SETUP_OVERWRITE_SMTP", false);
  a.OverwriteGoogle = envBool(env, "QUELTO_SETUP_OVERWRITE_GOOGLE", false);
  // Has to be read before the TLS mode below, which depends on it.
  a.Container = envBool(env, "QUELTO_SETUP_CONTAINER", false);
  a.Deployment = deploymentFromEnv(env);
  // Behind a container installation's own proxy the tool never obtains a
  // certificate.
  a.TLS = tlsFromEnv(env, a.Container);
  // With the switch off the pointer stays null: the other SMTP variables are then ignored, and the
  // length and SMTP checks skip the section. Google works the same way.
  if (envBool(env, "QUELTO_SETUP_SMTP", false)) a.SMTP = smtpFromEnv(env);
  if (envBool(env, "QUELTO_SETUP_GOOGLE", false)) a.Google = googleFromSetupEnv(env);
  return a;
}

}  // namespace quelto::setup
