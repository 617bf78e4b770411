/*
 * Checks the rules that the setup answers must pass, with real files in a temporary directory for
 * the certificate checks. The ValidateAnswers tests mostly start from answers that pass
 * everything, break them in one or two places and compare the whole error text, which pins both
 * the wording and the order of the rules. Single validators are then tested on their own, some of
 * which return an error without a component label. The last tests cover the classifiers that tell
 * from an env map whether SMTP and Google settings are absent, complete or incomplete.
 */
#include "internal/setup/answers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/tls_files.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the life of the object and removes it with its contents at the end.
// It is used as a member or a local and not copied, since each copy would delete the same
// directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quelto-answers-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; that is why
    // the path is built in a local string first.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before the caller gets the path.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Turns a result into comparable text: empty for success, otherwise the full message. Tests can
// then state "no error" as an empty expectation.
std::string errMessage(const base::Status& st) {
  return st ? std::string() : st.error().message();
}

TEST(Answers, AddressesFollowTheHostnameAsItStands) {
  Answers a;
  a.Hostname = "q.example.com";
  EXPECT_EQ(a.PublicURL(), "https://q.example.com");
  EXPECT_EQ(a.GoogleCallback(), "https://q.example.com/auth/google-drive/callback");
}

// Fixture of the tests that run the whole gate. Each test gets its own object and so its own
// directory and files. SetUp has to run before valid(), which points at the files it wrote.
class ValidateAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::TestCertificate pair = testing::makeCertificate({.names = {"q.example.com"}});
    certPEM_ = pair.certPEM;
    cert_ = dir_.file("fullchain.pem", pair.certPEM);
    key_ = dir_.file("privkey.pem", pair.keyPEM);
    // The key of a second certificate: well formed by itself, but no match for cert_.
    otherKey_ = dir_.file("other.pem", testing::makeCertificate({}).keyPEM);
    empty_ = dir_.file("empty.pem", "");
    missing_ = dir_.path() + "/missing.key";
  }

  // Answers that pass every rule, with each optional part switched on.
  Answers valid() const {
    Answers a;
    a.Hostname = "https://Q.example.com/";
    a.AdminUsername = " admin.one ";
    a.AdminPassword = "correct horse";
    a.TLS = "existing";
    a.TLSCert = cert_;
    a.TLSKey = key_;
    a.Deployment = "onsite";
    // The order of the values is host, port, user, password, TLS mode, sender address, sender
    // name. Each call makes its own config, so editing one set of answers does not affect another.
    a.SMTP = std::make_shared<SMTPConfig>(
        SMTPConfig{"smtp.example.com", 587, "", "", "STARTTLS", "q@example.com", ""});
    a.Google = std::make_shared<GoogleConfig>(GoogleConfig{"id", "secret"});
    return a;
  }

  TempDir dir_;
  std::string certPEM_, cert_, key_, otherKey_, empty_, missing_;
};

TEST_F(ValidateAnswersTest, ValidAnswersPass) {
  Answers full = valid();
  EXPECT_EQ(errMessage(ValidateAnswers(full, State{})), "");
  Answers minimal;
  minimal.Hostname = "q.example.com";
  minimal.AdminUsername = "ad";
  minimal.AdminPassword = "0123456789";
  EXPECT_EQ(errMessage(ValidateAnswers(minimal, State{})), "");
}

// The answers leave validation with the canonical host name, the one every
// later stage uses; nothing else is rewritten.
TEST_F(ValidateAnswersTest, ValidationLeavesTheCanonicalHostName) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://Q.example.com/", "q.example.com"},
      {"Quelto.Example.org.", "quelto.example.org"},
      {"  maps.example.org  ", "maps.example.org"},
      {"q.example.com", "q.example.com"},
  };
  for (const auto& [typed, canonical] : cases) {
    SCOPED_TRACE(typed);
    Answers a = valid();
    a.Hostname = typed;
    ASSERT_EQ(errMessage(ValidateAnswers(a, State{})), "");
    EXPECT_EQ(a.Hostname, canonical);
    // The name passes with blanks around it, and the gate does not write back a trimmed one; code
    // that uses the field later has to expect them.
    EXPECT_EQ(a.AdminUsername, " admin.one ");
  }
}

