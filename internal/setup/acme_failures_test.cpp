/*
 * Checks that a failed Certbot run is summed up by its one useful line, and that forced retries
 * cannot make the failure record grow. The first test feeds outputs straight to certbotCause. The
 * second sends failures through recordACMEFailure into a file in a temporary directory, reads them
 * back with readACMEFailures and asks acmeHold for its decision, so the file is the only state the
 * three calls share.
 */
#include "internal/setup/acme_failures.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/err.h"
#include "internal/setup/testing/sandbox.h"

namespace quelto::setup {
namespace {

// The line that says what went wrong, not Certbot's boilerplate around it.
TEST(CertbotCause, PicksTheLineThatSaysWhatWentWrong) {
  const base::Err exit1("exit status 1");
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"an unexpected error",
       "Saving debug log to /var/log/letsencrypt/letsencrypt.log\nAn unexpected error occurred:\n"
       "Error creating new order :: too many failed authorizations recently\nAsk for help or "
       "search for solutions at https://community.letsencrypt.org.\n",
       "exit status 1: Error creating new order :: too many failed authorizations recently"},
      {"a failed challenge",
       "Saving debug log to /var/log/letsencrypt/letsencrypt.log\nRequesting a certificate for "
       "q.example.org\n\nCertbot failed to authenticate some domains (authenticator: apache). The "
       "Certificate Authority reported these problems:\n  Domain: q.example.org\n  Type:   "
       "unauthorized\n  Detail: 192.0.2.1: Invalid response from http://q.example.org/: 404\n\n"
       "Hint: The Certificate Authority failed to verify ...\n",
       "exit status 1: Detail: 192.0.2.1: Invalid response from http://q.example.org/: 404"},
      {"nothing recognisable: the last line", "Saving debug log to x\nsomething odd\n",
       "exit status 1: something odd"},
      {"no output", "", "exit status 1"},
      {"control characters are escaped", "An unexpected error occurred:\nbad\x1b[31m red\n",
       "exit status 1: bad\\x1b[31m red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certbotCause(c.output, exit1), c.want);
  }
  // The bound covers the whole summary, with the error's own text in front: a line of 500 bytes
  // has to come back cut.
  const std::string longLine(500, 'x');
  EXPECT_LE(certbotCause("An unexpected error occurred:\n" + longLine, exit1).size(), 200u + 3u);
}

// However often a retry is forced, the record keeps a bounded number of
// lines per host name, the newest, and those of other names.
TEST(ACMEFailures, TheRecordStaysSmall) {
  testing::TempDir dir("quelto-acme-failures");
  const std::string path = dir.file("state/acme-failures");
  // Whole seconds, because retryAfter is compared exactly below with a time that has been through
  // the file.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  // At 59 minutes this failure is still inside the one-hour window, so age is no reason to drop
  // it.
  ASSERT_TRUE(recordACMEFailure(path, {now - std::chrono::minutes(59), "b.example.org", "b"}, now));
  for (int i = 0; i < 40; ++i) {
    // i = 0 is 40 seconds old and i = 39 one second old, so each append is newer than the last.
    const auto t = now - std::chrono::seconds(40 - i);
    ASSERT_TRUE(recordACMEFailure(path, {t, "a.example.org", std::to_string(i)}, now));
  }
  auto got = readACMEFailures(path);
  ASSERT_TRUE(got) << got.error().message();
  // One line of b and 16 of a. Of the causes 0 to 39 the newest 16 are 24 to 39.
  ASSERT_EQ(got->size(), 17u);
  EXPECT_EQ(got->front().host, "b.example.org");
  EXPECT_EQ((*got)[1].cause, "24");
  EXPECT_EQ(got->back().cause, "39");
  auto hold = acmeHold(path, "a.example.org", now);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->failures, 16u);
  ASSERT_TRUE(hold->retryAfter);
  // With a limit of 3, the hold ends when the third newest failure (i = 37, three seconds old)
  // leaves the window.
  EXPECT_EQ(*hold->retryAfter, now - std::chrono::seconds(3) + std::chrono::hours(1));
  EXPECT_FALSE(acmeHold(path, "b.example.org", now));
}

}  // namespace
}  // namespace quelto::setup
