#include "internal/setup/detect.h"

#include <sqlite3.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/answers.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/setup/secret.h"
#include "internal/sys/atomic_file.h"
#include "internal/sys/file.h"
#include "internal/sys/owned.h"

namespace quelto::setup {
namespace {

constexpr std::string_view kDefaultQGISContainer = "quelto-qgis";

struct DBCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// SQLite may be built to read "file:" names as URIs even without
// SQLITE_OPEN_URI, and ":memory:" names no file at all; a relative path gets
// "./" in front so that every path means the file it names.
std::string sqliteFileName(const std::string& path) {
  if (path.starts_with('/')) return path;
  return "./" + path;
}

// quelto.env, read in its directory opened one component at a time: in the
// container layout the directory lies below the data directory, where the
// service user may swap any name for a link, and what is read here is what
// the run writes back. Nothing when the directory or the file is missing;
// messages name the directory as the operator knows it.
base::Expected<std::optional<config::EnvMap>> readEnvFile(const Paths& paths) {
  auto dir = sys::openOwnedDir(paths.ConfigDir, std::nullopt);
  if (!dir) {
    if (dir.error().isNotExist()) return std::optional<config::EnvMap>();
    return base::fail(base::errorf("open env file: {}", dir.error()));
  }
  Paths pinned = paths;
  pinned.ConfigDir = dir->procPath();
  auto env = config::ParseEnvFile(pinned.EnvFile());
  if (env) return std::optional<config::EnvMap>(std::move(*env));
  if (env.error().isNotExist()) return std::optional<config::EnvMap>();
  const std::string name = base::cleanPath(paths.ConfigDir);
  return base::fail(rewriteMessages(
      env.error(), [&](std::string_view text) { return unpinned(text, pinned.ConfigDir, name); }));
}

}  // namespace

void detectEnvFile(const Paths& paths, State& state) {
  state.EnvFound = false;
  state.Env.clear();
  state.EnvError.reset();
  auto read = readEnvFile(paths);
  if (!read) {
    state.EnvError = read.error();
  } else if (*read) {
    state.EnvFound = true;
    state.Env = std::move(**read);
  }
}

bool truthy(std::string_view text) {
  std::string v = base::toLower(base::trimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Expected<int64_t> countUsers(const std::string& dbPath) {
  // The service user owns the data directory: a FIFO planted at the name
  // would block SQLite's open forever, and a link could lead it anywhere. The
  // name is checked without blocking first, and SQLite refuses links itself.
  {
    auto dir = sys::openDir(sys::dirName(dbPath));
    if (!dir) return base::fail(base::errorf("open database {}: {}", dbPath, dir.error()));
    auto opened = sys::openRegularAt(*dir, dbPath.substr(dbPath.find_last_of('/') + 1));
    if (!opened) return base::fail(base::errorf("open database {}: {}", dbPath, opened.error()));
    if (!*opened)
      return base::fail(base::errorf("open database {}: {}", dbPath,
                                     base::Err::fromErrno("open " + dbPath, ENOENT)));
  }
  // Read-only and without SQLITE_OPEN_CREATE: a missing file stays missing.
  // No URI: '?', '#' and '%' in the path are part of the file name.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(sqliteFileName(dbPath).c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, DBCloser> db(raw);
  if (rc != SQLITE_OK) {
    return base::fail(base::errorf("open database {}: {}", dbPath,
                                   db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  // The application may be in the middle of a write; wait for it rather than
  // report a busy database as one without users.
  sqlite3_busy_timeout(db.get(), kDatabaseBusyTimeoutMs);

  sqlite3_stmt* rawStmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT COUNT(1) FROM users", -1, &rawStmt, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(rawStmt);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    std::string msg = sqlite3_errmsg(db.get());
    if (msg.find("no such table") != std::string::npos) return int64_t{0};
    return base::fail(base::errorf("count users in {}: {}", dbPath, msg));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

bool usersExist(const std::string& dbPath) {
  if (auto info = sys::lstatPath(dbPath); !info || info->isDir) return false;
  auto n = countUsers(dbPath);
  return n && *n > 0;
}

// The stored URL is not an answer: it is what an earlier run or the operator
// left in quelto.env, so detection makes its own canonical name of it.
std::string hostnameFromPublicURL(std::string_view url) {
  auto host = NormalizeHostname(url);
  return host ? *host : std::string();
}

State Detect(Host* host, const Paths& paths, std::string_view letsEncryptLive) {
  std::unique_ptr<Host> fallback;
  if (host == nullptr) {
    fallback = std::make_unique<SystemHost>();
    host = fallback.get();
  }

  State s;
  // A missing, unreadable or malformed env file all read as no env file; the
  // reason for the last two stays with the state (the settings merge refuses
  // to start from nothing over a file it cannot read).
  detectEnvFile(paths, s);
  if (s.EnvFound) {
    s.StoredPublicURL = base::trimmed(config::lookup(s.Env, "QUELTO_PUBLIC_URL"));
    s.Hostname = hostnameFromPublicURL(s.StoredPublicURL);
    s.SecretValid = validSecretKey(config::lookup(s.Env, "QUELTO_SECRET_KEY"));
    EnvFeatureState smtp = smtpEnvState(&s.Env);
    s.SMTPConfigured = smtp.configured;
    s.SMTPIncomplete = smtp.incomplete;
    EnvFeatureState google = googleEnvState(&s.Env);
    s.GoogleConfigured = google.configured;
    s.GoogleIncomplete = google.incomplete;
    s.RasterProcessing = truthy(config::lookup(s.Env, "QUELTO_RASTER_PROCESSING_ENABLED"));
  }

  if (!s.SecretValid) {
    if (auto content = readSecretFile(paths.SecretFile()); content && *content)
      s.SecretValid = validSecretKey(**content);
  }

  // Whatever stands at the database name (a FIFO or a link included) is a
  // database found; one whose users cannot be counted may have users.
  if (auto info = sys::lstatPath(paths.DBFile()); info && !info->isDir) {
    s.DBFound = true;
    if (auto n = countUsers(paths.DBFile())) {
      s.HasUsers = *n > 0;
    } else {
      s.UsersUnknown = true;
      s.UsersError = n.error().message();
    }
  }

  s.HTTPSiteFound = sys::nonDirectoryExists(paths.HTTPSite());
  s.SSLSiteFound = sys::nonDirectoryExists(paths.SSLSite());
  // A link whose target is gone counts as absent.
  s.SiteEnabled = sys::nonDirectoryExists(paths.HTTPSiteEnabled()) ||
                  sys::nonDirectoryExists(paths.SSLSiteEnabled());

  std::string container = base::trimmed(config::lookup(s.Env, "QUELTO_QGIS_CONTAINER"));
  if (container.empty()) container = kDefaultQGISContainer;
  // Independent of each other, so they are asked all at once.
  const std::vector<Probe> probes = {
      {Probe::Kind::kUnit, "quelto"},
      {Probe::Kind::kUnit, "quelto-qgis"},
      {Probe::Kind::kContainer, std::move(container)},
  };
  const std::vector<bool> found = probeAll(*host, probes);
  s.ServiceUnitFound = found.at(0);
  s.QGISUnitFound = found.at(1);
  s.QGISContainerFound = found.at(2);

  // Hostname passed NormalizeHostname, so it is a plain DNS name and cannot
  // lead the path out of the live directory.
  if (!s.Hostname.empty()) {
    std::string dir = base::joinPath({letsEncryptLive, s.Hostname});
    s.CertificateFound = sys::nonDirectoryExists(base::joinPath({dir, "fullchain.pem"})) &&
                         sys::nonDirectoryExists(base::joinPath({dir, "privkey.pem"}));
  }
  return s;
}

}  // namespace quelto::setup