// Each row breaks one rule, and where it also breaks a later one the earlier
// rule must be the one reported.
TEST_F(ValidateAnswersTest, FirstBrokenRuleInOrder) {
  struct Case {
    const char* name;
    std::function<void(Answers&)> edit;
    bool hasUsers;
    std::string want;
  } cases[] = {
      {"host before administrator",
       [](Answers& a) {
         a.Hostname = "";
         a.AdminUsername = "";
       },
       false, "Hostname invalid: hostname is required"},
      {"host scheme", [](Answers& a) { a.Hostname = "http://q.example.com"; }, false,
       "Hostname invalid: Dedicated public URL must use https"},
      {"username before password",
       [](Answers& a) {
         a.AdminUsername = "a";
         a.AdminPassword = "";
       },
       false, "Administrator fields invalid: username must be 2\u201364 characters"},
      {"password before TLS",
       [](Answers& a) {
         a.AdminPassword = "short";
         a.TLS = "bogus";
       },
       false, "Administrator fields invalid: password must be at least 10 characters"},
      {"TLS mode is case-sensitive, before deployment",
       [](Answers& a) {
         // The mode is compared exactly, so answers must arrive in lower case; AnswersFromEnv sees
         // to that for the variables it reads.
         a.TLS = "LetsEncrypt";
         a.Deployment = "cloud";
       },
       false, R"(TLS provisioning failed: unknown TLS mode "LetsEncrypt")"},
      {"deployment before certificate",
       [](Answers& a) {
         a.Deployment = "ONSITE";
         a.TLSCert = "";
       },
       false,
       R"(Quelto configuration invalid: Docker setup supports dedicated or onsite, not "ONSITE")"},
      {"empty certificate before key",
       [this](Answers& a) {
         // The certificate file is examined before the key file: an empty one is reported although
         // the key is missing too.
         a.TLSCert = empty_;
         a.TLSKey = missing_;
       },
       false, "TLS provisioning failed: TLS certificate " + empty_ + " is empty"},
      {"a line feed in the certificate path, before the file check",
       [this](Answers& a) { a.TLSCert = cert_ + "\nSSLEngine off"; }, false,
       "TLS provisioning failed: TLS certificate path \"" + cert_ +
           "\\nSSLEngine off\" contains a control character"},
      {"a C1 control in the key path", [this](Answers& a) { a.TLSKey = key_ + "\u0085"; }, false,
       "TLS provisioning failed: TLS private key path \"" + key_ +
           "\\u0085\" contains a control character"},
      {"a key that does not belong to the certificate, before SMTP",
       [this](Answers& a) {
         // Both files are fine on their own, so this is caught just by comparing them. The default
         // SMTPConfig would fail the SMTP rules next.
         a.TLSKey = otherKey_;
         a.SMTP = std::make_shared<SMTPConfig>();
       },
       false,
       "TLS provisioning failed: TLS certificate " + cert_ + " and private key " + otherKey_ +
           ": the private key does not belong to the certificate"},
      {"blanks and non-ASCII letters in a path are no control characters",
       [this](Answers& a) { a.TLSCert = dir_.file("my ch\u00e2in.pem", certPEM_); }, false, ""},
      {"certificate is a directory", [this](Answers& a) { a.TLSCert = dir_.path(); }, false,
       "TLS provisioning failed: TLS certificate " + dir_.path() + " is a directory"},
      {"missing key before SMTP",
       [this](Answers& a) {
         a.TLSKey = missing_;
         a.SMTP = std::make_shared<SMTPConfig>();
       },
       false,
       "TLS provisioning failed: TLS private key " + missing_ + ": stat " + missing_ +
           ": No such file or directory"},
      {"SMTP before Google",
       [](Answers& a) {
         // Host and sender are given so that port 0 is the first SMTP rule to fail; the Google
         // client without a secret would fail after it.
         a.SMTP = std::make_shared<SMTPConfig>(
             SMTPConfig{"smtp.example.com", 0, "", "", "", "q@example.com", ""});
         a.Google = std::make_shared<GoogleConfig>(GoogleConfig{"id", ""});
       },
       false, "Administrator fields invalid: SMTP port is invalid"},
      {"Google secret of blanks",
       [](Answers& a) {
         a.Google = std::make_shared<GoogleConfig>(GoogleConfig{"id", "  "});
       },
       false,
       "Administrator fields invalid: Google Drive OAuth requires both client ID and client "
       "secret"},
      {"users exist: administrator fields not looked at",
       [](Answers& a) {
         a.AdminUsername = "";
         a.AdminPassword = "";
       },
       true, ""},
      {"users exist: host still checked", [](Answers& a) { a.Hostname = "localhost"; }, true,
       "Hostname invalid: hostname must be a fully qualified DNS name"},
      {"certificate files ignored unless existing",
       [](Answers& a) {
         // Empty paths would be refused in "existing" mode; with "letsencrypt" the two files are
         // not looked at.
         a.TLS = "letsencrypt";
         a.TLSCert = "";
         a.TLSKey = "";
       },
       false, ""},
      {"empty TLS and deployment pass",
       [](Answers& a) {
         a.TLS = "";
         a.Deployment = "";
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a = valid();
    c.edit(a);
    State state;
    state.HasUsers = c.hasUsers;
    base::Status st = ValidateAnswers(a, state);
    EXPECT_EQ(errMessage(st), c.want);
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      // The label is what stands before the first colon of the message: "Hostname invalid:
      // hostname is required" must have the component "Hostname invalid".
      EXPECT_EQ(st.error().component(), c.want.substr(0, c.want.find(':')));
    }
  }
}

// Every answer ends up on one line of quelto.env; one too long for it is
// refused here with the field's name, not later by the reader.
TEST_F(ValidateAnswersTest, AnswersAreBounded) {
  // The limit is inclusive: 64 * 1024 = 65536 bytes pass, and one more, 65537, is refused.
  const std::string atLimit(kMaxAnswerBytes, 'p');
  const std::string over(kMaxAnswerBytes + 1, 'p');
  struct Case {
    const char* name;
    std::function<void(Answers&)> edit;
    std::string want;
  } cases[] = {
      {"SMTP password at the limit",
       [&](Answers& a) {
         a.SMTP = std::make_shared<SMTPConfig>(
             SMTPConfig{"smtp.example.com", 587, "u", atLimit, "", "q@example.com", ""});
       },
       ""},
      {"SMTP password of 1.1 MB",
       [&](Answers& a) {
         a.SMTP = std::make_shared<SMTPConfig>(SMTPConfig{
             "smtp.example.com", 587, "u", std::string(1'100'000, 'p'), "", "q@example.com", ""});
       },
       "Quelto configuration invalid: SMTP password is too long (1100000 bytes, limit 65536)"},
      {"administrator name", [&](Answers& a) { a.AdminName = over; },
       "Quelto configuration invalid: administrator name is too long (65537 bytes, limit 65536)"},
      {"Google client secret",
       [&](Answers& a) {
         a.Google = std::make_shared<GoogleConfig>(GoogleConfig{"id", over});
       },
       "Quelto configuration invalid: Google client secret is too long (65537 bytes, limit "
       "65536)"},
      {"hostname, before its own rules", [&](Answers& a) { a.Hostname = over; },
       "Quelto configuration invalid: hostname is too long (65537 bytes, limit 65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a = valid();
    c.edit(a);
    // A hostname of 65537 letters breaks the name rules also. The length check runs first and
    // gives the field and the sizes but not the value, which keeps the message short.
    EXPECT_EQ(errMessage(ValidateAnswers(a, State{})), c.want);
  }
}

// Certbot's server and CA bundle: checked when Certbot is to use them.
TEST_F(ValidateAnswersTest, ACMEServerAndCABundle) {
  // Opening a FIFO for reading waits, by default, until someone opens it for writing. No one does
  // here, so a check that simply opened the path would hang the test.
  const std::string fifo = dir_.path() + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bundle = cert_;
  struct Case {
    const char* name;
    std::string_view tls;
    std::string server;
    std::string bundle;
    std::string want;
  } cases[] = {
      {"a server and a bundle", kTLSLetsEncrypt, "https://acme.internal:14000/dir", bundle, ""},
      {"the scheme in capitals", kTLSLetsEncrypt, "HTTPS://acme.internal/dir", "", ""},
      {"neither: Certbot's defaults", kTLSLetsEncrypt, "", "", ""},
      {"http", kTLSLetsEncrypt, "http://acme.internal/dir", "",
       R"(TLS provisioning failed: ACME server URL "http://acme.internal/dir" is not an https URL)"},
      {"an option instead of a URL", kTLSLetsEncrypt, "--staging", "",
       R"(TLS provisioning failed: ACME server URL "--staging" is not an https URL)"},
      {"no host", kTLSLetsEncrypt, "https:///dir", "",
       R"(TLS provisioning failed: ACME server URL "https:///dir" names no host)"},
      {"a blank", kTLSLetsEncrypt, "https://acme.internal/dir --staging", "",
       R"(TLS provisioning failed: ACME server URL "https://acme.internal/dir --staging" contains white space or a control character)"},
      {"a line feed", kTLSLetsEncrypt, "https://acme.internal/dir\nx", "",
       R"(TLS provisioning failed: ACME server URL "https://acme.internal/dir\nx" contains white space or a control character)"},
      {"a no-break space", kTLSLetsEncrypt, "https://acme.internal/\u00a0dir", "",
       "TLS provisioning failed: ACME server URL \"https://acme.internal/\\u00a0dir\" contains "
       "white space or a control character"},
      {"a missing bundle", kTLSLetsEncrypt, "", missing_,
       "TLS provisioning failed: ACME CA bundle " + missing_ + ": open: No such file or directory"},
      {"a directory as bundle", kTLSLetsEncrypt, "", dir_.path(),
       "TLS provisioning failed: ACME CA bundle " + dir_.path() + " is not a regular file"},
      {"a FIFO as bundle, not waited on", kTLSLetsEncrypt, "", fifo,
       "TLS provisioning failed: ACME CA bundle " + fifo + " is not a regular file"},
      {"an empty bundle", kTLSLetsEncrypt, "", empty_,
       "TLS provisioning failed: ACME CA bundle " + empty_ + " is empty"},
      {"a bundle path with a line feed", kTLSLetsEncrypt, "", bundle + "\n",
       "TLS provisioning failed: ACME CA bundle " + base::quote(bundle + "\n") +
           " contains a control character"},
      {"not used without Certbot", kTLSExternal, "http://acme.internal/dir", missing_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a = valid();
    a.TLS = std::string(c.tls);
    a.ACMEServer = c.server;
    a.ACMECABundle = c.bundle;
    EXPECT_EQ(errMessage(ValidateAnswers(a, State{})), c.want);
  }
}

// Users that could not be counted may exist: no administrator is required,
// but one that is given is still checked.
TEST_F(ValidateAnswersTest, UsersUnknownNeedNoAdministrator) {
  State unknown;
  unknown.DBFound = true;
  // HasUsers is left at its default here, so this flag alone has to lift the demand for an
  // administrator.
  unknown.UsersUnknown = true;
  Answers a = valid();
  a.AdminUsername = "";
  a.AdminPassword = "";
  EXPECT_EQ(errMessage(ValidateAnswers(a, unknown)), "");
  // A given name turns the checks on again: "short" has 5 bytes where 10 are needed, and the
  // answers are refused.
  a.AdminUsername = "admin";
  a.AdminPassword = "short";
  EXPECT_EQ(errMessage(ValidateAnswers(a, unknown)),
            "Administrator fields invalid: password must be at least 10 characters");
}

TEST_F(ValidateAnswersTest, MissingFileKeepsTheOperatingSystemCause) {
  Answers a = valid();
  a.TLSCert = missing_;
  base::Status st = ValidateAnswers(a, State{});
  ASSERT_FALSE(st);
  // The label is added around the system error, not in place of it, so a caller can ask for the
  // kind of failure instead of searching the text.
  EXPECT_TRUE(st.error().isNotExist());
}

TEST(ValidateUsername, Rules) {
  const std::string atLen = "username must be 2\u201364 characters";
  const std::string chars =
      "username may only contain letters, numbers, dots, underscores, and hyphens";
  const std::string email =
      "Quelto uses a username (letters, numbers, dots, underscores, and hyphens), not an email "
      "address";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  admin  ", ""},
      {"A.b_c-9", ""},
      {"ab", ""},
      {std::string(64, 'x'), ""},
      {std::string(65, 'x'), atLen},
      {"a", atLen},
      {"   a   ", atLen},
      {"", atLen},
      {"a@", email},  // the e-mail rule comes before the length
      {"admin@example.com", email},
      {"\xc3\xa9", chars},  // two bytes: passes the length, fails the characters
      {"ad min", chars},
      {"admin+1", chars},
  };
  // Length is taken after trimming: an "a" with three blanks on each side makes seven bytes but
  // counts as one. The upper bound is inclusive, so 64 passes and 65 does not. An @ sign gets a
  // message of its own before length and characters are judged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Status st = validateUsername(c.in);
    EXPECT_EQ(errMessage(st), c.want);
    // The plain validators carry no component; ValidateAnswers adds "Administrator fields invalid"
    // when it passes such an error on.
    if (!st) {
      EXPECT_FALSE(st.error().component());
    }
  }
}

TEST(ValidateAdminPassword, LengthInBytesAsEntered) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(9, 'p'), "password must be at least 10 characters"},
      {std::string(10, 'p'), ""},
      {" 12345678 ", ""},  // blanks count
      {"        ", "password must be at least 10 characters"},
      {std::string(1024, 'p'), ""},
      {std::string(1025, 'p'), "password is too long"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},  // five letters, ten bytes
  };
  // Bytes are counted and nothing is trimmed: eight digits with a blank on each side make ten and
  // pass, while eight blanks are two short. The range is 10 to 1024, both included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(errMessage(validateAdminPassword(c.in)), c.want);
  }
}

TEST(ValidateSMTP, Rules) {
  const std::string prefix = "Administrator fields invalid: ";
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
    std::string user, password, tls, from;
    std::string want;
  } cases[] = {
      {"minimal", "smtp.example.com", 587, "", "", "", "q@example.com", ""},
      {"user without password", "smtp.example.com", 25, "u", "", "tls", "q@example.com", ""},
      {"mode in capitals with blanks", "smtp.example.com", 465, "", "", "  TLS ", "q@x", ""},
      {"mode none", "h", 1, "", "", "none", "f", ""},
      {"port 65535", "h", 65535, "", "", "starttls", "f", ""},
      {"blank host", "  ", 587, "", "", "", "q@example.com", "SMTP requires host and From address"},
      {"blank from", "h", 587, "", "", "", " ", "SMTP requires host and From address"},
      {"host before port", "", 0, "", "", "", "f", "SMTP requires host and From address"},
      {"port 0", "h", 0, "", "", "", "f", "SMTP port is invalid"},
      {"port 65536", "h", 65536, "", "", "", "f", "SMTP port is invalid"},
      {"port before mode", "h", -1, "", "", "ssl", "f", "SMTP port is invalid"},
      {"unknown mode", "h", 587, "", "", "ssl", "f",
       "SMTP TLS mode must be starttls, tls, or none"},
  };
  // Host and sender come first, then the port, then the mode, as the rows with two faults show.
  // Ports 1 to 65535 pass. An empty mode is accepted, and blanks around a known one and its letter
  // case are ignored. A user without a password passes here, while smtpEnvState calls the same
  // settings incomplete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = validateSMTP(c.host, c.port, c.user, c.password, c.tls, c.from, "");
    EXPECT_EQ(errMessage(st), c.want.empty() ? "" : prefix + c.want);
    if (!st) {
      EXPECT_EQ(st.error().component(), "Administrator fields invalid");
    }
  }
}

