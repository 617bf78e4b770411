/*
 * Checks how the QUELTO_SETUP_* variables become Answers. A test puts variables into a map owned
 * by the fixture, has AnswersFromEnv read them and compares the fields. Values that cannot be
 * understood do not stop the reading: they fall back to a default or to an empty field. Some tests
 * therefore hand the result on to ValidateAnswers, with a host name and existing users supplied,
 * to show that it refuses what the reader let through.
 */
#include "internal/setup/answers.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

// The variables a test sets, read as a run reads them.
class AnswersFromEnvTest : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) { vars_[name] = value; }
  void unset(const char* name) { vars_.erase(name); }
  // Builds a fresh Environment from the current map on each call, so a test can change a variable
  // and read again within one body.
  Answers answers() const { return AnswersFromEnv(Environment(vars_)); }

 private:
  Environment::Map vars_;
};

TEST_F(AnswersFromEnvTest, NothingSet) {
  Answers a = answers();
  EXPECT_EQ(a.Hostname, "");
  EXPECT_EQ(a.AdminUsername, "");
  EXPECT_EQ(a.AdminPassword, "");
  // Unlike the overwrite and container switches below, this one is on when its variable is unset.
  EXPECT_TRUE(a.RasterPreview);
  EXPECT_EQ(a.TLS, "letsencrypt");
  EXPECT_FALSE(a.OverwriteSMTP);
  EXPECT_FALSE(a.OverwriteGoogle);
  EXPECT_FALSE(a.Container);
  EXPECT_EQ(a.Deployment, "");
  // A null pointer, not an empty config, says the feature was not asked for; code that reads these
  // must test them first.
  EXPECT_EQ(a.SMTP, nullptr);
  EXPECT_EQ(a.Google, nullptr);
}

TEST_F(AnswersFromEnvTest, TrimmingOfTextFields) {
  set("QUELTO_SETUP_HOSTNAME", "  q.example.com\t");
  set("QUELTO_SETUP_ADMIN_USERNAME", " admin ");
  set("QUELTO_SETUP_ADMIN_PASSWORD", "  pass word  ");
  set("QUELTO_SETUP_ADMIN_NAME", " Ada Lovelace ");
  set("QUELTO_SETUP_TLS_EMAIL", " ops@example.com ");
  set("QUELTO_SETUP_TLS_CERT", " /etc/ssl/q.pem ");
  set("QUELTO_SETUP_TLS_KEY", " /etc/ssl/q.key ");
  Answers a = answers();
  EXPECT_EQ(a.Hostname, "q.example.com");
  EXPECT_EQ(a.AdminUsername, "admin");
  // The password is kept byte for byte, since blanks at its ends may be part of it; the other
  // fields here lose theirs.
  EXPECT_EQ(a.AdminPassword, "  pass word  ");
  EXPECT_EQ(a.AdminName, "Ada Lovelace");
  EXPECT_EQ(a.TLSEmail, "ops@example.com");
  EXPECT_EQ(a.TLSCert, "/etc/ssl/q.pem");
  EXPECT_EQ(a.TLSKey, "/etc/ssl/q.key");
}

// A line feed inside the certificate variable survives the trimming; it
// would put a directive of its own into the HTTPS site.
TEST_F(AnswersFromEnvTest, CertificatePathWithALineFeedIsRefused) {
  set("QUELTO_SETUP_HOSTNAME", "q.example.com");
  set("QUELTO_SETUP_TLS", "existing");
  set("QUELTO_SETUP_TLS_CERT", "/etc/ssl/q.pem\nSSLEngine off ");
  set("QUELTO_SETUP_TLS_KEY", "/etc/ssl/q.key");
  State users;
  // With users present the missing administrator is not asked for; otherwise validation would stop
  // there, before it reaches the certificate path.
  users.HasUsers = true;
  Answers a = answers();
  auto st = ValidateAnswers(a, users);
  ASSERT_FALSE(st);
  // The blank after "off" is trimmed, while the inner line feed stays and is printed as a
  // backslash and an n. The path text is checked before the files are looked at, so neither file
  // has to exist.
  EXPECT_EQ(st.error().message(),
            "TLS provisioning failed: TLS certificate path \"/etc/ssl/q.pem\\nSSLEngine off\" "
            "contains a control character");
}

