/*
 * Checks how failures are labelled, how cancellation takes over a label, and how redaction treats
 * a whole chain. Most tests build small chains with Fail, errorf and the Err factories and compare
 * the message and the chain queries. The redaction test also runs its results through asError and
 * Fail, since callers may label an error after its secrets are gone.
 */
#include "internal/setup/errors.h"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/errorf.h"
#include "internal/setup/records.h"

namespace quelto::setup {
namespace {

using base::Err;

TEST(Error, MessageIsComponentColonTrimmedCause) {
  // The blanks around the cause go when the message is built, so callers can pass raw command
  // output.
  EXPECT_EQ(Fail("Docker unavailable", Err("   daemon not reachable\n")).message(),
            "Docker unavailable: daemon not reachable");
  EXPECT_EQ(Fail("Docker unavailable", std::nullopt).message(), "Docker unavailable");
  EXPECT_EQ((Error{"Runtime pins", std::nullopt}).message(), "Runtime pins");
}

TEST(Fail, KeepsTheFirstLabel) {
  Err pull = Fail("GDAL image pull failed", Err("exit status 1"));
  // The second call finds the label beneath "stage: " and returns its argument whole, so "Docker
  // unavailable" appears nowhere in the message.
  Err again = Fail("Docker unavailable", base::errorf("stage: {}", pull));
  EXPECT_EQ(again.component(), "GDAL image pull failed");
  EXPECT_EQ(again.message(), "stage: GDAL image pull failed: exit status 1");
  auto found = asError(again);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Component, "GDAL image pull failed");
}

TEST(Fail, EveryCancellationBecomesSetupCanceled) {
  struct Case {
    const char* name;
    Err cause;
    const char* want;
  } cases[] = {
      {"bare", Err::canceled(), "Setup canceled: context canceled"},
      {"wrapped", Err("signal: killed", Err::canceled()), "Setup canceled: signal: killed"},
      {"labelled by an earlier stage", Fail("QGIS unavailable", Err::canceled()),
       "Setup canceled: context canceled"},
      {"inner label over a cancellation",
       Err::labelled("QGIS unavailable", base::errorf("pull: {}", Err::canceled())),
       "Setup canceled: pull: context canceled"},
  };
  // Each row gets a component that must lose to "Setup canceled", whether the cancellation is
  // bare, wrapped or below another label. The text between label and cancellation survives, as
  // "pull: " does in the last row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = Fail("Docker unavailable", c.cause);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.component(), "Setup canceled");
    EXPECT_TRUE(e.isCanceled());
  }
  // A cancellation that already has the right label passes through unchanged, and the new
  // component is ignored.
  Err already = Fail("Setup canceled", Err::canceled());
  EXPECT_EQ(Fail("Apache reload failed", already).message(), already.message());
}

TEST(Fail, DeadlineIsNotACancellation) {
  // A deadline keeps the caller's component, so a start that timed out is not reported as a run
  // that was canceled.
  Err e = Fail("Quelto failed to start", Err::deadlineExceeded());
  EXPECT_EQ(e.message(), "Quelto failed to start: context deadline exceeded");
}

TEST(ErrIfCanceled, ReportsTheContextOnceDone) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  // A true status means no error: the live context and the background one both let the run go on.
  EXPECT_TRUE(errIfCanceled(ctx));
  EXPECT_TRUE(errIfCanceled(sys::Context::background()));
  EXPECT_FALSE(IsCanceled(Err("exit status 1"), ctx));
  cancel();
  auto st = errIfCanceled(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Setup canceled: context canceled");
  // The same plain error that did not count above counts now, because only the context has
  // changed.
  EXPECT_TRUE(IsCanceled(Err("exit status 1"), ctx));
  // The other half of the test: here the error alone decides, as the background context is not
  // done.
  EXPECT_TRUE(IsCanceled(Err::canceled(), sys::Context::background()));
}

TEST(Truncate, CutsTrimmedTextByBytes) {
  EXPECT_EQ(truncate(std::string(1000, 'x'), 400), std::string(400, 'x') + "\u2026");
  // Trimming comes before measuring, so ten digits fit a limit of ten and get no ellipsis.
  EXPECT_EQ(truncate("   0123456789 \n", 10), "0123456789");
  EXPECT_EQ(truncate("", 200), "");
}

TEST(Redact, ReplacesEverySecretOccurrence) {
  // The secret is trimmed before the search, so the blanks around it in the list do not prevent a
  // match, and the empty entry is skipped.
  EXPECT_EQ(Redact("pw=hunter22 again hunter22", {"  hunter22 ", ""}),
            "pw=[redacted] again [redacted]");
  // Matching ignores word boundaries: a secret inside a longer word is replaced too.
  EXPECT_EQ(Redact("xxhunter22yy", {"hunter22"}), "xx[redacted]yy");
  EXPECT_EQ(Redact("nothing here", {"   "}), "nothing here");
}

