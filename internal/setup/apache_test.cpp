/*
 * Checks the Apache part of the setup: loading the site templates, turning them into sites for a
 * host name, running the enable, test and reload commands, and writing, backing up and restoring
 * site files. Many tests are tables, where a row holds the input with the wanted result and a loop
 * runs the function on it and compares whole strings or command lists. FakeHost stands in for the
 * machine: a test adds programs, queues replies to commands and then reads back the calls in
 * order, while file tests work on real files below a TempDir. The RealApache test runs the
 * installed programs instead and skips itself where they are absent.
 */
#include "internal/setup/apache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/build_config.h"
#include "internal/base/text.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/message.h"
#include "internal/setup/testing/skip.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;
using base::Err;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using ::testing::IsEmpty;

// A std::string rather than the bare constant, so that the tests can join it to literals with +.
const std::string kPlaceholder = build::kApachePlaceholder;

// Owns a directory with a name of its own and deletes it with all its contents when it goes out of
// scope. A test that declares one inside its loop gives each row an empty directory, so files of
// one row cannot satisfy the next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in the buffer it is given, so the pattern has to be a mutable
    // string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "quelto-apache-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Gives a std::string and not a path, so callers can append a suffix directly, as in site +
  // ".quelto-setup.tmp".
  std::string operator/(std::string_view name) const { return base::joinPath({path_, name}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent directories first. Opening an existing file truncates it and keeps its
// inode, which the pid file test relies on for its rewrite in place.
void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text can be read back as soon as the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A read error becomes part of the returned text instead of ending the test: the comparison in the
// caller then fails and prints the reason.
std::string readText(const std::string& path) {
  auto text = sys::readFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// Returns 0 when stat fails, so a missing file never matches a wanted mode such as 0644. The mask
// drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The packaged templates as the application package ships them: the build
// puts its placeholder into the .conf.in sources.
std::string packagedTemplate(const std::string& name) {
  std::string source = std::string(QUELTO_SOURCE_DIR) + "/tests/app/apache/" + name + ".in";
  // If the source cannot be read, the "<unreadable: ...>" text of readText passes through here,
  // and the content checks of the callers fail on it.
  return base::replaceAll(readText(source), "@QUELTO_APACHE_PLACEHOLDER@", kPlaceholder);
}

// Modes in these tests are the ones the tool asks for.
class UmaskGuard {
 public:
  // With 022 a file created with 0666 ends up as 0644 and a directory created with 0777 as 0755,
  // the modes the tests compare with. The umask belongs to the whole process, so the destructor
  // has to put the old one back for the tests that follow.
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The last row leaves out both files and wants the HTTP template named, which fixes the order in
// which the two are reported.
TEST(LoadApacheTemplates, ReturnsBothOrNamesTheMissingOne) {
  struct Case {
    const char* name;
    bool http;
    bool ssl;
    // Just the start of the message, because the path that follows "open " lies in a directory
    // with a random name. The end of the message is checked separately.
    std::string wantErrPrefix;  // empty: success
  } cases[] = {
      {"both", true, true, ""},
      {"no HTTPS template", true, false, "Apache template quelto-le-ssl.conf: open "},
      {"no HTTP template", false, true, "Apache template quelto.conf: open "},
      {"neither: the HTTP one is named", false, false, "Apache template quelto.conf: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.http) writeText(dir / "quelto.conf", "http " + kPlaceholder + "\n");
    if (c.ssl) writeText(dir / "quelto-le-ssl.conf", "ssl\n");
    auto got = loadApacheTemplates(dir.path());
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->http, "http " + kPlaceholder + "\n");
      EXPECT_EQ(got->ssl, "ssl\n");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.wantErrPrefix));
    EXPECT_THAT(got.error().message(), ::testing::EndsWith(": No such file or directory"));
    // Adding the template name in front must not lose the kind of error: a caller can still tell a
    // missing file from other failures without reading the text.
    EXPECT_TRUE(got.error().isNotExist());
    EXPECT_FALSE(got.error().component()) << "the caller labels template errors";
  }
}

// Ties the shipped templates to the exact text the code searches for. An edit to a template that
// changes spacing, indentation or a path can stop a replacement from matching, and this test shows
// it before a host gets such a site.
TEST(PackagedTemplates, HonourTheTemplateContract) {
  const std::string http = packagedTemplate("quelto.conf");
  const std::string ssl = packagedTemplate("quelto-le-ssl.conf");
  // The certificate paths with the placeholder in the place of the host name. The HTTPS template
  // has to contain them in exactly this form.
  const auto le = letsEncryptLive(kPlaceholder);
  EXPECT_THAT(http, ::testing::HasSubstr("ServerName " + kPlaceholder + "\n"));
  EXPECT_THAT(ssl, ::testing::HasSubstr("ServerName " + kPlaceholder + "\n"));
  for (const std::string* t : {&http, &ssl}) {
    EXPECT_THAT(*t, ::testing::HasSubstr("ProxyPreserveHost On\n"));
    // The eight blanks matter: requireHTTPReverseProxy accepts one blank or eight after ProxyPass,
    // and its own test has two blanks rejected.
    EXPECT_THAT(*t, ::testing::HasSubstr("ProxyPass        / http://127.0.0.1:8080/\n"));
    EXPECT_THAT(*t, ::testing::HasSubstr("ProxyPassReverse / http://127.0.0.1:8080/\n"));
    EXPECT_THAT(*t, ::testing::HasSubstr("RequestHeader "));
    // packagedTemplate replaces a single build variable, so a second one added to a source would
    // leave its @ signs here.
    EXPECT_EQ(t->find('@'), std::string::npos) << "an unreplaced build variable";
  }
  EXPECT_THAT(ssl, ::testing::HasSubstr("<IfModule mod_ssl.c>\n"));
  EXPECT_THAT(ssl, ::testing::HasSubstr("SSLCertificateFile " + le.cert + "\n"));
  EXPECT_THAT(ssl, ::testing::HasSubstr("SSLCertificateKeyFile " + le.key + "\n"));
  // The single tab and the line feed are part of the contract. sslVhost replaces the include at
  // the start of a line or after one tab, and leaves it alone behind other indentation or without
  // a line feed after it.
  EXPECT_THAT(ssl, ::testing::HasSubstr("\n\tInclude /etc/letsencrypt/options-ssl-apache.conf\n"));
  EXPECT_EQ(ssl.find("Rewrite"), std::string::npos);

  // Without a certificate the HTTP site must not redirect, and nothing else
  // of it may go.
  const std::string plain = httpVhost(http, "q.example.org", false);
  EXPECT_EQ(plain.find("Rewrite"), std::string::npos);
  EXPECT_THAT(plain, ::testing::HasSubstr("ServerName q.example.org\n"));
  EXPECT_THAT(plain, ::testing::HasSubstr("ProxyPassReverse / http://127.0.0.1:8080/\n"));
  // With the redirect kept, the host name also has to reach the rewrite condition, not just the
  // ServerName line.
  EXPECT_THAT(httpVhost(http, "q.example.org", true),
              ::testing::HasSubstr("RewriteCond %{SERVER_NAME} =q.example.org\n"));
}

// A line is dropped when, after leading blanks and tabs, it begins with one of the rewrite
// directive names in their exact case. The rest of the text has to come through byte for byte
// apart from the placeholder.
TEST(HttpVhost, RemovesRewriteLinesUnlessTheRedirectStays) {
  // Three lines that have to go, indented by nothing, by four blanks and by a tab with a blank,
  // stand next to three that merely look similar: one commented out, one in lower case and one
  // with the name inside a path.
  const std::string tmpl =
      "<VirtualHost *:80>\n"
      "\tServerName " +
      kPlaceholder +
      "\n"
      "RewriteEngine On\n"
      "    RewriteCond %{SERVER_NAME} =" +
      kPlaceholder +
      "\n"
      "\t RewriteRule ^ https://%{SERVER_NAME}%{REQUEST_URI} [END,NE,R=permanent]\n"
      "\t#RewriteRule ^ disabled\n"
      "\trewriterule ^ lower case is not a directive name we drop\n"
      "\tAlias /RewriteRule /srv\n"
      "</VirtualHost>\n";
  // When the dropped line is the last and has no line feed, the one before it goes too:
  // "ServerName" with the placeholder, a line feed and "RewriteEngine On" becomes "ServerName
  // q.example.org" with nothing after it.
  struct Case {
    const char* name;
    std::string tmpl;
    bool keep;
    std::string want;
  } cases[] = {
      {"redirect kept: only the host name changes", tmpl, true,
       base::replaceAll(tmpl, kPlaceholder, "q.example.org")},
      {"redirect dropped: exactly the three rewrite lines go", tmpl, false,
       "<VirtualHost *:80>\n"
       "\tServerName q.example.org\n"
       "\t#RewriteRule ^ disabled\n"
       "\trewriterule ^ lower case is not a directive name we drop\n"
       "\tAlias /RewriteRule /srv\n"
       "</VirtualHost>\n"},
      {"no final line feed stays without one", "ServerName " + kPlaceholder + "\nRewriteEngine On",
       false, "ServerName q.example.org"},
      {"every placeholder is replaced", kPlaceholder + " " + kPlaceholder + "\n", false,
       "q.example.org q.example.org\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpVhost(c.tmpl, "q.example.org", c.keep), c.want);
  }
}

// Covers two independent decisions of sslVhost: which certificate paths the site names and how
// they are quoted, and whether the Certbot include stays or turns into SSLEngine on.
TEST(SslVhost, CertificatePathsAndCertbotInclude) {
  TempDir dir;
  const std::string options = dir / "options-ssl-apache.conf";
  writeText(options, "SSLEngine on\n");
  // A path that exists but is no file. The include must not be kept on the strength of existence
  // alone.
  fs::create_directories(dir / "options-dir");
  const auto le = letsEncryptLive(kPlaceholder);
  const std::string include = "Include /etc/letsencrypt/options-ssl-apache.conf";
  const std::string tmpl = "<IfModule mod_ssl.c>\n<VirtualHost *:443>\n\tServerName " +
                           kPlaceholder + "\n\tSSLCertificateFile " + le.cert +
                           "\n\tSSLCertificateKeyFile " + le.key + "\n\t" + include +
                           "\n</VirtualHost>\n</IfModule>\n";
  const auto leHost = letsEncryptLive("q.example.org");
  // Builds the wanted site. The paths are inserted as given, so each row says itself whether they
  // are quoted, and the last argument brings its own tab and line feed.
  auto site = [](const std::string& cert, const std::string& key, const std::string& last) {
    return "<IfModule mod_ssl.c>\n<VirtualHost *:443>\n\tServerName q.example.org\n"
           "\tSSLCertificateFile " +
           cert + "\n\tSSLCertificateKeyFile " + key + "\n" + last +
           "</VirtualHost>\n</IfModule>\n";
  };
  // Paths of Let's Encrypt stay unquoted as the template has them, while an operator's path is put
  // in double quotes with inner quotes and backslashes escaped: /srv/my tls/"chain".pem becomes
  // "/srv/my tls/\"chain\".pem". Where the template already quotes the path, the result still has
  // one pair of quotes and not two.
  struct Case {
    const char* name;
    std::string tmpl;
    std::string cert;
    std::string key;
    // Decides the fate of the include: a file at this path keeps it, while an empty path, a
    // missing file or a directory turns the line into SSLEngine on. TLS then stays switched on
    // although the options file cannot be loaded.
    std::string options;
    std::string want;
  } cases[] = {
      {"Let's Encrypt paths, options file present: unchanged but the host", tmpl, leHost.cert,
       leHost.key, options, site(leHost.cert, leHost.key, "\t" + include + "\n")},
      {"operator's certificate replaces both paths, quoted", tmpl, "/srv/tls/chain.pem",
       "/srv/tls/key.pem", options,
       site("\"/srv/tls/chain.pem\"", "\"/srv/tls/key.pem\"", "\t" + include + "\n")},
      {"blanks, quotes and backslashes stay inside one argument", tmpl, "/srv/my tls/\"chain\".pem",
       "/srv/tls\\key.pem\nSSLEngine off", options,
       site("\"/srv/my tls/\\\"chain\\\".pem\"", "\"/srv/tls\\\\key.pem\nSSLEngine off\"",
            "\t" + include + "\n")},
      {"a template that quotes the path keeps one pair of quotes",
       base::replaceAll(tmpl, le.cert, "\"" + le.cert + "\""), "/srv/tls/chain.pem", leHost.key,
       options, site("\"/srv/tls/chain.pem\"", leHost.key, "\t" + include + "\n")},
      {"no options path: the tab-indented include becomes SSLEngine on", tmpl, leHost.cert,
       leHost.key, "", site(leHost.cert, leHost.key, "\tSSLEngine on\n")},
      {"options file missing", tmpl, leHost.cert, leHost.key, dir / "absent.conf",
       site(leHost.cert, leHost.key, "\tSSLEngine on\n")},
      {"options path is a directory", tmpl, leHost.cert, leHost.key, dir / "options-dir",
       site(leHost.cert, leHost.key, "\tSSLEngine on\n")},
      {"an include at the start of a line", "a\n" + include + "\nb\n", "", "", "",
       "a\nSSLEngine on\nb\n"},
      {"other indentation stays", "  " + include + "\n\t\t" + include + "\n", "", "", "",
       "  " + include + "\n\t\t" + include + "\n"},
      {"an include without a final line feed stays", "\t" + include, "", "", "", "\t" + include},
      {"a commented include stays", "#" + include + "\n", "", "", "", "#" + include + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows with empty certificate and key use small templates that name no certificate path,
    // so they test the include line alone.
    EXPECT_EQ(sslVhost(c.tmpl, "q.example.org", c.cert, c.key, c.options), c.want);
  }
}

// The vectors are compared in order, and a2enmod gets its arguments in the order of the list it is
// handed.
TEST(RequiredApacheModules, BaseModulesAndEnvOnlyForSetEnv) {
  const std::vector<std::string> base{"rewrite", "proxy", "proxy_http", "headers", "ssl"};
  std::vector<std::string> withEnv = base;
  // env comes after the base modules, not sorted among them.
  withEnv.push_back("env");
  // The search is for SetEnv as a word in the text, without parsing the file. A mention in a
  // comment is therefore enough to add env, which costs one module too many at worst, while
  // SetEnvIf does not count.
  struct Case {
    const char* name;
    std::string http;
    std::string ssl;
    std::vector<std::string> want;
  } cases[] = {
      {"packaged templates", packagedTemplate("quelto.conf"),
       packagedTemplate("quelto-le-ssl.conf"), base},
      {"empty templates still get the base list", "", "", base},
      {"SetEnv in the HTTP template", "\tSetEnv QUELTO_X 1\n", "", withEnv},
      {"SetEnv in a comment of the HTTPS template", "", "# SetEnv is not used\n", withEnv},
      {"SetEnvIf is another directive", "SetEnvIf Host x y\n", "", base},
      {"the templates are joined by a line feed, so none spans both", "SetEnv", " X\n", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last row, plain joining would give "SetEnv X" and a false match. With a line feed in
    // between the text is "SetEnv", a line end and " X", and the base list comes back.
    EXPECT_EQ(requiredApacheModules(c.http, c.ssl), c.want);
  }
}

// One row per command operation: which programs the host has, how the
// command answers, what runs and what comes back.
TEST(ApacheCommands, RunTheRightCommandsAndReportByteForByte) {
  // 903 bytes, longer than the largest limit of 800. The leading blanks and the final line feed
  // are missing from the wanted messages, so the output is trimmed before it is cut.
  const std::string longOutput = "  " + std::string(900, 'x') + "\n";
  // 400 bytes of output and then the ellipsis, which is not counted in the limit. The same holds
  // for the limits of 800 and 200 bytes.
  const std::string cut400 = std::string(400, 'x') + "\u2026";
  const std::string cut800 = std::string(800, 'x') + "\u2026";
  const Err exit1("exit status 1");
  using Op = std::function<base::Status(const sys::Context&, FakeHost&)>;
  // These small functions give every operation the same signature, so that one table can drive
  // them all whatever extra arguments they take.
  const Op modules = [](const sys::Context& ctx, FakeHost& h) {
    return enableApacheModules(ctx, h, {"rewrite", "proxy", "env"});
  };
  const Op configtest = [](const sys::Context& ctx, FakeHost& h) {
    return apacheConfigTest(ctx, h);
  };
  const Op ensite = [](const sys::Context& ctx, FakeHost& h) {
    return enableSite(ctx, h, "quelto-le-ssl");
  };
  const Op reload = [](const sys::Context& ctx, FakeHost& h) {
    // With a bound of zero the rows are about the commands and their messages. The waiting has its
    // own tests further down.
    return reloadApache(ctx, h, {.settle = std::chrono::milliseconds(0)});
  };
  // disableSite returns nothing, so this wrapper reports success in every case. Its rows can show
  // what was run, and that a failing or missing a2dissite does not stop the caller.
  const Op dissite = [](const sys::Context& ctx, FakeHost& h) -> base::Status {
    disableSite(ctx, h, "000-default");
    return {};
  };
  struct Case {
    const char* name;
    Op op;
    // The programs a lookup on the host finds. The reload rows leave the list empty and still
    // expect systemctl to run, so that program is called without being looked up first.
    std::vector<std::string> programs;
    std::string command;  // the scripted command, when it fails
    // Checked for failing rows too: a missing program must lead to no command at all, and a failed
    // reload must not be followed by the final is-active.
    std::vector<std::string> wantCommands;
    // Compared as a whole. When the unit is not active the output of is-active stands in for the
    // state, cut at 200 bytes, where the enable and reload commands show 400 and the configuration
    // test 800.
    std::string wantErr;  // empty: success
  } cases[] = {
      {"a2enmod with every module in order",
       modules,
       {"a2enmod"},
       "",
       {"a2enmod rewrite proxy env"},
       ""},
      {"a2enmod missing", modules, {}, "", {}, "Apache module enable failed: a2enmod not found"},
      {"a2enmod fails",
       modules,
       {"a2enmod"},
       "a2enmod rewrite proxy env",
       {"a2enmod rewrite proxy env"},
       "Apache module enable failed: a2enmod rewrite proxy env: exit status 1 (" + cut400 + ")"},
      {"apache2ctl preferred over apachectl",
       configtest,
       {"apachectl", "apache2ctl"},
       "",
       {"apache2ctl configtest"},
       ""},
      {"apachectl alone", configtest, {"apachectl"}, "", {"apachectl configtest"}, ""},
      {"no control program: the message names apachectl",
       configtest,
       {},
       "",
       {},
       "Apache configuration invalid: apachectl not found"},
      {"configtest fails: output cut at 800 bytes",
       configtest,
       {"apache2ctl"},
       "apache2ctl configtest",
       {"apache2ctl configtest"},
       "Apache configuration invalid: apache2ctl configtest: exit status 1 (" + cut800 + ")"},
      {"a2ensite", ensite, {"a2ensite"}, "", {"a2ensite quelto-le-ssl"}, ""},
      {"a2ensite missing", ensite, {}, "", {}, "Apache site enable failed: a2ensite not found"},
      {"a2ensite fails",
       ensite,
       {"a2ensite"},
       "a2ensite quelto-le-ssl",
       {"a2ensite quelto-le-ssl"},
       "Apache site enable failed: a2ensite quelto-le-ssl: exit status 1 (" + cut400 + ")"},
      {"reload, then Apache is still active",
       reload,
       {},
       "",
       {"systemctl is-active apache2", "systemctl reload apache2", "systemctl is-active apache2"},
       ""},
      {"reload fails",
       reload,
       {},
       "systemctl reload apache2",
       {"systemctl is-active apache2", "systemctl reload apache2"},
       "Apache reload failed: systemctl reload apache2: exit status 1 (" + cut400 + ")"},
      {"Apache not active: started instead",
       reload,
       {},
       "systemctl is-active apache2",
       {"systemctl is-active apache2", "systemctl start apache2", "systemctl is-active apache2"},
       "Apache reload failed: apache2 is not active after systemctl start apache2 (" +
           std::string(200, 'x') + "\u2026)"},
      {"a2dissite", dissite, {"a2dissite"}, "", {"a2dissite 000-default"}, ""},
      {"a2dissite fails: ignored",
       dissite,
       {"a2dissite"},
       "a2dissite 000-default",
       {"a2dissite 000-default"},
       ""},
      {"a2dissite missing: nothing runs", dissite, {}, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    for (const auto& p : c.programs)
      host.addProgram(p);
    // Commands without a scripted reply succeed. One reply serves repeated calls: in the row where
    // Apache is not active, both is-active questions get the same failure, the first leading to a
    // start and the second to the error.
    if (!c.command.empty()) host.onRun(c.command, {longOutput, exit1});
    auto st = c.op(sys::Context::background(), host);
    EXPECT_THAT(host.commands(), ElementsAreArray(c.wantCommands));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantErr);
  }
}

// Every command operation that returns a status must look at the context before it touches the
// host, and must report the same error.
TEST(ApacheCommands, CancelledContextRunsNothing) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  cancel();
  FakeHost host;
  // The programs are present so that a "not found" error cannot come up instead of the cancel
  // error.
  for (const char* p : {"a2enmod", "a2ensite", "apache2ctl"})
    host.addProgram(p);
  std::vector<base::Status> results{enableApacheModules(ctx, host, {"rewrite"}),
                                    apacheConfigTest(ctx, host), enableSite(ctx, host, "quelto"),
                                    reloadApache(ctx, host)};
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
  }
  // calls also records main process questions and dials, so this is stricter than an empty list of
  // commands.
  EXPECT_THAT(host.calls, IsEmpty());
}

// What the main process of apache2 shows before and after the command, one
// answer per question (the last repeats), and what the reload then does. The
// bound is far longer than any row takes: a row that ends on evidence and
// polled past it shows in its number of questions.
TEST(ApacheReload, WaitsForTheNewGenerationNotForTheBound) {
  using namespace std::chrono_literals;
  // systemctl is-active ends with status 3 for a unit that is not active.
  const Err exit3("exit status 3");
  // Shorthand for one answer about the main process: its pid, its children and the state of the
  // unit.
  auto main = [](pid_t pid, std::vector<pid_t> children, std::string state = "active") {
    return MainProcess{
        .pid = pid, .activeState = std::move(state), .children = std::move(children)};
  };
  const std::vector<std::string> reloaded = {
      "systemctl is-active apache2", "systemctl reload apache2", "systemctl is-active apache2"};
  struct Case {
    const char* name;
    // Chooses between reload and start. It also decides what the first answer means: for a reload
    // it is the state before the command, to compare with later, while a start asks its first
    // question after the command.
    bool running;  // is-active before the command
    std::vector<base::Expected<MainProcess>> answers;
    // The upper bound of the wait. A row with 60s that misses its evidence would take a full
    // minute, while the 30ms row is meant to reach the bound.
    std::chrono::milliseconds settle;
    std::string stateAfter;  // is-active after: empty is active
    // Includes the question before a reload. In the first row the children 101 and 102 are seen
    // once before the command and twice after it, then 140 appears in the fourth answer and ends
    // the wait. In the second row 102 remaining, and then no child at all, decide nothing; 103
    // does, as it was not there before.
    size_t wantQuestions;
    std::vector<std::string> wantCommands;
    // The text names the command that was run, reload or start, and puts the state from the last
    // is-active in brackets.
    std::string wantErr;  // empty: success
  } cases[] = {
      {"a new child on the third look: done, no more looks",
       true,
       {main(100, {101, 102}), main(100, {101, 102}), main(100, {101, 102}),
        main(100, {101, 102, 140})},
       60s,
       "",
       4,
       reloaded,
       ""},
      {"old children going away is no evidence; a child replacing one is",
       true,
       {main(100, {101, 102}), main(100, {102}), main(100, {}), main(100, {103})},
       60s,
       "",
       4,
       reloaded,
       ""},
      {"main process gone: the unit is reported as not active",
       true,
       {main(100, {101}), main(100, {101}), main(0, {}, "failed")},
       60s,
       "failed",
       3,
       reloaded,
       "Apache reload failed: apache2 is not active after systemctl reload apache2 (failed)"},
      {"unit stopping with the same main process: not active",
       true,
       {main(100, {101}), main(100, {101}, "deactivating")},
       60s,
       "deactivating",
       2,
       reloaded,
       "Apache reload failed: apache2 is not active after systemctl reload apache2 "
       "(deactivating)"},
      {"a start: the first child of the new main process",
       false,
       {main(4242, {}), main(4242, {4243})},
       60s,
       "",
       2,
       {"systemctl is-active apache2", "systemctl start apache2", "systemctl is-active apache2"},
       ""},
      {"a start whose main process exits before its children",
       false,
       {main(4242, {}), main(0, {}, "failed")},
       60s,
       "failed",
       2,
       {"systemctl is-active apache2", "systemctl start apache2", "systemctl is-active apache2"},
       "Apache reload failed: apache2 is not active after systemctl start apache2 (failed)"},
      {"nothing changes: after the bound the checks of a slow Apache",
       true,
       {main(100, {101})},
       30ms,
       "",
       0,  // as many as the bound allows
       reloaded,
       ""},
      {"no answer before the command: nothing to compare, the checks at once",
       true,
       {base::fail(Err("systemctl show apache2: exit status 1"))},
       60s,
       "",
       1,
       reloaded,
       ""},
      {"no answer after it: the checks at once",
       true,
       {main(100, {101}), base::fail(Err("systemctl show apache2: exit status 1"))},
       60s,
       "failed",
       2,
       reloaded,
       "Apache reload failed: apache2 is not active after systemctl reload apache2 (failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // Replies to the same command queue up. This first one answers the check before the command
    // and so selects reload or start; the one queued below answers the check after it.
    if (c.running) {
      host.onRun("systemctl is-active apache2", {"active", std::nullopt});
    } else {
      host.onRun("systemctl is-active apache2", {"inactive", exit3});
    }
    if (c.stateAfter.empty()) {
      host.onRun("systemctl is-active apache2", {"active", std::nullopt});
    } else {
      // Any state but active comes with exit status 3, and its text is what the error message
      // shows.
      host.onRun("systemctl is-active apache2", {c.stateAfter, exit3});
    }
    size_t asked = 0;
    host.mainProcessHook = [&](const std::string& unit) -> base::Expected<MainProcess> {
      EXPECT_EQ(unit, "apache2");
      // The index stops at the last answer: with two answers the questions one to four read index
      // 0, 1, 1 and 1. The counter still goes on, so polling past the evidence shows in the
      // comparison below.
      const size_t i = std::min(asked++, c.answers.size() - 1);
      return c.answers[i];
    };
    auto st = reloadApache(sys::Context::background(), host, {.settle = c.settle});
    EXPECT_THAT(host.commands(), ElementsAreArray(c.wantCommands));
    if (c.wantQuestions > 0) {
      EXPECT_EQ(asked, c.wantQuestions);
    } else {
      // How many looks fit into 30ms depends on the machine, so the row asks for two at least, one
      // before the command and one after.
      EXPECT_GE(asked, 2u);
    }
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
  }
}

// Apache's pid file, written anew once it has loaded the configuration: when
// it is there before a reload, only its rewrite ends the wait (a new child may
// be one of the old generation); without it a new child or a pid file that
// appears does. The file is replaced (another inode) or rewritten in place at
// the look the row names.
TEST(ApacheReload, ThePidFileRewrittenIsTheEvidence) {
  using namespace std::chrono_literals;
  const Err exit3("exit status 3");
  // Both ways write the same text. A replaced file shows itself by its inode, one rewritten in
  // place by its time stamp, so comparing the content would miss both.
  enum class Write { kReplace, kInPlace };
  struct Case {
    const char* name;
    bool running;
    bool pidFileBefore;
    // Looks are counted from 1 and begin after the command; the question before a reload is look
    // 0.
    size_t writeAtLook;  // 0: never
    Write how;
    // The child is there from this look on, not in this look alone.
    size_t newChildAtLook;  // 0: never
    std::chrono::milliseconds settle;
    // Leaves out the question before a reload, unlike the count in the test above. In the first
    // row the new child is there from look 2 and the file is replaced at look 4; a result of 4
    // proves that the child was passed over.
    size_t wantQuestions;  // 0: as many as the bound allows
  } cases[] = {
      {"a child of the old generation before the rewrite is no evidence", true, true, 4,
       Write::kReplace, 2, 60s, 4},
      {"rewritten in place", true, true, 3, Write::kInPlace, 0, 60s, 3},
      {"never rewritten: new children do not end the wait, the bound does", true, true, 0,
       Write::kReplace, 2, 30ms, 0},
      {"no pid file before a reload: a new child", true, false, 0, Write::kReplace, 3, 60s, 3},
      {"a start: the pid file that appears", false, false, 2, Write::kReplace, 0, 60s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidFile = dir / "apache2.pid";
    if (c.pidFileBefore) writeText(pidFile, "100\n");
    // An mtime of its own, whatever the clock's granularity.
    if (c.pidFileBefore) {
      // The first entry is the access time and the second the modification time. Without this step
      // a rewrite in place could fall into the same clock tick as the first write, and with equal
      // inode and size nothing would tell the two apart.
      const struct timespec old[2] = {{1, 0}, {1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, pidFile.c_str(), old, 0), 0);
    }
    FakeHost host;
    if (c.running) {
      host.onRun("systemctl is-active apache2", {"active", std::nullopt});
    } else {
      host.onRun("systemctl is-active apache2", {"inactive", exit3});
    }
    // The second reply in the queue, for the check after the command. Each row ends with an active
    // Apache.
    host.onRun("systemctl is-active apache2", {"active", std::nullopt});
    // The first question of a reload is the look before the command.
    const size_t offset = c.running ? 1 : 0;
    size_t asked = 0;
    host.mainProcessHook = [&](const std::string&) -> base::Expected<MainProcess> {
      // For a reload the first question gives 0 + 1 - 1 = 0, for a start 0 + 1 - 0 = 1. The sum is
      // at least 1 before the offset is taken away, so the unsigned value cannot wrap.
      const size_t look = asked++ + 1 - offset;  // 0: before the command
      // The file changes while the question is being answered. The wanted count equals the look of
      // the write, so the pid file has to be examined after the question of the same look.
      if (c.writeAtLook != 0 && look == c.writeAtLook) {
        if (c.how == Write::kReplace) {
          writeText(pidFile + ".new", "100\n");
          // rename puts a file with another inode under the old name in one step, so there is no
          // moment without a pid file.
          EXPECT_EQ(::rename((pidFile + ".new").c_str(), pidFile.c_str()), 0);
        } else {
          writeText(pidFile, "100\n");
        }
      }
      // A starting Apache has no children until the row gives it one.
      std::vector<pid_t> children = c.running ? std::vector<pid_t>{101} : std::vector<pid_t>{};
      if (c.newChildAtLook != 0 && look >= c.newChildAtLook) children.push_back(140);
      // Pid and state never change here, which leaves the pid file and the extra child as the only
      // possible evidence.
      return MainProcess{.pid = 100, .activeState = "active", .children = children};
    };
    auto st =
        reloadApache(sys::Context::background(), host, {.settle = c.settle, .pidFile = pidFile});
    EXPECT_TRUE(st) << st.error().message();
    if (c.wantQuestions > 0) {
      EXPECT_EQ(asked - offset, c.wantQuestions);
    } else {
      // The child appears at look 2, so more than two looks show that the wait went on past it to
      // the bound.
      EXPECT_GT(asked - offset, c.newChildAtLook);
    }
  }
}

// The questions come before the command and after it, never between the
// command and its result; the loopback dial stays the last check.
TEST(ApacheReload, TheOrderOfTheChecks) {
  FakeHost host;
  // An empty reply stands for a connection that succeeds.
  host.dialReplies["127.0.0.1:80"] = {};
  auto st = reloadApache(sys::Context::background(), host,
                         {.settle = std::chrono::seconds(60), .loopback = true});
  ASSERT_TRUE(st) << st.error().message();
  // calls keeps commands, questions and dials in one list, which makes their order to each other
  // visible; commands() would show the runs alone.
  EXPECT_THAT(host.calls,
              ElementsAre("run systemctl is-active apache2", "mainprocess apache2",
                          "run systemctl reload apache2", "mainprocess apache2",
                          "run systemctl is-active apache2", "dial tcp 127.0.0.1:80 2000ms"));
}

// Cancellation while Apache shows nothing new ends the wait with the cancel
// error: no final check runs and no failure is made up.
TEST(ApacheReload, CancellationEndsTheWait) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  FakeHost host;
  size_t asked = 0;
  host.mainProcessHook = [&](const std::string&) -> base::Expected<MainProcess> {
    // The first question comes before the reload and the second after it. The third cancels and
    // still answers with the old child, so the wait has no evidence to end on but the context.
    if (++asked == 3) cancel();
    return MainProcess{.pid = 100, .activeState = "active", .children = {101}};
  };
  // Ten minutes, so that a wait which ignored the context could not be mistaken for one that
  // reached its bound.
  auto st = reloadApache(ctx, host, {.settle = std::chrono::minutes(10)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
  EXPECT_EQ(asked, 3u);
  // The second is-active is missing: after a cancel the state of Apache is not asked for, so no
  // "not active" error can take the place of the cancel error.
  EXPECT_THAT(host.commands(),
              ElementsAre("systemctl is-active apache2", "systemctl reload apache2"));
}

// When a2query is there its answer is final, even against an existing link. The file is looked at
// just where the program is missing, and then the link must lead to a regular file.
TEST(DefaultSiteEnabled, AsksA2queryOrLooksForTheEnabledFile) {
  TempDir dir;
  // The layout is shared by all rows: one link to a real file, one link to nothing, and one
  // directory bearing the name of the site file.
  writeText(dir / "available/000-default.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
  fs::create_directories(dir / "enabled-link");
  fs::create_symlink(dir / "available/000-default.conf", dir / "enabled-link/000-default.conf");
  fs::create_directories(dir / "enabled-dangling");
  fs::create_symlink(dir / "available/gone.conf", dir / "enabled-dangling/000-default.conf");
  fs::create_directories(dir / "enabled-dir/000-default.conf");
  struct Case {
    const char* name;
    bool a2query;
    bool a2queryOK;
    std::string file;
    bool want;
  } cases[] = {
      {"a2query says enabled", true, true, dir / "nowhere/000-default.conf", true},
      {"a2query says not enabled, whatever the file", true, false,
       dir / "enabled-link/000-default.conf", false},
      {"no a2query, link to an existing file", false, false, dir / "enabled-link/000-default.conf",
       true},
      {"no a2query, dangling link", false, false, dir / "enabled-dangling/000-default.conf", false},
      {"no a2query, a directory", false, false, dir / "enabled-dir/000-default.conf", false},
      {"no a2query, nothing there", false, false, dir / "nowhere/000-default.conf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (c.a2query) host.addProgram("a2query");
    // Also queued for the rows without a2query, where it stays unused because the program is not
    // found; the command list below confirms that nothing ran.
    if (!c.a2queryOK)
      host.onRun("a2query -s 000-default", {"No site matches 000-default", Err("exit status 32")});
    EXPECT_EQ(defaultSiteEnabled(sys::Context::background(), host, c.file), c.want);
    EXPECT_THAT(host.commands(),
                ElementsAreArray(c.a2query ? std::vector<std::string>{"a2query -s 000-default"}
                                           : std::vector<std::string>{}));
  }
}

TEST(WriteSiteAtomic, CreatesDirectoriesAndReplacesTheTarget) {
  UmaskGuard umask;
  TempDir dir;
  // None of the three directories exists yet, so the write has to create the whole chain. The
  // modes below show that an upper directory gets 0755 as well as the last one.
  const std::string site = dir / "etc/apache2/sites-available/quelto.conf";
  ASSERT_TRUE(writeSiteAtomic(site, "first\n"));
  EXPECT_EQ(readText(site), "first\n");
  EXPECT_EQ(permissions(site), 0644u);
  EXPECT_EQ(permissions(dir / "etc/apache2/sites-available"), 0755u);
  EXPECT_EQ(permissions(dir / "etc/apache2"), 0755u);
  EXPECT_FALSE(fs::exists(site + ".quelto-setup.tmp"));

  // A longer leftover of an interrupted run must not bleed into the new text.
  writeText(site + ".quelto-setup.tmp", std::string(5000, 'z'));
  ASSERT_TRUE(writeSiteAtomic(site, "second\n"));
  EXPECT_EQ(readText(site), "second\n");
  // The leftover must be gone from the disk too, not merely kept out of the new text.
  EXPECT_FALSE(fs::exists(site + ".quelto-setup.tmp"));
}

TEST(WriteSiteAtomic, RenameFallbackAndFailures) {
  UmaskGuard umask;
  TempDir dir;
  // An empty directory in the way: the first rename fails, it is removed and
  // the second rename succeeds.
  const std::string emptyDir = dir / "a/quelto.conf";
  // rename cannot put a file over a directory, not even an empty one, so this reaches the fallback
  // that removes the target and tries again.
  fs::create_directories(emptyDir);
  ASSERT_TRUE(writeSiteAtomic(emptyDir, "site\n"));
  EXPECT_EQ(readText(emptyDir), "site\n");

  // A directory that cannot be removed: the first rename error comes back and
  // no temporary file is left.
  const std::string fullDir = dir / "b/quelto.conf";
  // The file inside makes the directory impossible to remove without deleting its contents, so the
  // fallback has to give up and leave both in place.
  writeText(fullDir + "/keep", "x");
  auto st = writeSiteAtomic(fullDir, "site\n");
  ASSERT_FALSE(st);
  // The text has to come from the first rename, "Is a directory", and not from the removal that
  // failed after it. The temporary name carries 16 hex digits, so a pattern is needed instead of a
  // fixed string.
  EXPECT_THAT(
      st.error().message(),
      ::testing::MatchesRegex("rename " + fullDir + "\\.quelto-setup\\.[0-9a-f]{16}\\.tmp " +
                              fullDir + ": Is a directory"));
  // The one entry left in b is the directory itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "b"), fs::directory_iterator{}), 1)
      << "no temporary file is left";
  EXPECT_EQ(readText(fullDir + "/keep"), "x");

  // The parent cannot be created.
  writeText(dir / "c", "a file");
  // c is a regular file, so no directory can be created below it, and the error comes before any
  // site text is written.
  auto parent = writeSiteAtomic(dir / "c/sites/quelto.conf", "site\n");
  ASSERT_FALSE(parent);
  EXPECT_THAT(parent.error().message(), ::testing::HasSubstr("Not a directory"));
}

// backupFile and restoreFile work as a pair: the path the first returns is handed to the second
// unchanged. An empty path is a valid result and means that there was no file, so undoing the
// change is to delete the new one.
TEST(BackupAndRestore, RecordAbsenceAndPutThePreviousFileBack) {
  UmaskGuard umask;
  TempDir dir;
  const std::string site = dir / "quelto.conf";

  // No file before: empty backup path, and restoring removes what was written.
  auto none = backupFile(site);
  ASSERT_TRUE(none) << none.error().message();
  // Success with an empty string, not an error. A caller has to tell the two apart, as one allows
  // the setup to go on.
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(site + ".quelto-setup.bak"));
  ASSERT_TRUE(writeSiteAtomic(site, "new\n"));
  restoreFile(site, *none);
  EXPECT_FALSE(fs::exists(site));
  restoreFile(site, *none);  // nothing to remove is no failure either

  // A file before: the backup replaces an earlier one and restores the old text.
  writeText(site, "old\n");
  writeText(site + ".quelto-setup.bak", "a much older backup\n");
  // A site has a single backup name without a counter or time, so each backup overwrites the one
  // before. A second call after the new site is written would lose the old text.
  auto backup = backupFile(site);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(*backup, site + ".quelto-setup.bak");
  EXPECT_EQ(readText(*backup), "old\n");
  // Longer than the old text, so a restore that wrote over the file without cutting it would leave
  // a tail behind.
  ASSERT_TRUE(writeSiteAtomic(site, "new and longer\n"));
  restoreFile(site, *backup);
  EXPECT_EQ(readText(site), "old\n");
  EXPECT_EQ(readText(*backup), "old\n") << "backups are kept";

  // A backup that cannot be read leaves the file alone.
  restoreFile(site, dir / "missing.bak");
  EXPECT_EQ(readText(site), "old\n");

  // Unreadable for another reason than absence: an error, no backup.
  fs::create_directories(dir / "dir.conf");
  // Were every read error taken for absence, the empty path would come back here, and a later
  // restoreFile would delete something that had been there before.
  auto unreadable = backupFile(dir / "dir.conf");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), ::testing::HasSubstr("Is a directory"));
}

TEST(BackupAndRestore, NewBackupFileHasMode0644) {
  UmaskGuard umask;
  TempDir dir;
  writeText(dir / "quelto.conf", "old\n");
  ::chmod((dir / "quelto.conf").c_str(), 0600);
  auto backup = backupFile(dir / "quelto.conf");
  ASSERT_TRUE(backup);
  // The site has 0600 at this point, so the mode of the source is not carried over. The backup
  // gets 0644 under the umask of 022.
  EXPECT_EQ(permissions(*backup), 0644u);
}

// The order is site file, ServerName, ProxyPass, ProxyPassReverse and then the enabled entry; the
// first check that fails supplies the message. The row without a site file shows it, as that site
// is not enabled either and yet is reported as missing.
TEST(RequireHTTPReverseProxy, ChecksInOrder) {
  const std::string good =
      "<VirtualHost *:80>\n\tServerName q.example.org\n"
      "\tProxyPass        / http://127.0.0.1:8080/\n"
      "\tProxyPassReverse / http://127.0.0.1:8080/\n</VirtualHost>\n";
  // What lies in sites-enabled under the name of the site. A link to the site file or a plain copy
  // counts as enabled; a link to nothing, a directory or no entry does not.
  enum class Enabled { kLink, kCopy, kDangling, kDirectory, kNone };
  struct Case {
    const char* name;
    std::optional<std::string> site;
    Enabled enabled;
    std::string wantErr;  // "" success; a trailing '*' means "starts with"
  } cases[] = {
      {"eight spaces, enabled by link", good, Enabled::kLink, ""},
      {"one space, enabled by a copy", base::replaceAll(good, "ProxyPass        /", "ProxyPass /"),
       Enabled::kCopy, ""},
      {"no site file", std::nullopt, Enabled::kNone, "Quelto HTTP vhost missing: open *"},
      {"other host name", base::replaceAll(good, "q.example.org", "other.example.org"),
       Enabled::kLink, "Quelto HTTP vhost missing ServerName q.example.org"},
      {"two spaces after ProxyPass", base::replaceAll(good, "ProxyPass        /", "ProxyPass  /"),
       Enabled::kLink, "Quelto HTTP vhost missing ProxyPass to 127.0.0.1:8080"},
      {"another back end",
       base::replaceAll(good, "ProxyPass        / http://127.0.0.1:8080/",
                        "ProxyPass        / http://127.0.0.1:9090/"),
       Enabled::kLink, "Quelto HTTP vhost missing ProxyPass to 127.0.0.1:8080"},
      {"no ProxyPassReverse",
       base::replaceAll(good, "\tProxyPassReverse / http://127.0.0.1:8080/\n", ""), Enabled::kLink,
       "Quelto HTTP vhost missing ProxyPassReverse to 127.0.0.1:8080"},
      {"not enabled", good, Enabled::kNone, "Quelto HTTP site quelto is not enabled"},
      {"dangling enabled link", good, Enabled::kDangling, "Quelto HTTP site quelto is not enabled"},
      {"a directory where the link belongs", good, Enabled::kDirectory,
       "Quelto HTTP site quelto is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths;
    paths.ApacheSitesAvailable = dir / "sites-available";
    paths.ApacheSitesEnabled = dir / "sites-enabled";
    fs::create_directories(paths.ApacheSitesAvailable);
    fs::create_directories(paths.ApacheSitesEnabled);
    if (c.site) writeText(paths.HTTPSite(), *c.site);
    switch (c.enabled) {
      case Enabled::kLink:
        // A relative target is resolved from the directory that holds the link, so it leads from
        // sites-enabled over to sites-available.
        fs::create_symlink("../sites-available/quelto.conf", paths.HTTPSiteEnabled());
        break;
      case Enabled::kCopy:
        // Needs a row that has a site text, since an empty optional must not be read here.
        writeText(paths.HTTPSiteEnabled(), *c.site);
        break;
      case Enabled::kDangling:
        // gone.conf is never created. Making a symbolic link does not check its target, so this
        // succeeds.
        fs::create_symlink("../sites-available/gone.conf", paths.HTTPSiteEnabled());
        break;
      case Enabled::kDirectory:
        fs::create_directories(paths.HTTPSiteEnabled());
        break;
      case Enabled::kNone:
        break;
    }
    auto st = requireHTTPReverseProxy("q.example.org", paths);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    // Without leading colons testing is the project's own namespace, which is found before the
    // global one. This is why the matchers of gmock are written with ::testing in this code.
    testing::expectMessage(st.error().message(), c.wantErr);
    EXPECT_FALSE(st.error().component());
  }
}

// ---- the real Apache, when this machine has it ----

struct Output {
  // Stays -1 when the pipe cannot be made or the program is ended by a signal, so it differs from
  // every real exit status, which lies between 0 and 255.
  int status = -1;
  // Standard output and standard error together, as both go into the same pipe.
  std::string text;
};

// Runs a program found through PATH and waits for its end. No shell is involved, so paths with
// blanks or special characters need no quoting.
Output runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // execvp wants pointers to non-const char but does not change the text. The strings belong to
    // argv, which stays alive until the exec.
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    // The array has to end with a null pointer. What follows the exec runs just when it failed:
    // status 127 then marks a program that could not be started, and _exit leaves without the exit
    // handlers and buffered output copied from the parent.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now. With that end still open, the read loop would
  // never see the end of the output.
  Output out;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting for the child. The other way round, a program that fills the
  // pipe would block on its write while the parent waits for it to exit.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Gives the rendered sites to the installed Apache, which checks what string comparisons cannot:
// that the directives are valid and that the modules the tool enables are enough for them.
TEST(RealApache, InstantiatedTemplatesPassTheConfigurationTest) {
  const char* modules = "/usr/lib/apache2/modules";
  if (!fs::exists("/usr/sbin/apache2ctl") || !fs::exists(std::string(modules) + "/mod_ssl.so"))
    QUELTO_SKIP() << "apache2 is not installed (apt-get install apache2)";
  // A missing openssl shows up as status 127 from runProgram and so leads to the skip as well.
  if (runProgram({"openssl", "version"}).status != 0) QUELTO_SKIP() << "openssl is not installed";

  TempDir dir;
  const std::string cert = dir / "tls/chain.pem";
  const std::string key = dir / "tls/key.pem";
  fs::create_directories(dir / "tls");
  // A self-signed certificate for the host name of the sites, valid for one day. -nodes leaves the
  // key unencrypted, so that nothing asks for a passphrase.
  Output made = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "1", "-subj", "/CN=q.example.org", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.text;

  const std::string http = packagedTemplate("quelto.conf");
  const std::string ssl = packagedTemplate("quelto-le-ssl.conf");
  // The sites as a host with a usable certificate but without Certbot's
  // options file gets them: redirect kept, the include turned into
  // SSLEngine on.
  ASSERT_TRUE(writeSiteAtomic(dir / "sites/quelto.conf", httpVhost(http, "q.example.org", true)));
  ASSERT_TRUE(writeSiteAtomic(dir / "sites/quelto-le-ssl.conf",
                              sslVhost(ssl, "q.example.org", cert, key, dir / "absent.conf")));
  // A configuration from nothing, with its pid file and logs below the temporary directory and a
  // high port on the loopback address. APACHE_LOG_DIR is defined here because the system's own
  // Apache setup, which normally supplies it, is not read.
  std::string conf = "ServerRoot " + dir.path() + "\nPidFile " + (dir / "apache2.pid") +
                     "\nErrorLog " + (dir / "error.log") + "\nDefine APACHE_LOG_DIR " + dir.path() +
                     "\nListen 127.0.0.1:18080\n";
  // Loading exactly the list from requiredApacheModules puts that list to the test: a directive
  // from a module it leaves out would be unknown to Apache. "rewrite", for example, becomes
  // rewrite_module from mod_rewrite.so.
  for (const auto& m : requiredApacheModules(http, ssl))
    conf += "LoadModule " + m + "_module " + modules + "/mod_" + m + ".so\n";
  // Modules the tool does not ask for but this bare configuration has to load itself. Apache
  // cannot run without one MPM, authz_core provides Require, and socache_shmcb is a session cache
  // for TLS.
  for (const char* m : {"mpm_event", "authz_core", "socache_shmcb"})
    conf += std::string("LoadModule ") + m + "_module " + modules + "/mod_" + m + ".so\n";
  // The pattern takes in both sites, so they are tested together as on a real host.
  conf += "Include " + (dir / "sites") + "/*.conf\n";
  writeText(dir / "apache2.conf", conf);

  Output test = runProgram({"apache2ctl", "-t", "-f", dir / "apache2.conf"});
  EXPECT_EQ(test.status, 0) << test.text;
  EXPECT_THAT(test.text, ::testing::HasSubstr("Syntax OK"));

  // Kept where the options file is missing, the include fails the test: the
  // reason the include is replaced.
  if (fs::exists("/etc/letsencrypt/options-ssl-apache.conf")) return;
  // The options path is used to decide whether the include stays, while the included path is fixed
  // in the template. Any existing file therefore keeps the line, here apache2.conf, although the
  // file the line names is missing.
  ASSERT_TRUE(writeSiteAtomic(dir / "sites/quelto-le-ssl.conf",
                              sslVhost(ssl, "q.example.org", cert, key, dir / "apache2.conf")));
  Output broken = runProgram({"apache2ctl", "-t", "-f", dir / "apache2.conf"});
  EXPECT_NE(broken.status, 0) << broken.text;
  // Makes sure the test failed over the missing include and not for some other reason.
  EXPECT_THAT(broken.text, ::testing::HasSubstr("options-ssl-apache.conf"));
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

// The rollback replaces the live site as a whole, never rewriting it in
// place: a reader holding the failed site still sees all of it, and the
// restored file is a new inode with the backup's bytes and mode 0644.
TEST(BackupAndRestore, RestoreIsAnAtomicReplacement) {
  TempDir dir;
  const std::string site = dir / "quelto.conf";
  ASSERT_TRUE(writeSiteAtomic(site, "old site\n"));
  auto backup = backupFile(site);
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(writeSiteAtomic(site, "failed site, longer than the old one\n"));
  const std::string observer = dir / "observer";
  // A second name for the inode of the failed site. Rewriting the site in place would change what
  // this name shows, while a rename over it leaves this inode as it was.
  ASSERT_EQ(::link(site.c_str(), observer.c_str()), 0);
  ::chmod(site.c_str(), 0600);

  // The live file has mode 0600 now, so finding 0644 afterwards shows that the mode was not taken
  // over from the file being replaced.
  restoreFile(site, *backup);
  std::ifstream restored(site), seen(observer);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "old site\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}),
            "failed site, longer than the old one\n");
  struct stat st {};
  ASSERT_EQ(::stat(site.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The old inode had two names, the site and the observer. A count of 1 proves that the site is
  // now another file.
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace quelto::setup
