// Detection of what an earlier run or installation left on the host, and the
// read-only user count of the application database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"

namespace quelto::setup {

// Where Certbot keeps the live certificates, one directory per host name.
inline constexpr std::string_view kLetsEncryptLive = "/etc/letsencrypt/live";

// How long a count waits for the application to finish a write transaction
// before it gives up, so that a busy database is not taken for one without
// users.
inline constexpr int kDatabaseBusyTimeoutMs = 5000;

// Reads the host and never fails: a probe that cannot answer answers false.
// A null host means a SystemHost. letsEncryptLive is the Certbot directory
// (tests point it into a sandbox).
State Detect(Host* host, const Paths& paths, std::string_view letsEncryptLive = kLetsEncryptLive);

// quelto.env as detection reads it, the run's one reading of it: its
// directory opened one component at a time (no link the service user made is
// followed) and the file read there. Sets EnvFound and Env, or EnvError when
// the file exists but cannot be read or does not parse; a missing file or
// directory sets neither. Messages name the directory as given.
void detectEnvFile(const Paths& paths, State& state);

// "1", "on", "yes" or "true", trimmed and in any letter case.
bool truthy(std::string_view text);

// The number of rows of the users table, read over a read-only connection
// that never creates the file. A database without the table has no users.
base::Expected<int64_t> countUsers(const std::string& dbPath);

// The database file exists and its user count is above zero.
bool usersExist(const std::string& dbPath);

// The normalised host name of a stored public URL, or empty when it has none.
std::string hostnameFromPublicURL(std::string_view url);

}  // namespace quelto::setup
