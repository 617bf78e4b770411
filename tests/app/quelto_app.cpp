// The stand-in Quelto application: the part of the real service that the
// installer relies on, so integration tests and the demo have something to
// install, start and inspect. It validates its settings the way the service
// does, keeps its users in SQLite, creates the bootstrap administrator, and
// answers every HTTP request with 200 until SIGTERM or SIGINT.
//
// Two ways to fail for the tests of a failed start, chosen by
// QUELTO_STANDIN_FAIL in the process environment only (a unit drop-in sets
// it; the env file stays the application's):
//   crash      logs the way a careless service does, its secret settings
//              included, then exits 1 before it listens;
//   no-listen  starts fully but never opens its listener, until SIGTERM.
#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appsecret/key.h"
#include "internal/base/err.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/config/envmap.h"
#include "internal/sys/net.h"
#include "internal/sys/random.h"
#include "internal/sys/sha256.h"

namespace {

using quelto::base::Err;
using quelto::base::Expected;
using quelto::base::Status;

constexpr int kExitSettings = 2;  // a setting the service refuses
constexpr int kExitRuntime = 1;   // anything else that stops the start

void say(std::string_view text) {
  std::string line = "quelto: " + std::string(text) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

// The settings of the file named by QUELTO_ENV_FILE (its unit names the
// installed env file), read with the env-file grammar; a variable of the
// process environment wins over the file's value.
class Settings {
 public:
  Status load() {
    const char* file = std::getenv("QUELTO_ENV_FILE");
    if (file == nullptr || *file == '\0') return {};
    auto parsed = quelto::config::ParseEnvFile(file);
    if (!parsed) return quelto::base::fail(parsed.error());
    file_ = std::move(*parsed);
    return {};
  }

  std::string get(std::string_view key, std::string_view fallback = "") const {
    if (const char* v = std::getenv(std::string(key).c_str())) return v;
    auto it = file_.find(key);
    if (it != file_.end()) return std::string(it->second);
    return std::string(fallback);
  }

  // Blank counts as absent.
  std::string trimmed(std::string_view key, std::string_view fallback = "") const {
    std::string v = quelto::base::trimmed(get(key));
    return v.empty() ? std::string(fallback) : v;
  }

 private:
  quelto::config::EnvMap file_;
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// "sha256$SALT$DIGEST", both in hex; the password itself is never stored.
Expected<std::string> hashPassword(std::string_view password) {
  std::array<uint8_t, 16> salt{};
  QUELTO_TRY(quelto::sys::fillRandom(salt));
  std::string saltBytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto digest = quelto::sys::sha256(saltBytes + std::string(password));
  if (!digest) return quelto::base::fail(digest.error());
  std::string digestBytes(reinterpret_cast<const char*>(digest->data()), digest->size());
  return "sha256$" + hex(saltBytes) + "$" + hex(digestBytes);
}

class Database {
 public:
  ~Database() {
    if (db_ != nullptr) sqlite3_close(db_);
  }

  Status open(const std::string& path) {
    // Create the file ourselves so it starts with the mode the installer
    // expects (0640) rather than SQLite's 0644.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return quelto::base::fail(Err::fromErrno("open " + path, errno));
    ::close(fd);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return quelto::base::fail(error("open " + path));
    sqlite3_busy_timeout(db_, 5000);
    return exec(
        "CREATE TABLE IF NOT EXISTS users ("
        " id INTEGER PRIMARY KEY,"
        " username TEXT NOT NULL UNIQUE,"
        " name TEXT NOT NULL,"
        " password_hash TEXT NOT NULL,"
        " is_admin INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  }

  Expected<long long> countUsers() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM users", -1, &stmt, nullptr) != SQLITE_OK)
      return quelto::base::fail(error("count users"));
    long long n = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (n < 0) return quelto::base::fail(error("count users"));
    return n;
  }

  Status addAdmin(const std::string& username, const std::string& name, const std::string& hash) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO users (username, name, password_hash, is_admin) "
                           "VALUES (?1, ?2, ?3, 1)",
                           -1, &stmt, nullptr) != SQLITE_OK)
      return quelto::base::fail(error("add administrator"));
    sqlite3_bind_text(stmt, 1, username.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return quelto::base::fail(error("add administrator"));
    return {};
  }

 private:
  Status exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return quelto::base::fail(error("prepare database"));
    return {};
  }
  Err error(const std::string& what) const {
    return Err(what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  sqlite3* db_ = nullptr;
};

Status bootstrapAdministrator(Database& db, const Settings& settings) {
  auto users = db.countUsers();
  if (!users) return quelto::base::fail(users.error());
  if (*users > 0) return {};
  const std::string username = settings.trimmed("QUELTO_BOOTSTRAP_ADMIN_USERNAME");
  const std::string password = settings.get("QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
  const std::string name = settings.trimmed("QUELTO_BOOTSTRAP_ADMIN_NAME", "Administrator");
  if (username.empty() || quelto::base::trimSpace(password).empty()) {
    say("no users yet and no bootstrap administrator configured");
    return {};
  }
  auto hash = hashPassword(password);
  if (!hash) return quelto::base::fail(hash.error());
  QUELTO_TRY(db.addAdmin(username, name, *hash));
  say("created administrator " + quelto::base::quote(username));
  return {};
}

Expected<int> listenOn(const std::string& address, std::string& bound) {
  auto hp = quelto::sys::splitHostPort(address);
  if (!hp) return quelto::base::fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints,
                         &found);
  if (rc != 0) return quelto::base::fail(Err("listen " + address + ": " + ::gai_strerror(rc)));
  std::optional<Err> last;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Err::fromErrno("listen " + address + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      last = Err::fromErrno("listen " + address, errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return quelto::base::fail(last.value_or(Err("listen " + address + ": no address")));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST] = "?";
  char serv[NI_MAXSERV] = "?";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
  bound = ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                   : fmt::format("{}:{}", host, serv);
  return fd;
}

// Reads the request head (or gives up after a short wait) and answers 200.
void answer(int client) {
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  static constexpr std::string_view kBody = "Quelto is running.\n";
  std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kBody.size(), kBody);
  std::string_view rest = response;
  while (!rest.empty()) {
    ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(client, SHUT_WR);
  ::close(client);
}

// The crash failure mode: each secret of the settings once inside ordinary
// text and once as a KEY=VALUE line, then a failed exit. The output stays
// short, so a journal excerpt of a crash loop holds every kind of line.
int crash(const Settings& settings) {
  static constexpr const char* kSecrets[] = {"QUELTO_SECRET_KEY", "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                                             "QUELTO_SMTP_PASSWORD", "QUELTO_GOOGLE_CLIENT_SECRET"};
  for (const char* key : kSecrets) {
    std::string value = settings.get(key);
    if (quelto::base::trimSpace(value).empty()) continue;
    say("startup self-test rejected the value " + value);
    say(std::string("setting ") + key + "=" + value);
  }
  say("fatal: crashing on purpose (QUELTO_STANDIN_FAIL=crash)");
  return kExitRuntime;
}

int serve(int listener, int sigFd) {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      say(std::string("poll: ") + std::strerror(errno));
      return kExitRuntime;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] ssize_t n = ::read(sigFd, &info, sizeof info);
      say("stopping");
      return 0;
    }
    if (fds[0].revents != 0) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) answer(client);
    }
  }
}