TEST(SecretsFromEnv, InKeyOrderWithoutBlanks) {
  config::EnvMap env{{"QUELTO_SMTP_PASSWORD", " smtp "},
                     {"QUELTO_SECRET_KEY", "k"},
                     {"QUELTO_GOOGLE_CLIENT_SECRET", "  "},
                     {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "boot"},
                     {"OTHER", "x"}};
  // The order is that of the function's own key list, not of the map: secret key, administrator
  // password, then SMTP password. The blank Google secret and the unrelated key drop out.
  EXPECT_EQ(secretsFromEnv(env), (std::vector<std::string>{"k", "boot", "smtp"}));
}

TEST(RedactErr, HidesAnswerSecretsAndKeepsLabelKindAndChain) {
  Answers a;
  a.AdminPassword = "correct horse";
  auto smtp = std::make_shared<SMTPConfig>();
  smtp->Password = "mailpass";
  a.SMTP = smtp;
  auto google = std::make_shared<GoogleConfig>();
  google->ClientSecret = "gsecret";
  a.Google = google;
  // The same values in the same order as answerSecrets gives for these answers, so that Redact on
  // the flat message yields the expected text.
  const std::vector<std::string> secrets = {"correct horse", "mailpass", "gsecret"};

  struct Case {
    std::string name;
    Err err;
  };
  // Secret and errno sit in one node, so rewriting its message has to rebuild the node with EACCES
  // still on it.
  const Err leaf = Err::withErrno("open /x/correct horse: Permission denied", EACCES);
  const Case cases[] = {
      {"label over a plain cause",
       Fail("Administrator fields invalid", Err("bad correct horse, mailpass and gsecret"))},
      {"label over a chain down to an errno",
       Fail("Required directories", base::errorf("write /etc/quelto/quelto.env: {}", leaf))},
      {"a cancellation under a command's output",
       Fail("QGIS unavailable",
            base::errorf("docker said mailpass: {}", Err("signal: killed", Err::canceled())))},
      {"a deadline with the secret in the outer text",
       Fail("Quelto failed to start", base::errorf("user gsecret: {}", Err::deadlineExceeded()))},
      {"an unlabelled chain", base::errorf("outer gsecret: {}", Err("inner gsecret"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Err red = redactErr(c.err, a);
    // Redacting node by node must give the same top message as redacting the finished text in one
    // go.
    EXPECT_EQ(red.message(), Redact(c.err.message(), secrets));
    EXPECT_EQ(red.component(), c.err.component());
    EXPECT_EQ(red.isCanceled(), c.err.isCanceled());
    EXPECT_EQ(red.isDeadlineExceeded(), c.err.isDeadlineExceeded());
    EXPECT_EQ(red.findErrno(), c.err.findErrno());
    EXPECT_EQ(bool(asError(red)), bool(asError(c.err)));
    // Every message down the chain, where a caller may look, is clean.
    int depth = 0, originalDepth = 0;
    // The top message alone would not show a secret left in an inner cause, so each node is
    // searched.
    for (std::optional<Err> n = red; n; n = n->cause()) {
      ++depth;
      for (const std::string& secret : secrets)
        EXPECT_EQ(n->message().find(secret), std::string::npos) << n->message();
    }
    for (std::optional<Err> n = c.err; n; n = n->cause())
      ++originalDepth;
    // Equal depth shows that rebuilding neither dropped a node nor added one.
    EXPECT_EQ(depth, originalDepth);
  }
  // A cancellation that only now becomes "Setup canceled" still does after
  // the redaction.
  const Err canceled = redactErr(cases[2].err, a);
  // This relies on the third row being the cancellation. Its label is still "QGIS unavailable"
  // after redaction, and Fail can replace it only because the canceled node kept its kind.
  EXPECT_EQ(Fail("Docker unavailable", canceled).component(), "Setup canceled");

  Err clean = Fail("Runtime pins", Err("GDAL_IMAGE is missing"));
  // No secret occurs in this message, so the label must still be found on what comes back.
  Err same = redactErr(clean, a);
  EXPECT_EQ(same.component(), "Runtime pins");
  EXPECT_TRUE(asError(same));
}

TEST(Progress, WritesOneLineAndToleratesNoWriter) {
  std::ostringstream out;
  progress(&out, "Checking Docker...");
  progress(nullptr, "ignored");
  EXPECT_EQ(out.str(), "Checking Docker...\n");
}

}  // namespace
}  // namespace quelto::setup
