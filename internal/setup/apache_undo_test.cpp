/*
 * Checks the undo log, the report built from its failures and the shell quoting without touching
 * Apache: the undos are lambdas that record their name or count their calls. The repair commands
 * are only text here and are not run. The order of the steps and the work of the destructor are
 * seen through those records, while the report is compared as one whole string.
 */
#include "internal/setup/apache_undo.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/errors.h"

namespace quelto::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UndoLog, RollsBackNewestFirstThenTheFinalStepAndReportsEveryFailure) {
  std::vector<std::string> ran;
  // Builds an undo that records its name and then succeeds or fails. name and ok are copied
  // because the returned lambda outlives this call; ran is shared by the steps.
  auto step = [&](std::string name, bool ok) {
    return [&ran, name, ok](const sys::Context& ctx) -> base::Status {
      // Its own context: whatever ended the run's does not end the rollback.
      if (ctx.done()) return base::fail(base::Err("context done"));
      ran.push_back(name);
      if (!ok) return base::fail(base::Err(name + " failed"));
      return {};
    };
  };
  UndoLog log;
  // Registered before the others, yet expected last in ran: the place of this call among the add
  // calls does not matter.
  log.setFinal("reload", "systemctl reload apache2", step("final", true));
  log.add("restore /s/a.conf", "cp /s/a.conf.bak /s/a.conf", step("a", true));
  log.add("disable /e/b.conf", "a2dissite b", step("b", false));
  log.add("enable /e/c.conf", "a2ensite c", step("c", true));
  ASSERT_FALSE(log.empty());

  std::vector<UndoFailure> failures = log.rollback();
  // b fails between c and a, yet a and the final step still run.
  EXPECT_THAT(ran, ElementsAre("c", "b", "a", "final"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].what, "disable /e/b.conf");
  EXPECT_EQ(failures[0].repair, "a2dissite b");
  EXPECT_FALSE(failures[0].final);
  EXPECT_TRUE(log.empty());
  ran.clear();
  // The first rollback emptied the log, so a second one has nothing to run or report.
  EXPECT_THAT(log.rollback(), IsEmpty());
  EXPECT_THAT(ran, IsEmpty());
}

TEST(UndoLog, CommitKeepsTheChangesAndAnAbandonedLogRollsBack) {
  int undone = 0;
  auto count = [&undone](const sys::Context&) -> base::Status {
    ++undone;
    return {};
  };
  {
    UndoLog log;
    log.add("a", "x", count);
    log.setFinal("f", "y", count);
    log.commit();
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(undone, 0);
  {
    UndoLog log;
    log.add("a", "x", count);
    log.setFinal("f", "y", count);
  }
  // Without a commit, leaving the scope runs the added step and the final one, which makes two.
  EXPECT_EQ(undone, 2);
}

TEST(UndoLog, TheReportKeepsTheLabelAndNamesEachRepair) {
  const base::Err err =
      Fail(kApacheReloadFailed, base::Err("systemctl reload apache2: exit status 1 (Job failed)"));
  // The second entry carries a label of its own and an escape byte; in the report the label is
  // gone and the byte shows as the text \x1b.
  std::vector<UndoFailure> failures = {
      {"restore /etc/apache2/sites-available/quelto.conf",
       base::Err("rename /etc/apache2/sites-available/quelto.conf: Read-only file system"),
       "cp /etc/apache2/sites-available/quelto.conf.quelto-setup.bak "
       "/etc/apache2/sites-available/quelto.conf"},
      {"reload Apache with the restored sites",
       Fail(kApacheReloadFailed, base::Err("systemctl start apache2: exit status 1 (\x1b[31m)")),
       "apache2ctl configtest && systemctl reload-or-restart apache2", true},
  };
  const base::Err got = withRollbackReport(err, failures);
  EXPECT_EQ(got.component(), std::string(kApacheReloadFailed));
  EXPECT_EQ(got.message(),
            "Apache reload failed: systemctl reload apache2: exit status 1 (Job failed)\n"
            "Rollback incomplete; repair by hand:\n"
            "- restore /etc/apache2/sites-available/quelto.conf: rename "
            "/etc/apache2/sites-available/quelto.conf: Read-only file system; run: cp "
            "/etc/apache2/sites-available/quelto.conf.quelto-setup.bak "
            "/etc/apache2/sites-available/quelto.conf\n"
            "- reload Apache with the restored sites: systemctl start apache2: exit status 1 "
            "(\\x1b[31m); run: apache2ctl configtest && systemctl reload-or-restart apache2");
  EXPECT_EQ(withRollbackReport(err, {}).message(), err.message());

  // A cancellation stays one.
  const base::Err canceled = Fail(kApacheConfigurationInvalid, base::Err::canceled());
  // The label expected here is the one for a cancellation, not the kApacheConfigurationInvalid
  // given to Fail above.
  const base::Err reported = withRollbackReport(canceled, failures);
  EXPECT_EQ(reported.component(), std::string(kSetupCanceled));
  EXPECT_TRUE(reported.isCanceled());
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  EXPECT_EQ(shellWord("/etc/apache2/sites-enabled/quelto.conf"),
            "/etc/apache2/sites-enabled/quelto.conf");
  EXPECT_EQ(shellWord("../sites-available/a b.conf"), "'../sites-available/a b.conf'");
  EXPECT_EQ(shellWord("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(shellWord(""), "''");
}

}  // namespace
}  // namespace quelto::setup
