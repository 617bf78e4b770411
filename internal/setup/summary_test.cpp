/*
 * Renders hand-filled Result values into a string and checks the wording of the summary. Two tests
 * compare the complete text, one for a container and one for a dedicated machine, so an extra line
 * or a missing blank line fails them. The others look for single lines: escaped control
 * characters, the state labels and the certificate date. Fields a test does not set keep their
 * defaults, and several expected lines depend on that.
 */
#include "internal/setup/summary.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

std::string render(const Result& r) {
  std::ostringstream out;
  WriteSummary(&out, r);
  return out.str();
}

// This paragraph is the same for both kinds of run; the backup advice that follows it differs.
const char kImportant[] =
    "Important:\n"
    "This key is required to restore encrypted saved connections and OAuth credentials. It must be "
    "included in backups.\n";

// Nothing is marked as started, so both services read "not running" while Raster Preview is
// plainly "enabled": missing QGIS is mentioned only when Quelto runs. TLSState is "external",
// which gives the reverse proxy wording.
TEST(Summary, ContainerRun) {
  Result r;
  r.URL = "https://quelto.example.org";
  r.GDAL = "3.13.3";
  r.RasterPreview = true;
  r.TLSState = "external";
  r.Container = true;
  r.AdminUsername = "admin";
  EXPECT_EQ(render(r), std::string("Quelto Dedicated setup complete.\n"
                                   "\n"
                                   "URL: https://quelto.example.org\n"
                                   "Quelto: not running\n"
                                   "GDAL: 3.13.3\n"
                                   "QGIS Server: not running\n"
                                   "Raster Preview: enabled\n"
                                   "Apache: not configured (use an external reverse proxy)\n"
                                   "TLS: external reverse proxy\n"
                                   "SMTP: not configured\n"
                                   "Google Drive: not configured\n"
                                   "\n"
                                   "Administrator: admin\n"
                                   "\n") +
                           kImportant +
                           "Back up the persistent Quelto data directory (it includes quelto.env "
                           "and quelto.db).\n"
                           "Start or restart the application with: docker compose up -d\n"
                           "Change the bootstrap password after first login.\n");
}

// Here Quelto runs and QGIS does not, which yields "enabled (QGIS unavailable)". GDAL is left
// empty, so its line is absent, and the unset administrator name gives "existing (not modified)".
// The TLS actions come before the warnings.
TEST(Summary, DedicatedRunWithPendingTLSAndWarnings) {
  Result r;
  r.URL = "https://q.example.org";
  r.Started = true;
  r.RasterPreview = true;
  r.ApacheConfigured = true;
  r.TLSState = "pending";
  r.SMTPConfigured = true;
  r.RemainingActions = {"one", "two"};
  r.Warnings = {"QGIS unavailable: boom"};
  EXPECT_EQ(render(r), std::string("Quelto Dedicated setup complete.\n"
                                   "\n"
                                   "URL: https://q.example.org\n"
                                   "Quelto: running\n"
                                   "QGIS Server: not running\n"
                                   "Raster Preview: enabled (QGIS unavailable)\n"
                                   "Apache: configured\n"
                                   "TLS: pending (HTTP site ready for ACME)\n"
                                   "SMTP: configured\n"
                                   "Google Drive: not configured\n"
                                   "\n"
                                   "Administrator: existing (not modified)\n"
                                   "\n") +
                           kImportant +
                           "Back up /etc/quelto/quelto.env and /var/lib/quelto.\n"
                           "Change the bootstrap password after first login.\n"
                           "\n"
                           "TLS:\n"
                           "  one\n"
                           "  two\n"
                           "\n"
                           "Warnings:\n"
                           "  QGIS unavailable: boom\n");
}

// Names and messages can come from quelto.env, which the service user may
// write: their control characters never reach the terminal.
TEST(Summary, EscapesControlCharacters) {
  Result r;
  r.URL = "https://q.example.org";
  // The hex escape ends at the '[' because that is not a hex digit, so the string holds one escape
  // byte followed by "[2J".
  r.AdminUsername = "admin\x1b[2J";
  r.Warnings = {"QGIS: \x1b]0;title\x07"};
  const std::string text = render(r);
  // The raw bytes must be gone, and the checks below make sure they were turned into visible text
  // rather than dropped: the doubled backslash stands for a printed \x1b of four characters.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("Administrator: admin\\x1b[2J\n"), std::string::npos);
  EXPECT_NE(text.find("  QGIS: \\x1b]0;title\\x07\n"), std::string::npos);
}

// The last state is unknown to tlsLabel and comes back unchanged; the empty one reads "not
// configured".
TEST(Summary, Labels) {
  struct Case {
    std::string state, want;
  } cases[] = {{"active", "active"},
               {"pending", "pending (HTTP site ready for ACME)"},
               {"external", "external reverse proxy"},
               {"", "not configured"},
               {"weird", "weird"}};
  for (const auto& c : cases)
    EXPECT_EQ(tlsLabel(c.state), c.want);

  // One Result is used for all three checks, so the last two see RasterPreview switched off. The
  // final check also covers the untouched defaults, with the Apache and TLS lines directly after
  // one another.
  Result r;
  r.RasterPreview = true;
  r.Started = true;
  r.QGISStarted = true;
  EXPECT_NE(render(r).find("Raster Preview: enabled\n"), std::string::npos);
  r.RasterPreview = false;
  EXPECT_NE(render(r).find("Raster Preview: disabled\n"), std::string::npos);
  EXPECT_NE(render(r).find("Apache: not configured\nTLS: not configured\n"), std::string::npos);
}

// The TLS line starts with the state as before and adds when the served
// certificate expires; only an active HTTPS side has one.
TEST(Summary, TheTLSLineTellsWhenTheCertificateExpires) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Both times carry an hour that the summary leaves out. 23:59 still belongs to 2020-01-02, so
  // the date is cut off in UTC and not rounded to the next day.
  const auto later = sys_days{2099y / March / 18} + 14h;
  const auto earlier = sys_days{2020y / January / 2} + 23h + 59min;
  struct Case {
    const char* name;
    std::string state;
    std::optional<system_clock::time_point> expires;
    std::string want;
  } cases[] = {
      {"active with its expiry", "active", later, "TLS: active (certificate expires 2099-03-18)\n"},
      {"active, expired", "active", earlier, "TLS: active (certificate expired 2020-01-02)\n"},
      {"active, expiry unknown", "active", std::nullopt, "TLS: active\n"},
      {"pending has no certificate", "pending", later, "TLS: pending (HTTP site ready for ACME)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    r.ApacheConfigured = true;
    r.TLSState = c.state;
    r.TLSCertificateExpires = c.expires;
    // The expected text starts at the Apache line and runs to the newline after the TLS line.
    // Without a known expiry, "TLS: active" followed at once by the newline shows that no empty
    // parentheses are printed.
    EXPECT_NE(render(r).find("\nApache: configured\n" + c.want), std::string::npos) << render(r);
  }
}

}  // namespace
}  // namespace quelto::setup