TEST_F(AnswersFromEnvTest, ACMESettingsAndRetry) {
  Answers none = answers();
  EXPECT_EQ(none.ACMEServer, "");
  EXPECT_EQ(none.ACMECABundle, "");
  EXPECT_FALSE(none.TLSRetry);
  set("QUELTO_SETUP_ACME_SERVER", " https://acme.internal/dir\t");
  set("QUELTO_SETUP_ACME_CA_BUNDLE", " /etc/ssl/our-ca.pem ");
  Answers a = answers();
  EXPECT_EQ(a.ACMEServer, "https://acme.internal/dir");
  EXPECT_EQ(a.ACMECABundle, "/etc/ssl/our-ca.pem");
  // Blanks and letter case do not matter. "2" is not a known switch word and gives the default,
  // which is false for the retry.
  for (const auto& [value, want] : std::map<std::string, bool>{
           {" Yes ", true}, {"1", true}, {"on", true}, {"no", false}, {"2", false}, {"", false}}) {
    SCOPED_TRACE(value);
    set("QUELTO_SETUP_TLS_RETRY", value.c_str());
    EXPECT_EQ(answers().TLSRetry, want);
  }
}

TEST_F(AnswersFromEnvTest, RasterPreviewSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, true}, {"", true},   {"maybe", true}, {"off", false},
      {" YES ", true},      {"0", false}, {"No", false},
  };
  // An unknown word such as "maybe" gives the default, here true; "off", "0" and "No" are
  // understood and turn the preview off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value)
      set("QUELTO_SETUP_RASTER_PREVIEW", c.value->c_str());
    else
      unset("QUELTO_SETUP_RASTER_PREVIEW");
    EXPECT_EQ(answers().RasterPreview, c.want);
  }
}

TEST_F(AnswersFromEnvTest, TLSMapping) {
  struct Case {
    std::optional<std::string> tls;
    const char* container;
    std::string want;
  } cases[] = {
      {std::nullopt, nullptr, "letsencrypt"},
      {"", nullptr, "letsencrypt"},
      {" CERT ", nullptr, "existing"},
      {"certificate", nullptr, "existing"},
      {"Existing", nullptr, "existing"},
      {"external", nullptr, "external"},
      {"UNCHANGED", nullptr, "unchanged"},
      {"letsencrypt", nullptr, "letsencrypt"},
      {"self-signed", nullptr, "letsencrypt"},
      {"existing", "1", "external"},
      {"unchanged", "true", "external"},
      {"existing", "nope", "existing"},  // a malformed switch falls back to false
  };
  // An unknown mode such as "self-signed" becomes "letsencrypt". The container switch overrides
  // the mode: "existing" with "1" and "unchanged" with "true" both end as "external".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls.value_or("<unset>") + " container=" + (c.container ? c.container : "-"));
    if (c.tls)
      set("QUELTO_SETUP_TLS", c.tls->c_str());
    else
      unset("QUELTO_SETUP_TLS");
    if (c.container)
      set("QUELTO_SETUP_CONTAINER", c.container);
    else
      unset("QUELTO_SETUP_CONTAINER");
    Answers a = answers();
    EXPECT_EQ(a.TLS, c.want);
    EXPECT_EQ(a.Container, c.container && std::string(c.container) != "nope");
  }
}

TEST_F(AnswersFromEnvTest, DeploymentMapping) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {" OnSite ", "onsite"},
      {"dedicated", "dedicated"},
      {"DEDICATED", "dedicated"},
      {"cloud", ""},
      {"", ""},
  };
  // Lower-casing has to happen here, as ValidateAnswers compares the deployment exactly and would
  // refuse "ONSITE". A value outside the two known ones becomes empty, which validation accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("QUELTO_SETUP_DEPLOYMENT", c.value.c_str());
    EXPECT_EQ(answers().Deployment, c.want);
  }
}

TEST_F(AnswersFromEnvTest, OverwriteSwitches) {
  set("QUELTO_SETUP_OVERWRITE_SMTP", "on");
  set("QUELTO_SETUP_OVERWRITE_GOOGLE", "Y");
  Answers a = answers();
  EXPECT_TRUE(a.OverwriteSMTP);
  EXPECT_TRUE(a.OverwriteGoogle);
}

TEST_F(AnswersFromEnvTest, SMTPDetailsOnlyBehindTheSwitch) {
  set("QUELTO_SETUP_SMTP_HOST", "smtp.example.com");
  set("QUELTO_SETUP_SMTP_FROM", "q@example.com");
  set("QUELTO_SETUP_SMTP", "false");
  // Host and sender alone do not create a config; the switch decides, both when it says no and
  // when it is absent.
  EXPECT_EQ(answers().SMTP, nullptr);
  unset("QUELTO_SETUP_SMTP");
  EXPECT_EQ(answers().SMTP, nullptr);
}

