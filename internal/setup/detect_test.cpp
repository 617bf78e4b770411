/*
 * Runs host detection and the user count against real files under a temporary directory, with a
 * fake host answering for units and containers. DetectTest builds a whole sandbox and sends it
 * through one helper to Detect, while CountUsersTest needs just a directory and calls countUsers
 * and usersExist directly. Databases are made by SQLite itself through execSQL, so locks, headers
 * and links behave as on a real host. Table-driven tests use one fixture for all their rows, so a
 * row first clears or replaces what the row before it left. The case that gives a link to another
 * owner needs the rights to change ownership.
 */
#include "internal/setup/detect.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/held_child.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;

// Sixteen digits four times over make 64 characters, well above the 32 at which SecretKeyValidity
// starts to accept a key.
const std::string kHexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Makes missing parent directories first, so a test can write below a directory SetUp did not
// create, such as live_/q.example.com. An existing file is replaced whole, which lets table rows
// rewrite the same path.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs sql on a fresh read-write connection; creates the file.
void execSQL(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  // A failing ASSERT_ returns from this helper only; the test that called it runs on. The macro is
  // also why the helper has to return void.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // SQLite owns the message buffer, so the text is copied before sqlite3_free. The connection is
  // closed before the check below, so a failed statement does not leave it open.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// SQL for a users table with n rows: usersSQL(2) inserts u0 and u1, and usersSQL(0) gives the
// table without a row, which is not the same as having no table.
std::string usersSQL(int n) {
  std::string sql = "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT);";
  for (int i = 0; i < n; ++i)
    sql += "INSERT INTO users (username) VALUES ('u" + std::to_string(i) + "');";
  return sql;
}

// A sandbox laid out like the host: configuration, data, Apache sites and a
// Let's Encrypt live directory, all under one temporary root.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelto-detect-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in the buffer it is given and returns that
    // same buffer, so the template has to be a mutable string.
    root_ = ::mkdtemp(tmpl.data());
    paths_.ConfigDir = root_ + "/etc/quelto";
    paths_.DataDir = root_ + "/var/lib/quelto";
    paths_.ApacheSitesAvailable = root_ + "/etc/apache2/sites-available";
    paths_.ApacheSitesEnabled = root_ + "/etc/apache2/sites-enabled";
    // Only named here, not created: a test without certificates runs with no live directory at
    // all.
    live_ = root_ + "/etc/letsencrypt/live";
    fs::create_directories(paths_.ConfigDir);
    fs::create_directories(paths_.DataDir);
    fs::create_directories(paths_.ApacheSitesAvailable);
    fs::create_directories(paths_.ApacheSitesEnabled);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Passing host_ keeps Detect from making a SystemHost, so no real unit or container is asked.
  // Each call detects from scratch, so a test can change the sandbox and call again.
  State detect() { return Detect(&host_, paths_, live_); }

  std::string root_;
  std::string live_;
  Paths paths_;
  FakeHost host_;
};

TEST_F(DetectTest, FreshHost) {
  State s = detect();
  EXPECT_FALSE(s.EnvFound);
  EXPECT_TRUE(s.Env.empty());
  EXPECT_FALSE(s.DBFound);
  EXPECT_FALSE(s.HasUsers);
  EXPECT_FALSE(s.SecretValid);
  EXPECT_FALSE(s.HTTPSiteFound);
  EXPECT_FALSE(s.SSLSiteFound);
  EXPECT_FALSE(s.SiteEnabled);
  EXPECT_FALSE(s.ServiceUnitFound);
  EXPECT_FALSE(s.QGISUnitFound);
  EXPECT_FALSE(s.QGISContainerFound);
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.StoredPublicURL, "");
  EXPECT_FALSE(s.CertificateFound);
  EXPECT_FALSE(s.Existing());
  EXPECT_FALSE(s.Complete());
  EXPECT_FALSE(s.Incomplete());
  // With no env file the container asked for has the default name, and these three probes are all
  // that reaches the host.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"unitexists quelto", "unitexists quelto-qgis",
                                                   "containerexists quelto-qgis"}));
  EXPECT_FALSE(fs::exists(paths_.DBFile())) << "detection must not create the database";
}