TEST(MustRegularFile, FollowsLinksAndNamesLabelAndPath) {
  TempDir dir;
  std::string full = dir.file("cert.pem", "x");
  std::string empty = dir.file("empty.pem", "");
  std::string link = dir.path() + "/link.pem";
  std::string dirLink = dir.path() + "/dirlink";
  std::string dangling = dir.path() + "/dangling.pem";
  ASSERT_EQ(::symlink(full.c_str(), link.c_str()), 0);
  // This link points at the directory that holds it. remove_all does not follow symbolic links, so
  // cleaning up does not loop.
  ASSERT_EQ(::symlink(dir.path().c_str(), dirLink.c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  // Reading type and size needs no right to read the file itself, so mode 0 must not matter.
  // Cleaning up still works, as removal depends on the directory's permissions.
  ASSERT_EQ(::chmod(full.c_str(), 0), 0);  // permissions are not examined

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {full, ""},
      {link, ""},
      {empty, "TLS certificate " + empty + " is empty"},
      {dir.path(), "TLS certificate " + dir.path() + " is a directory"},
      {dirLink, "TLS certificate " + dirLink + " is a directory"},
      {dangling,
       "TLS certificate " + dangling + ": stat " + dangling + ": No such file or directory"},
  };
  // Links are followed, so the verdict is about the target while the message names the path as
  // given. A dangling link reads as a missing file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errMessage(mustRegularFile(c.path, "TLS certificate")), c.want);
  }
}

