/*
 * Checks when mail and Google settings count as configured and how detection findings are sorted
 * into existing, complete and incomplete installations. The tables build plain records in memory
 * and call their predicates directly, so no host, file or network is involved. Each classification
 * case starts from a fresh record, which keeps an earlier finding from influencing a later one.
 */
#include "internal/setup/records.h"

#include <string>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

TEST(SMTPConfig, ConfiguredNeedsHostAndSender) {
  struct Case {
    const char* name;
    SMTPConfig smtp;
    bool want;
  } cases[] = {
      {"host and sender, no login",
       {"smtp.example.com", 587, "", "", "", "q@example.com", ""},
       true},
      {"host of blanks", {" \t ", 587, "u", "p", "tls", "q@example.com", "Q"}, false},
      {"sender of blanks", {"smtp.example.com", 587, "u", "p", "tls", "  ", "Q"}, false},
      {"sender of a no-break space", {"smtp.example.com", 587, "", "", "", "\u00a0", ""}, false},
      // Nothing but host and sender is looked at.
      {"bad port and mode", {"smtp.example.com", 0, "", "", "bogus", "q@example.com", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.smtp.Configured(), c.want);
  }
}

TEST(GoogleConfig, ConfiguredNeedsBothHalves) {
  // The inner parentheses keep the preprocessor from splitting the braced initializer at its comma
  // into two macro arguments.
  EXPECT_TRUE((GoogleConfig{"id", "secret"}).Configured());
  EXPECT_FALSE((GoogleConfig{"id", " \n "}).Configured());
  EXPECT_FALSE((GoogleConfig{"  ", "secret"}).Configured());
  EXPECT_FALSE((GoogleConfig{}).Configured());
}

// One finding at a time: only the files and the container left behind make an
// installation; units, links, users, certificates and settings alone do not.
TEST(State, Classifications) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop set a different flag for each row.
    bool State::*field;
    bool existing;
  } cases[] = {
      {"EnvFound", &State::EnvFound, true},
      {"DBFound", &State::DBFound, true},
      {"HasUsers", &State::HasUsers, false},
      {"SecretValid", &State::SecretValid, true},
      {"HTTPSiteFound", &State::HTTPSiteFound, true},
      {"SSLSiteFound", &State::SSLSiteFound, true},
      {"SiteEnabled", &State::SiteEnabled, false},
      {"ServiceUnitFound", &State::ServiceUnitFound, false},
      {"QGISUnitFound", &State::QGISUnitFound, false},
      {"QGISContainerFound", &State::QGISContainerFound, true},
      {"RasterProcessing", &State::RasterProcessing, false},
      {"SMTPConfigured", &State::SMTPConfigured, false},
      {"SMTPIncomplete", &State::SMTPIncomplete, false},
      {"GoogleConfigured", &State::GoogleConfigured, false},
      {"GoogleIncomplete", &State::GoogleIncomplete, false},
      {"CertificateFound", &State::CertificateFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.*c.field = true;
    EXPECT_EQ(s.Existing(), c.existing);
    // Complete() needs both EnvFound and HTTPSiteFound, so no single finding can satisfy it.
    // Incomplete() must therefore equal Existing() in this loop.
    EXPECT_FALSE(s.Complete());
    EXPECT_EQ(s.Incomplete(), c.existing);
  }

  State fresh;
  fresh.Hostname = "q.example.com";  // texts alone do not count either
  fresh.StoredPublicURL = "https://q.example.com";
  fresh.Env = {{"QUELTO_LOG_LEVEL", "info"}};
  EXPECT_FALSE(fresh.Existing());
  EXPECT_FALSE(fresh.Complete());
  EXPECT_FALSE(fresh.Incomplete());

  // These two flags are the smallest complete installation; no database or secret is required.
  State complete;
  complete.EnvFound = true;
  complete.HTTPSiteFound = true;
  EXPECT_TRUE(complete.Existing());
  EXPECT_TRUE(complete.Complete());
  EXPECT_FALSE(complete.Incomplete());
}

}  // namespace
}  // namespace quelto::setup