TEST_F(DetectTest, EnvFileSettings) {
  // The blanks around some values, the capital Q and the closing slash are deliberate. The stored
  // URL is only trimmed and keeps the last two, while Hostname is the normalised form.
  writeFile(paths_.EnvFile(),
            "QUELTO_PUBLIC_URL= https://Q.Example.com/ \n"
            "QUELTO_SECRET_KEY=" +
                kHexKey +
                "\n"
                "QUELTO_SMTP_HOST=smtp.example.com\n"
                "QUELTO_SMTP_FROM=q@example.com\n"
                "QUELTO_GOOGLE_CLIENT_ID=id\n"
                "QUELTO_RASTER_PROCESSING_ENABLED=Yes\n"
                "QUELTO_QGIS_CONTAINER= my-qgis \n");
  host_.containers.insert("my-qgis");
  State s = detect();
  EXPECT_TRUE(s.EnvFound);
  EXPECT_EQ(s.Env.size(), 7u);
  EXPECT_EQ(s.StoredPublicURL, "https://Q.Example.com/");
  EXPECT_EQ(s.Hostname, "q.example.com");
  EXPECT_TRUE(s.SecretValid);
  EXPECT_TRUE(s.SMTPConfigured);
  EXPECT_FALSE(s.SMTPIncomplete);
  EXPECT_FALSE(s.GoogleConfigured);
  EXPECT_TRUE(s.GoogleIncomplete);
  EXPECT_TRUE(s.RasterProcessing);
  EXPECT_TRUE(s.QGISContainerFound);
  EXPECT_TRUE(s.Existing());
  // No site file was written, and that is what keeps this state from being complete; the next test
  // adds one.
  EXPECT_TRUE(s.Incomplete());
  EXPECT_FALSE(s.Complete());
  EXPECT_EQ(host_.calls.back(), "containerexists my-qgis");
}

// An env file and an HTTP site are enough: no database, unit, container or secret key is present
// here.
TEST_F(DetectTest, EnvFileAndHTTPSiteAreComplete) {
  writeFile(paths_.EnvFile(), "QUELTO_LOG_LEVEL=info\n");
  writeFile(paths_.HTTPSite(), "<VirtualHost *:80>\n");
  State s = detect();
  EXPECT_TRUE(s.HTTPSiteFound);
  EXPECT_TRUE(s.Complete());
  EXPECT_FALSE(s.Incomplete());
}

// No file is written into the sandbox, so Existing rests on the host's answers alone. Both units
// are set as well as the container.
TEST_F(DetectTest, LeftoverContainerAloneIsAnIncompleteInstallation) {
  host_.containers.insert("quelto-qgis");
  host_.units = {"quelto", "quelto-qgis"};
  State s = detect();
  EXPECT_FALSE(s.EnvFound);
  EXPECT_TRUE(s.QGISContainerFound);
  EXPECT_TRUE(s.ServiceUnitFound);
  EXPECT_TRUE(s.QGISUnitFound);
  EXPECT_TRUE(s.Existing());
  EXPECT_TRUE(s.Incomplete());
}