TEST(SMTPEnvState, Classifies) {
  using M = config::EnvMap;
  // Host, sender, port and mode without a login. The rows made by with() differ from this in a key
  // or two, so the change alone explains the result.
  const M complete{{"QUELTO_SMTP_HOST", "smtp.example.com"},
                   {"QUELTO_SMTP_FROM", "q@example.com"},
                   {"QUELTO_SMTP_PORT", "587"},
                   {"QUELTO_SMTP_TLS", "starttls"}};
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> extra) {
    M m = complete;
    // Overwrites in a copy, since port and mode are in the map already; a plain insert would keep
    // the old value.
    for (const auto& [k, v] : extra)
      m.insert_or_assign(k, v);
    return m;
  };
  struct Case {
    const char* name;
    M env;
    bool configured, incomplete;
  } cases[] = {
      {"no SMTP key", M{{"QUELTO_LOG_LEVEL", "info"}}, false, false},
      {"complete without login", complete, true, false},
      {"complete with login",
       with({{"QUELTO_SMTP_USERNAME", "u"}, {"QUELTO_SMTP_PASSWORD", "p w"}}), true, false},
      {"blank port means 587", with({{"QUELTO_SMTP_PORT", "  "}}), true, false},
      {"signed port", with({{"QUELTO_SMTP_PORT", "+25"}}), true, false},
      {"mode in capitals", with({{"QUELTO_SMTP_TLS", " NONE "}}), true, false},
      {"only an empty port key", M{{"QUELTO_SMTP_PORT", ""}}, false, true},
      {"only a host", M{{"QUELTO_SMTP_HOST", "smtp.example.com"}}, false, true},
      {"port not a number", with({{"QUELTO_SMTP_PORT", "587x"}}), false, true},
      {"port out of range", with({{"QUELTO_SMTP_PORT", "70000"}}), false, true},
      {"user without password", with({{"QUELTO_SMTP_USERNAME", "u"}}), false, true},
      {"password without user", with({{"QUELTO_SMTP_PASSWORD", "p"}}), false, true},
      {"unknown mode", with({{"QUELTO_SMTP_TLS", "ssl"}}), false, true},
      {"blank from", with({{"QUELTO_SMTP_FROM", " "}}), false, true},
  };
  // One SMTP key, even an empty one, is enough to count as an attempt: the state is then either
  // configured or incomplete. Without such a key both flags are false. A login needs both halves.
  // A port of blanks is read as 587, while "587x" and 70000 make the state incomplete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFeatureState got = smtpEnvState(&c.env);
    EXPECT_EQ(got.configured, c.configured);
    EXPECT_EQ(got.incomplete, c.incomplete);
  }
  // A null map is allowed and gives the same answer as one without SMTP keys.
  EnvFeatureState none = smtpEnvState(nullptr);
  EXPECT_FALSE(none.configured);
  EXPECT_FALSE(none.incomplete);
}