int run() {
  Settings settings;
  if (auto st = settings.load(); !st) {
    say("read settings: " + st.error().message());
    return kExitRuntime;
  }

  // The deployment kind comes first: the installer's executability check
  // relies on an immediate refusal of an invalid value.
  const std::string deployment = settings.trimmed("QUELTO_DEPLOYMENT");
  if (deployment != "shared" && deployment != "dedicated" && deployment != "onsite") {
    say("QUELTO_DEPLOYMENT " + quelto::base::quote(deployment) +
        " is invalid: must be shared, dedicated, or onsite");
    return kExitSettings;
  }

  const std::string secret = settings.get("QUELTO_SECRET_KEY");
  auto key = quelto::appsecret::ParseKey(secret);
  if (!key) {
    say(key.error().message());
    return kExitSettings;
  }
  if (!*key) {
    say("QUELTO_SECRET_KEY is missing: set it in the environment file");
    return kExitSettings;
  }

  const char* failMode = std::getenv("QUELTO_STANDIN_FAIL");
  const std::string fail = failMode != nullptr ? failMode : "";
  if (fail == "crash") return crash(settings);

  const std::string dataDir = settings.trimmed("QUELTO_DATA_DIR", "/var/lib/quelto");
  Database db;
  if (auto st = db.open(quelto::base::joinPath({dataDir, "quelto.db"})); !st) {
    say("database: " + st.error().message());
    return kExitRuntime;
  }
  if (auto st = bootstrapAdministrator(db, settings); !st) {
    say("bootstrap administrator: " + st.error().message());
    return kExitRuntime;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    say(std::string("signalfd: ") + std::strerror(errno));
    return kExitRuntime;
  }

  if (fail == "no-listen") {
    say("not listening (QUELTO_STANDIN_FAIL=no-listen)");
    signalfd_siginfo info{};
    while (::read(sigFd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    say("stopping");
    return 0;
  }

  std::string bound;
  auto listener = listenOn(settings.trimmed("QUELTO_LISTEN_ADDR", "127.0.0.1:8080"), bound);
  if (!listener) {
    say(listener.error().message());
    return kExitRuntime;
  }
  say("listening on " + bound + " (deployment " + deployment + ")");
  return serve(*listener, sigFd);
}

}  // namespace

int main() {
  return run();
}