TEST_F(AnswersFromEnvTest, SMTPDefaultsAreRejectedByValidation) {
  set("QUELTO_SETUP_SMTP", "1");
  Answers a = answers();
  ASSERT_NE(a.SMTP, nullptr);
  // These are the values used when just the switch is set. Host and From have no default, and that
  // is what validation trips over below.
  EXPECT_EQ(a.SMTP->Port, 587);
  EXPECT_EQ(a.SMTP->TLSMode, "starttls");
  EXPECT_EQ(a.SMTP->FromName, "Quelto");
  EXPECT_EQ(a.SMTP->Host, "");
  EXPECT_EQ(a.SMTP->From, "");

  a.Hostname = "q.example.com";
  State users;
  users.HasUsers = true;
  base::Status st = ValidateAnswers(a, users);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Administrator fields invalid: SMTP requires host and From address");
}

TEST_F(AnswersFromEnvTest, SMTPFields) {
  set("QUELTO_SETUP_SMTP", "yes");
  set("QUELTO_SETUP_SMTP_HOST", " smtp.example.com ");
  set("QUELTO_SETUP_SMTP_USERNAME", " mailer ");
  set("QUELTO_SETUP_SMTP_PASSWORD", " p@ss ");
  set("QUELTO_SETUP_SMTP_TLS", " TLS ");
  set("QUELTO_SETUP_SMTP_FROM", " q@example.com ");
  set("QUELTO_SETUP_SMTP_FROM_NAME", " Quelto Mail ");
  Answers a = answers();
  ASSERT_NE(a.SMTP, nullptr);
  EXPECT_EQ(a.SMTP->Host, "smtp.example.com");
  EXPECT_EQ(a.SMTP->Username, "mailer");
  EXPECT_EQ(a.SMTP->Password, " p@ss ");
  EXPECT_EQ(a.SMTP->TLSMode, "TLS");  // not lower-cased here
  EXPECT_EQ(a.SMTP->From, "q@example.com");
  EXPECT_EQ(a.SMTP->FromName, " Quelto Mail ");
}

TEST_F(AnswersFromEnvTest, SMTPPort) {
  set("QUELTO_SETUP_SMTP", "1");
  set("QUELTO_SETUP_SMTP_HOST", "smtp.example.com");
  set("QUELTO_SETUP_SMTP_FROM", "q@example.com");
  struct Case {
    std::string value;
    int64_t want;
    std::string wantErr;
  } cases[] = {
      {"", 587, ""},
      {" 465 ", 465, ""},
      {"+25", 25, ""},
      {"25abc", 587, ""},
      {"99999999999999999999", 587, ""},
      {"70000", 70000, "Administrator fields invalid: SMTP port is invalid"},
      {"-5", -5, "Administrator fields invalid: SMTP port is invalid"},
  };
  // Text that is not wholly a number, or does not fit in 64 bits, gives 587. A number that parses
  // is kept even when no port can have it, so 70000 and -5 reach validation and are refused there
  // instead of silently turning into the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("QUELTO_SETUP_SMTP_PORT", c.value.c_str());
    Answers a = answers();
    ASSERT_NE(a.SMTP, nullptr);
    EXPECT_EQ(a.SMTP->Port, c.want);
    a.Hostname = "q.example.com";
    State users;
    users.HasUsers = true;
    base::Status st = ValidateAnswers(a, users);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.wantErr);
  }
}

TEST_F(AnswersFromEnvTest, GoogleClient) {
  set("QUELTO_SETUP_GOOGLE_CLIENT_ID", "id");
  EXPECT_EQ(answers().Google, nullptr);

  set("QUELTO_SETUP_GOOGLE", "true");
  set("QUELTO_SETUP_GOOGLE_CLIENT_ID", " id.apps.googleusercontent.com ");
  set("QUELTO_SETUP_GOOGLE_CLIENT_SECRET", "  s3cret  ");
  Answers a = answers();
  ASSERT_NE(a.Google, nullptr);
  EXPECT_EQ(a.Google->ClientID, "id.apps.googleusercontent.com");
  // This secret is trimmed, unlike the SMTP password, which keeps its blanks.
  EXPECT_EQ(a.Google->ClientSecret, "s3cret");
}

}  // namespace
}  // namespace quelto::setup