TEST(GoogleEnvState, Classifies) {
  using M = config::EnvMap;
  struct Case {
    const char* name;
    M env;
    bool configured, incomplete;
  } cases[] = {
      {"none", M{{"QUELTO_LOG_LEVEL", "info"}}, false, false},
      {"both", M{{"QUELTO_GOOGLE_CLIENT_ID", " id "}, {"QUELTO_GOOGLE_CLIENT_SECRET", "s"}}, true,
       false},
      {"only id", M{{"QUELTO_GOOGLE_CLIENT_ID", "id"}}, false, true},
      {"only secret", M{{"QUELTO_GOOGLE_CLIENT_SECRET", "s"}}, false, true},
      {"blank keys present", M{{"QUELTO_GOOGLE_CLIENT_ID", ""}}, false, true},
      {"secret of blanks",
       M{{"QUELTO_GOOGLE_CLIENT_ID", "id"}, {"QUELTO_GOOGLE_CLIENT_SECRET", "  "}}, false, true},
  };
  // As with SMTP, a key that is present but empty already makes the state incomplete. Values are
  // judged after trimming, so a secret of two blanks is no secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFeatureState got = googleEnvState(&c.env);
    EXPECT_EQ(got.configured, c.configured);
    EXPECT_EQ(got.incomplete, c.incomplete);
  }
  EXPECT_FALSE(googleEnvState(nullptr).configured);
  EXPECT_FALSE(googleEnvState(nullptr).incomplete);

  // The tab is trimmed. A key that is absent gives an empty string, so a caller has to test both
  // fields before using the pair.
  GoogleClient g = googleFromEnv({{"QUELTO_GOOGLE_CLIENT_ID", " id\t"}});
  EXPECT_EQ(g.ClientID, "id");
  EXPECT_EQ(g.ClientSecret, "");
}

}  // namespace
}  // namespace quelto::setup