// The probes are asked together; each answer must land in its own field.
TEST_F(DetectTest, EachProbeAnswersItsOwnField) {
  struct Case {
    std::string name;
    std::set<std::string> units;
    std::set<std::string> containers;
    bool service, qgisUnit, container;
  };
  // One answer is true in each row, so mixing up two positions of the probe results fails at least
  // one row. With the two units swapped, the first row would report the QGIS unit.
  const Case cases[] = {
      {"service unit only", {"quelto"}, {}, true, false, false},
      {"QGIS unit only", {"quelto-qgis"}, {}, false, true, false},
      {"container only", {}, {"quelto-qgis"}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning replaces the whole set, so nothing from the row before is left.
    host_.units = c.units;
    host_.containers = c.containers;
    State s = detect();
    EXPECT_EQ(s.ServiceUnitFound, c.service);
    EXPECT_EQ(s.QGISUnitFound, c.qgisUnit);
    EXPECT_EQ(s.QGISContainerFound, c.container);
  }
}

// One line without an assignment discards the whole file, its good first line included, hence the
// empty Hostname. The secret file is read independently of that, and the blanks around its key do
// not matter.
TEST_F(DetectTest, MalformedEnvFileStillFindsTheSecretFile) {
  writeFile(paths_.EnvFile(), "QUELTO_PUBLIC_URL=https://q.example.com\nnot an assignment\n");
  writeFile(paths_.SecretFile(), "  " + kHexKey + "\n");
  host_.containers.insert("quelto-qgis");
  State s = detect();
  EXPECT_FALSE(s.EnvFound);
  EXPECT_TRUE(s.Env.empty());
  EXPECT_EQ(s.Hostname, "");
  EXPECT_TRUE(s.SecretValid);
  EXPECT_TRUE(s.QGISContainerFound) << "the default container name is probed";
}

// The service user owns the data directory: what it puts at the secret
// file's name must neither be followed into a root-only file nor stall the
// run.
TEST_F(DetectTest, SecretFileThatIsNotAPlainFileIsIgnored) {
  const std::string elsewhere = root_ + "/root-only-key";
  writeFile(elsewhere, kHexKey + "\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), paths_.SecretFile().c_str()), 0);
  // lchown changes the link itself and leaves its target alone, so the owner of the link is the
  // only thing that differs from the second half of this test.
  ASSERT_EQ(::lchown(paths_.SecretFile().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(detect().SecretValid) << "a link someone else owns is not followed";

  ASSERT_EQ(::unlink(paths_.SecretFile().c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), paths_.SecretFile().c_str()), 0);
  EXPECT_TRUE(detect().SecretValid) << "a link root made is followed";

  ASSERT_EQ(::unlink(paths_.SecretFile().c_str()), 0);
  // Nobody writes to this FIFO, so a blocking open would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(paths_.SecretFile().c_str(), 0600), 0);
  EXPECT_FALSE(detect().SecretValid);
}

// The limit lies between 31 and 32 characters, and a run of 'k' shows that hex digits are not
// required. An unusable key in the env file does not end the search: the secret file is still read
// and can make the result true.
TEST_F(DetectTest, SecretKeyValidity) {
  struct Case {
    const char* name;
    std::string envKey;      // "-" for no env file
    std::string secretFile;  // "-" for no secret file
    bool want;
  } cases[] = {
      {"31 characters", std::string(31, 'k'), "-", false},
      {"32 characters", std::string(32, 'k'), "-", true},
      {"64 hex digits", kHexKey, "-", true},
      {"empty", "", "-", false},
      {"invalid env key, valid file", "short", kHexKey + "\n", true},
      {"no env file, valid file", "-", std::string(40, 'p'), true},
      {"no env file, short file", "-", "short\n", false},
      {"no env file, blank file", "-", "  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row marked "-" must see no file, so both go first. fs::remove accepts a file that is
    // already missing.
    fs::remove(paths_.EnvFile());
    fs::remove(paths_.SecretFile());
    if (c.envKey != "-") writeFile(paths_.EnvFile(), "QUELTO_SECRET_KEY=" + c.envKey + "\n");
    if (c.secretFile != "-") writeFile(paths_.SecretFile(), c.secretFile);
    EXPECT_EQ(detect().SecretValid, c.want);
  }
}

TEST_F(DetectTest, Database) {
  // SQLite takes a zero-length file for an empty database, so that row has no users table and
  // counts zero. The row of 4096 'x' bytes has content without SQLite's header and is an error
  // instead.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool dbFound, hasUsers, unknown;
    std::string error;  // a part of the kept error, when unknown
  } cases[] = {
      {"with users", [](const std::string& p) { execSQL(p, usersSQL(2)); }, true, true, false, ""},
      {"empty users table", [](const std::string& p) { execSQL(p, usersSQL(0)); }, true, false,
       false, ""},
      {"no users table",
       [](const std::string& p) { execSQL(p, "CREATE TABLE projects (id INTEGER);"); }, true, false,
       false, ""},
      {"empty file", [](const std::string& p) { writeFile(p, ""); }, true, false, false, ""},
      {"not a database", [](const std::string& p) { writeFile(p, std::string(4096, 'x')); }, true,
       false, true, "file is not a database"},
      {"a directory", [](const std::string& p) { fs::create_directories(p); }, false, false, false,
       ""},
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true, false,
       true, "is not a regular file"},
      {"a link to a database with users",
       [this](const std::string& p) {
         // The target really holds two users, so HasUsers being false shows that the link was
         // refused, not that an empty database was read.
         execSQL(root_ + "/elsewhere.db", usersSQL(2));
         fs::create_symlink(root_ + "/elsewhere.db", p);
       },
       true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left a directory, a FIFO or a link. remove_all handles each of them
    // and takes away the link, not its target.
    fs::remove_all(paths_.DBFile());
    c.make(paths_.DBFile());
    State s = detect();
    EXPECT_EQ(s.DBFound, c.dbFound);
    EXPECT_EQ(s.HasUsers, c.hasUsers);
    EXPECT_EQ(s.UsersUnknown, c.unknown);
    // An empty expected text is found at position 0 of every string, so this line passes for rows
    // that name none. The link row is therefore checked by the path below, not by its wording.
    EXPECT_NE(s.UsersError.find(c.error), std::string::npos) << s.UsersError;
    if (c.unknown) {
      EXPECT_NE(s.UsersError.find(paths_.DBFile()), std::string::npos);
    }
    EXPECT_EQ(s.Existing(), c.dbFound);
  }
}

// A transaction held longer than the count waits: the users are unknown, not
// absent.
TEST_F(DetectTest, DatabaseHeldLockedIsUsersUnknown) {
  const std::string db = paths_.DBFile();
  execSQL(db, usersSQL(2));
  testing::HeldInChild writer([&] {
    // The connection is left open on purpose: closing it would roll the transaction back and drop
    // the lock.
    sqlite3* conn = nullptr;
    return sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
           sqlite3_exec(conn, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  ASSERT_TRUE(writer.held()) << "the writer did not take its lock";
  // This takes about as long as kDatabaseBusyTimeoutMs, five seconds, because the writer is
  // released only after detection has given up.
  State s = detect();
  writer.release();
  EXPECT_TRUE(s.DBFound);
  EXPECT_FALSE(s.HasUsers);
  EXPECT_TRUE(s.UsersUnknown);
  EXPECT_NE(s.UsersError.find("locked"), std::string::npos) << s.UsersError;
}

TEST_F(DetectTest, Sites) {
  writeFile(paths_.HTTPSite(), "http");
  writeFile(paths_.SSLSite(), "ssl");
  State s = detect();
  EXPECT_TRUE(s.HTTPSiteFound);
  EXPECT_TRUE(s.SSLSiteFound);
  EXPECT_FALSE(s.SiteEnabled);

  // An enabled link whose target is gone counts as absent.
  fs::create_symlink(root_ + "/nowhere.conf", paths_.HTTPSiteEnabled());
  EXPECT_FALSE(detect().SiteEnabled);
  fs::create_symlink(paths_.SSLSite(), paths_.SSLSiteEnabled());
  // The HTTP link still points nowhere; one enabled site that resolves is enough.
  EXPECT_TRUE(detect().SiteEnabled);
  // Removing the available file leaves its enabled link dangling, so both answers change at once.
  fs::remove(paths_.SSLSite());
  State gone = detect();
  EXPECT_FALSE(gone.SiteEnabled);
  EXPECT_FALSE(gone.SSLSiteFound);
}

TEST_F(DetectTest, Certificates) {
  struct Case {
    const char* name;
    std::string publicURL;
    std::vector<std::string> files;  // created under live/q.example.com
    bool want;
  } cases[] = {
      {"both files", "https://q.example.com", {"fullchain.pem", "privkey.pem"}, true},
      {"only the chain", "https://q.example.com", {"fullchain.pem"}, false},
      {"only the key", "q.example.com", {"privkey.pem"}, false},
      {"stored URL not valid", "http://q.example.com", {"fullchain.pem", "privkey.pem"}, false},
      {"no stored URL", "", {"fullchain.pem", "privkey.pem"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(live_);
    for (const auto& f : c.files)
      writeFile(live_ + "/q.example.com/" + f, "pem");
    writeFile(paths_.EnvFile(), "QUELTO_PUBLIC_URL=" + c.publicURL + "\n");
    EXPECT_EQ(detect().CertificateFound, c.want);
  }
}

// A bare temporary directory for calling the count without the rest of detection.
class CountUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelto-count-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CountUsersTest, CountsAndReports) {
  std::string withUsers = dir_ + "/users.db";
  execSQL(withUsers, usersSQL(3));
  auto n = countUsers(withUsers);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(usersExist(withUsers));

  std::string noTable = dir_ + "/notable.db";
  execSQL(noTable, "CREATE TABLE other (x);");
  n = countUsers(noTable);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(usersExist(noTable));

  std::string garbage = dir_ + "/garbage.db";
  // The file is not empty and has no SQLite header, so this is an error and not a count of zero.
  // usersExist answers false to both, so a caller that must tell them apart needs countUsers.
  writeFile(garbage, std::string(4096, 'x'));
  n = countUsers(garbage);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find(garbage), std::string::npos) << n.error().message();
  EXPECT_FALSE(usersExist(garbage));
}

TEST_F(CountUsersTest, NeverCreatesTheFile) {
  std::string missing = dir_ + "/missing.db";
  EXPECT_FALSE(countUsers(missing));
  EXPECT_FALSE(usersExist(missing));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing + "-journal"));
}

TEST_F(CountUsersTest, OpensReadOnly) {
  std::string db = dir_ + "/ro.db";
  execSQL(db, usersSQL(1));
  ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
  ASSERT_TRUE(countUsers(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

// A URI built from the path would cut the name at '?' or '#', or decode '%41'
// to 'A', and open the decoy beside it instead.
TEST_F(CountUsersTest, PathsWithURICharactersOpenTheRightFile) {
  struct Case {
    std::string name;
    std::string decoy;
  } cases[] = {
      {"quelto?mode=rw#x.db", "quelto"},
      {"a#b.db", "a"},
      {"q%41.db", "qA.db"},
      {"sub?dir/quelto.db", "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string real = dir_ + "/" + c.name;
    std::string decoy = dir_ + "/" + c.decoy;
    // The real file has four users and the decoy has a table without any, so opening the wrong one
    // shows up as a count of 0 rather than as an error.
    execSQL(real, usersSQL(4));
    execSQL(decoy, usersSQL(0));
    auto n = countUsers(real);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 4);
    EXPECT_TRUE(usersExist(real));
  }
}

// Relative names that SQLite would otherwise read as a URI or as a memory
// database still mean the file.
TEST_F(CountUsersTest, RelativeNamesMeanFiles) {
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  // The absolute path begins with a slash, so the helper creates a plain file whose name starts
  // with "file:".
  execSQL(dir_ + "/file:quelto.db", usersSQL(2));
  auto uriLike = countUsers("file:quelto.db");
  auto memory = countUsers(":memory:");
  // The working directory belongs to the whole process. It is put back before the assertions,
  // since one that fails would leave the test inside a directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(uriLike) << uriLike.error().message();
  EXPECT_EQ(*uriLike, 2);
  EXPECT_FALSE(memory) << "no file named :memory: exists";
  EXPECT_FALSE(fs::exists(dir_ + "/:memory:"));
}

// The application holds a write transaction while the tool counts: the count
// waits for the commit instead of reporting a locked database.
TEST_F(CountUsersTest, WaitsForAWriterToFinish) {
  std::string db = dir_ + "/busy.db";
  execSQL(db, usersSQL(2));

  // The child sends one byte once it holds the lock, so the parent cannot start counting too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own connection after the fork, because a SQLite connection must not be
    // carried across one.
    sqlite3* conn = nullptr;
    // Each failing step has its own exit code, 2 to 5, which the parent's status check shows.
    // _exit leaves without running the exit handlers copied from the parent.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(conn, "BEGIN EXCLUSIVE; INSERT INTO users (username) VALUES ('late');",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(3);
    char ok = 'x';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(4);
    ::sleep(1);
    // The commit comes after about one second, well inside the 5000 ms the count is willing to
    // wait.
    if (sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(5);
    sqlite3_close(conn);
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  // The parent has closed its own write end, so if the child dies early this read returns 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the writer did not take its lock";
  ::close(ready[0]);

  auto n = countUsers(db);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(n) << n.error().message();
  // Two users from the setup and 'late' from the child: 3 shows that the count ran after the
  // commit, while 2 would mean it read the older state.
  EXPECT_EQ(*n, 3);
}

TEST(Truthy, Words) {
  for (const char* yes : {"1", "on", "ON", "Yes", " 1 ", "true", "TRUE\t"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(truthy(yes));
  }
  // The whole trimmed text has to be one of the accepted words; "y" and "yes please" only resemble
  // one.
  for (const char* no : {"", "0", "y", "enabled", "2", "false", "yes please"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(truthy(no));
  }
}

TEST(HostnameFromPublicURL, NormalisedOrEmpty) {
  EXPECT_EQ(hostnameFromPublicURL("https://Q.example.com:443/"), "q.example.com");
  EXPECT_EQ(hostnameFromPublicURL("q.example.com"), "q.example.com");
  EXPECT_EQ(hostnameFromPublicURL("http://q.example.com"), "");
  EXPECT_EQ(hostnameFromPublicURL(""), "");
}

}  // namespace
}  // namespace quelto::setup
