// The records that travel through a run: answers, detected state, pins and the
// prepared record handed from the first phase to the second.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/proxy.h"

namespace quelto::setup {

struct SMTPConfig {
  std::string Host;
  int64_t Port = 587;
  std::string Username;
  std::string Password;  // never trimmed
  std::string TLSMode;   // "starttls", "tls", "none" or empty
  std::string From;
  std::string FromName;

  // Host and From, trimmed, are both non-empty.
  bool Configured() const;
};

struct GoogleConfig {
  std::string ClientID;
  std::string ClientSecret;

  bool Configured() const;
};

// How HTTPS is provided.
using TLSMode = std::string;
inline constexpr std::string_view kTLSLetsEncrypt = "letsencrypt";
inline constexpr std::string_view kTLSExisting = "existing";
inline constexpr std::string_view kTLSExternal = "external";
inline constexpr std::string_view kTLSUnchanged = "unchanged";

struct Answers {
  std::string Hostname;
  std::string AdminUsername;
  std::string AdminPassword;  // never trimmed
  std::string AdminName;
  bool RasterPreview = false;
  TLSMode TLS;
  std::string TLSEmail;
  std::string TLSCert;
  std::string TLSKey;
  // The ACME directory Certbot asks, and a CA bundle Certbot trusts for it;
  // empty: Certbot's own default (Let's Encrypt) and the system's trust
  // store.
  std::string ACMEServer;
  std::string ACMECABundle;
  // Run Certbot even when its recent failures for the host name reached the
  // limit of the failure record (acme_failures.h).
  bool TLSRetry = false;
  // Created once by the dialogue or the environment reader and only read
  // afterwards, so copies of the answers share them safely.
  std::shared_ptr<const SMTPConfig> SMTP;
  bool OverwriteSMTP = false;
  std::shared_ptr<const GoogleConfig> Google;
  bool OverwriteGoogle = false;
  bool Container = false;
  config::Deployment Deployment;

  // "https://" followed by the host name as it stands.
  std::string PublicURL() const;
  // The OAuth redirect address for Google Drive.
  std::string GoogleCallback() const;
};

// What detection found on the host before any change.
struct State {
  // quelto.env as detection read it, the run's one reading of it: the later
  // stages take it from here. EnvFound with the parse in Env, or EnvError
  // when the file exists but could not be read or does not parse (a missing
  // file is neither).
  bool EnvFound = false;
  config::EnvMap Env;
  std::optional<base::Err> EnvError;
  bool DBFound = false;
  bool HasUsers = false;
  // The database exists but its users could not be counted (locked, corrupt,
  // not a regular file): users may exist, so nothing that needs "no users"
  // (a new secret key, the bootstrap requirement) may rely on HasUsers.
  bool UsersUnknown = false;
  std::string UsersError;  // why, when UsersUnknown
  bool SecretValid = false;
  bool HTTPSiteFound = false;
  bool SSLSiteFound = false;
  bool SiteEnabled = false;
  bool ServiceUnitFound = false;
  bool QGISUnitFound = false;
  bool QGISContainerFound = false;
  std::string Hostname;
  std::string StoredPublicURL;
  bool RasterProcessing = false;
  bool SMTPConfigured = false;
  bool SMTPIncomplete = false;
  bool GoogleConfigured = false;
  bool GoogleIncomplete = false;
  bool CertificateFound = false;

  bool Existing() const;
  bool Complete() const;
  bool Incomplete() const;
};

// The pinned container images and sidecar settings.
struct Pins {
  std::string GDALImage;
  std::string GDALVersion;
  std::string QGISImage;
  std::string QGISContainer;
  std::string QGISHostPort;
  std::string QGISMemory;
  std::string QGISCPUs;
  std::string Source;

  // Nothing or a "Runtime pins" failure (pins.cpp).
  [[nodiscard]] base::Status Validate() const;
  // "127.0.0.1:" and the trimmed host port, or 127.0.0.1:8090 when blank.
  std::string QGISListen() const;
};

class RunLock;  // runlock.h

struct Prepared {
  setup::Answers Answers;
  setup::State State;
  setup::Pins Pins;
  // The one-run lock, held as long as any copy of the record lives.
  std::shared_ptr<const RunLock> Lock = {};
  // The proxy variables of the run's environment (none in container mode).
  ProxySettings Proxy = {};
};

}  // namespace quelto::setup
