/*
 * Runs the dialogue twice over: Collect against a scripted prompter, and IOPrompter against pipes
 * and pseudo-terminals. The scripted tests build a State and preset Answers, let Collect ask, and
 * compare the full list of prompts and the rendered answers, so an extra, absent or reordered
 * question fails a case. The pipe tests cover buffering, defaults and end of input. The terminal
 * tests need a second actor, a thread, a typing stream or a forked child, because they check what
 * happens to echo while Secret waits for input.
 */
#include "internal/setup/collect.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/pty_pair.h"
#include "internal/setup/testing/sandbox.h"

#include "internal/base/text.h"

namespace quelto::setup {
namespace {

using ::testing::ElementsAreArray;

// A Prompter that answers by label and writes down every call. A label
// without a reply gets the default (Line, Confirm) or the empty text
// (Secret), which is what an operator pressing Enter gets.
class ScriptedPrompter : public Prompter {
 public:
  // Keyed by the bare label, without the default that the transcript adds in brackets. A mistyped
  // label here silently means "press Enter".
  std::map<std::string, std::string> replies;
  // Looked up before replies, so a label present in both fails.
  std::map<std::string, base::Err> failures;
  // Holds questions and printed texts in one list, which is what lets a test check their order
  // against each other.
  std::vector<std::string> transcript;

  // The call is recorded before the failure is looked up, so a failing question is still the last
  // transcript entry. Only the exact reply "y" means yes; other replies mean no, whereas
  // IOPrompter would fall back to the default.
  base::Expected<bool> Confirm(const std::string& label, bool def) override {
    transcript.push_back(fmt::format("Confirm {} [{}]", label, def ? "Y/n" : "y/N"));
    if (auto f = failures.find(label); f != failures.end()) return base::fail(f->second);
    auto it = replies.find(label);
    if (it == replies.end()) return def;
    return it->second == "y";
  }
  // Replies come back untrimmed, unlike those of IOPrompter::Line. Cases such as " client-id " or
  // " OnSite " therefore test the trimming done by the dialogue itself.
  base::Expected<std::string> Line(const std::string& label, const std::string& def) override {
    transcript.push_back(fmt::format("Line {} [{}]", label, def));
    if (auto f = failures.find(label); f != failures.end()) return base::fail(f->second);
    auto it = replies.find(label);
    if (it == replies.end() || it->second.empty()) return def;
    return it->second;
  }
  // Without a reply the result is an empty text and not an error, so two unanswered password
  // questions match each other and it is up to validation to refuse them.
  base::Expected<std::string> Secret(const std::string& label) override {
    transcript.push_back("Secret " + label);
    if (auto f = failures.find(label); f != failures.end()) return base::fail(f->second);
    auto it = replies.find(label);
    return it == replies.end() ? std::string() : it->second;
  }
  void print(std::string_view text) override {
    // Quoting turns a line feed into \n and a quotation mark into \", so the expected strings in
    // this file carry doubled escapes.
    transcript.push_back("Printf " + base::quote(text));
  }
};

// Every field of the answers in one line, so a case states all of them.
std::string render(const Answers& a) {
  // Values are written raw between slashes, which makes stray blanks visible: a stored password
  // with blanks at both ends shows as "carol/ stored password /Carol C", and an administrator not
  // asked for as "admin=//".
  std::string s = fmt::format(
      "host={} admin={}/{}/{} raster={} tls={} email={} cert={} key={} container={} "
      "deployment={}",
      a.Hostname, a.AdminUsername, a.AdminPassword, a.AdminName, a.RasterPreview, a.TLS, a.TLSEmail,
      a.TLSCert, a.TLSKey, a.Container, a.Deployment);
  // A null pointer prints as "none", which keeps "not configured" apart from a configuration with
  // empty fields.
  if (a.SMTP) {
    s += fmt::format(" smtp={}:{}/{}/{}/{}/{}/{}", a.SMTP->Host, a.SMTP->Port, a.SMTP->Username,
                     a.SMTP->Password, a.SMTP->TLSMode, a.SMTP->From, a.SMTP->FromName);
  } else {
    s += " smtp=none";
  }
  s += fmt::format(" overwriteSMTP={}", a.OverwriteSMTP);
  if (a.Google) {
    s += fmt::format(" google={}/{}", a.Google->ClientID, a.Google->ClientSecret);
  } else {
    s += " google=none";
  }
  s += fmt::format(" overwriteGoogle={}", a.OverwriteGoogle);
  return s;
}

// The next constant and kPublicURL below contain this host name spelled out, so all three have to
// change together.
const std::string kHost = "q.example.org";
const std::string kCallback = "https://q.example.org/auth/google-drive/callback";
// Long enough for the minimum of 10 characters, and with blanks inside, so cutting it at a blank
// would show.
const std::string kPassword = "correct horse battery";

// Typical detected states.
State freshHost() {
  // With nothing detected there is no stored host name to offer, and the raster question defaults
  // to yes because EnvFound is false.
  return {};
}
// Users exist, so the administrator step ends with a notice. RasterProcessing is false to make the
// stored setting visible as a "y/N" default. The certificate flags stay unset, so the TLS
// questions are asked unless a case sets them.
State completeInstall() {
  State s;
  s.EnvFound = true;
  s.HTTPSiteFound = true;
  s.DBFound = true;
  s.HasUsers = true;
  s.SecretValid = true;
  s.Hostname = kHost;
  s.RasterProcessing = false;
  return s;
}
// Leaves the site, database and user flags unset, and the cases using it expect State to count as
// incomplete. env carries whatever bootstrap values the interrupted run is meant to have stored.
State interruptedRun(config::EnvMap env) {
  State s;
  s.EnvFound = true;
  s.Env = std::move(env);
  s.Hostname = kHost;
  s.RasterProcessing = true;
  return s;
}

// Entries in more replace the standard ones of the same label. Passing only {"Administrator
// password:", "short"} thus leaves the confirmation at kPassword and makes the two differ.
std::map<std::string, std::string> adminReplies(std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> r{{"Administrator username:", "alice"},
                                       {"Administrator password:", kPassword},
                                       {"Confirm password:", kPassword}};
  for (auto& [label, reply] : more)
    r[label] = reply;
  return r;
}

// The empty brackets hold for cases without a preset user name; a preset "bob" changes the first
// line to [bob], so that case spells its lines out.
const std::vector<std::string> kAdminQuestions{
    "Line Administrator username: []",
    "Secret Administrator password:", "Secret Confirm password:"};
// This is the form base::quote gives the printed line, with the line feed as a visible \n.
const std::string kPublicURL = "Printf \"QUELTO_PUBLIC_URL=https://q.example.org\\n\"";
// Despite its name this is the question about the source, with 1 as the default, so it also
// appears in cases that go on to choose an existing certificate.
const std::string kLetsEncrypt =
    "Line TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate): [1]";
const std::string kEmail = "Line Let's Encrypt contact email (optional): []";

// Joins the shared question lists with the lines of one case, keeping their order.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A case states its whole transcript and the whole rendered result, so a new question or a new
// field in render means updating the table.
struct CollectCase {
  const char* name;
  State state;
  Answers preset;
  std::map<std::string, std::string> replies;
  std::vector<std::string> wantTranscript;
  std::string wantAnswers;
};

// The table varies one thing at a time: what was detected, what the caller preset, and what the
// operator typed. Labels without a reply take the default, so replies lists only the answers that
// matter to the case.
TEST(Collect, AsksWhatTheDetectedStateLeavesOpen) {
  State smtpAndGoogle = completeInstall();
  smtpAndGoogle.SMTPConfigured = true;
  smtpAndGoogle.GoogleConfigured = true;
  // HasUsers ends the administrator step early, but the state still counts as interrupted. SMTP
  // and Google are therefore kept with a notice, where the finished installation above is asked
  // about overwriting.
  State preservedInterrupted = interruptedRun({});
  preservedInterrupted.HasUsers = true;
  preservedInterrupted.SMTPConfigured = true;
  preservedInterrupted.GoogleConfigured = true;
  // Here the questions default to yes, so the case replies "n" to both. It then expects
  // overwriteSMTP=true together with smtp=none: declining must not bring the half-filled settings
  // back.
  State incompleteSettings = completeInstall();
  incompleteSettings.SMTPIncomplete = true;
  incompleteSettings.GoogleIncomplete = true;
  // Both flags are needed; with just one of them collectTLS goes straight to the question about
  // the source.
  State tlsInPlace = completeInstall();
  tlsInPlace.CertificateFound = true;
  tlsInPlace.SSLSiteFound = true;
  Answers container;
  container.Container = true;
  container.TLS = "external";
  Answers onsiteContainer = container;
  onsiteContainer.Deployment = "onsite";
  // A user name without a password does not settle the administrator. On a finished installation
  // it brings no question, while on an interrupted run it is the default and keeps the stored
  // bootstrap account from being taken over.
  Answers presetAdmin;
  presetAdmin.AdminUsername = "bob";
  Answers givenSMTPAndGoogle;
  // Collect takes these settings as they are, without asking or validating, and leaves both
  // overwrite flags false. For Google it still prints the callback URI.
  givenSMTPAndGoogle.SMTP = std::make_shared<const SMTPConfig>(
      SMTPConfig{"smtp.example.org", 25, "", "", "none", "q@example.org", "Q"});
  givenSMTPAndGoogle.Google = std::make_shared<const GoogleConfig>(GoogleConfig{"id", "sec"});
  Answers presetTLS;
  presetTLS.TLSCert = "/srv/chain.pem";
  presetTLS.TLSKey = "/srv/key.pem";
  presetTLS.TLSEmail = "old@example.org";

  const CollectCase cases[] = {
      {"fresh host: every question, defaults taken",
       freshHost(),
       {},
       adminReplies({{"Quelto hostname:", kHost},
                     {"Let's Encrypt contact email (optional):", "ops@example.org"}}),
       concat({{"Line Quelto hostname: []", kPublicURL},
               kAdminQuestions,
               {"Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
                "Confirm Configure SMTP now? [y/N]",
                "Confirm Configure Google Drive OAuth now? [y/N]"}}),
       "host=q.example.org admin=alice/correct horse battery/Administrator raster=true "
       "tls=letsencrypt email=ops@example.org cert= key= container=false deployment= smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"an https URL as host name is stored as the bare name",
       freshHost(),
       {},
       adminReplies(
           {{"Quelto hostname:", "https://Q.Example.ORG/"}, {"Enable Raster Preview?", "n"}}),
       concat({{"Line Quelto hostname: []", kPublicURL},
               kAdminQuestions,
               {"Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
                "Confirm Configure SMTP now? [y/N]",
                "Confirm Configure Google Drive OAuth now? [y/N]"}}),
       "host=q.example.org admin=alice/correct horse battery/Administrator raster=false "
       "tls=letsencrypt email= cert= key= container=false deployment= smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"users present: no administrator question, stored host and raster setting as defaults",
       completeInstall(),
       {},
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
      {"users present: a preset user name brings no administrator question either",
       completeInstall(),
       presetAdmin,
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=bob// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
      {"interrupted run with the bootstrap administrator stored: taken over",
       interruptedRun({{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", " carol "},
                       {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", " stored password "},
                       {"QUELTO_BOOTSTRAP_ADMIN_NAME", " Carol C "}}),
       {},
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator carol was already collected; it will be created when Quelto "
        "starts.\\n\"",
        "Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=carol/ stored password /Carol C raster=true tls=letsencrypt "
       "email= cert= key= container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
      {"interrupted run with only the bootstrap user name: the questions are asked",
       interruptedRun({{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "carol"}}),
       {},
       adminReplies(),
       concat({{"Line Quelto hostname: [q.example.org]", kPublicURL},
               kAdminQuestions,
               {"Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
                "Confirm Configure SMTP now? [y/N]",
                "Confirm Configure Google Drive OAuth now? [y/N]"}}),
       "host=q.example.org admin=alice/correct horse battery/Administrator raster=true "
       "tls=letsencrypt email= cert= key= container=false deployment= smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"a preset user name wins over the stored bootstrap one and is the default",
       interruptedRun({{"QUELTO_BOOTSTRAP_ADMIN_USERNAME", "carol"},
                       {"QUELTO_BOOTSTRAP_ADMIN_PASSWORD", "stored password"}}),
       presetAdmin,
       {{"Administrator password:", kPassword}, {"Confirm password:", kPassword}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL, "Line Administrator username: [bob]",
        "Secret Administrator password:", "Secret Confirm password:",
        "Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=bob/correct horse battery/Administrator raster=true "
       "tls=letsencrypt email= cert= key= container=false deployment= smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"SMTP and Google configured: offered for overwrite, declined",
       smtpAndGoogle,
       {},
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Confirm SMTP is already configured. Overwrite? [y/N]",
        "Confirm Google Drive is already configured. Overwrite? [y/N]",
        "Printf \"Google Drive callback URI: " + kCallback + "\\n\""},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
      {"SMTP and Google configured on an interrupted run: preserved without a question",
       preservedInterrupted,
       {},
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [Y/n]", kLetsEncrypt, kEmail,
        "Printf \"SMTP is already present in quelto.env and will be preserved.\\n\"",
        "Printf \"Google Drive is already present in quelto.env and will be preserved.\\n\"",
        "Printf \"Google Drive callback URI: " + kCallback + "\\n\""},
       "host=q.example.org admin=// raster=true tls=letsencrypt email= cert= key= container=false "
       "deployment= smtp=none overwriteSMTP=false google=none overwriteGoogle=false"},
      {"incomplete SMTP and Google settings: declined, still overwritten",
       incompleteSettings,
       {},
       {{"Configure SMTP now?", "n"}, {"Configure Google Drive OAuth now?", "n"}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Printf \"SMTP configuration is incomplete and will not be preserved as-is.\\n\"",
        "Confirm Configure SMTP now? [Y/n]",
        "Printf \"Google Drive configuration is incomplete and will not be preserved as-is.\\n\"",
        "Confirm Configure Google Drive OAuth now? [Y/n]"},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=true google=none "
       "overwriteGoogle=true"},
      {"SMTP and Google configured now",
       completeInstall(),
       {},
       {{"Configure SMTP now?", "y"},
        {"SMTP host:", "smtp.example.org"},
        {"SMTP port:", "465"},
        {"SMTP username:", "mailer"},
        {"SMTP password:", " mail pw "},
        {"SMTP TLS mode (starttls, tls, none):", " TLS "},
        {"SMTP From address:", "q@example.org"},
        {"Configure Google Drive OAuth now?", "y"},
        {"Google OAuth Client ID:", " client-id "},
        {"Google OAuth Client Secret:", " client secret "}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Line SMTP host: []", "Line SMTP port: [587]",
        "Line SMTP username: []", "Secret SMTP password:",
        "Line SMTP TLS mode (starttls, tls, none): [starttls]", "Line SMTP From address: []",
        "Line SMTP From name: [Quelto]", "Confirm Configure Google Drive OAuth now? [y/N]",
        "Printf \"Add this exact URI to the Google OAuth client's Authorized Redirect URIs:\\n" +
            kCallback + "\\n\"",
        "Line Google OAuth Client ID: []", "Secret Google OAuth Client Secret:"},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=smtp.example.org:465/mailer/ mail pw /tls/q@example.org/"
       "Quelto overwriteSMTP=true google=client-id/ client secret  overwriteGoogle=true"},
      {"SMTP and Google given by the caller: no question, the callback shown",
       completeInstall(),
       givenSMTPAndGoogle,
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Printf \"Add this exact URI to the Google OAuth client's Authorized Redirect URIs:\\n" +
            kCallback + "\\n\""},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=smtp.example.org:25///none/q@example.org/Q "
       "overwriteSMTP=false google=id/sec overwriteGoogle=false"},
      {"container mode: deployment asked, no TLS question, unknown word gives dedicated",
       freshHost(), container,
       adminReplies(
           {{"Quelto hostname:", kHost}, {"Deployment type (dedicated, onsite):", "shared"}}),
       concat({{"Line Quelto hostname: []", kPublicURL},
               kAdminQuestions,
               {"Confirm Enable Raster Preview? [Y/n]",
                "Line Deployment type (dedicated, onsite): [dedicated]",
                "Confirm Configure SMTP now? [y/N]",
                "Confirm Configure Google Drive OAuth now? [y/N]"}}),
       "host=q.example.org admin=alice/correct horse battery/Administrator raster=true "
       "tls=external email= cert= key= container=true deployment=dedicated smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"container mode with onsite preset, typed in capitals",
       tlsInPlace,
       onsiteContainer,
       {{"Deployment type (dedicated, onsite):", " OnSite "}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]",
        "Line Deployment type (dedicated, onsite): [onsite]", "Confirm Configure SMTP now? [y/N]",
        "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=external email= cert= key= container=true "
       "deployment=onsite smtp=none overwriteSMTP=false google=none overwriteGoogle=false"},
      {"TLS in place: kept",
       tlsInPlace,
       {},
       {},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]",
        "Confirm TLS is already configured. Reconfigure? [y/N]",
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=unchanged email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
      {"TLS in place: reconfigured with an existing certificate, preset paths as defaults",
       tlsInPlace,
       presetTLS,
       {{"TLS is already configured. Reconfigure?", "y"},
        {"TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):", "2"},
        {"TLS private key file:", "/srv/other-key.pem"}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]",
        "Confirm TLS is already configured. Reconfigure? [y/N]", kLetsEncrypt,
        "Line TLS certificate file (fullchain PEM): [/srv/chain.pem]",
        "Line TLS private key file: [/srv/key.pem]", "Confirm Configure SMTP now? [y/N]",
        "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=existing email=old@example.org "
       "cert=/srv/chain.pem key=/srv/other-key.pem container=false deployment= smtp=none "
       "overwriteSMTP=false google=none overwriteGoogle=false"},
      {"TLS source words: certificate selects existing",
       completeInstall(),
       {},
       {{"TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):",
         "certificate"}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt,
        "Line TLS certificate file (fullchain PEM): []", "Line TLS private key file: []",
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=existing email= cert= key= container=false "
       "deployment= smtp=none overwriteSMTP=false google=none overwriteGoogle=false"},
      {"TLS source words: Existing with a capital selects Let's Encrypt",
       completeInstall(),
       {},
       {{"TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):",
         "Existing"}},
       {"Line Quelto hostname: [q.example.org]", kPublicURL,
        "Printf \"Administrator already exists; it will not be replaced.\\n\"",
        "Confirm Enable Raster Preview? [y/N]", kLetsEncrypt, kEmail,
        "Confirm Configure SMTP now? [y/N]", "Confirm Configure Google Drive OAuth now? [y/N]"},
       "host=q.example.org admin=// raster=false tls=letsencrypt email= cert= key= "
       "container=false deployment= smtp=none overwriteSMTP=false google=none "
       "overwriteGoogle=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrompter p;
    // A new prompter for each case keeps replies and transcript from leaking into the next one.
    p.replies = c.replies;
    auto got = Collect(&p, c.state, c.preset);
    // Compared before the result is asserted, so a dialogue that ended early still shows which
    // questions it reached.
    EXPECT_THAT(p.transcript, ElementsAreArray(c.wantTranscript));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(render(*got), c.wantAnswers);
  }
}

// The retry question comes only when the record of Certbot's failures holds
// Certbot back for this host name, right after the contact address.
TEST(Collect, AsksToRetryCertbotOnlyWhenTheRecordHoldsItBack) {
  using Clock = std::chrono::system_clock;
  // The record holds whole seconds. Cutting now to seconds as well makes the retry time computed
  // below equal to the one read back from the record.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  // Builds one line of the failure record: the UTC time, the host name and the reason, parted by
  // tabs and ended by a line feed.
  auto line = [](Clock::time_point t, const std::string& host) {
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    // The formatted time has 20 characters, for which 32 bytes leave room with the closing null.
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n) + "\t" + host + "\texit status 1: refused\n";
  };
  using std::chrono::minutes;
  // Failures 40, 30 and 5 minutes ago all lie within the last hour, which is enough for the record
  // to hold Certbot back.
  const std::string three = line(now - minutes(40), kHost) + line(now - minutes(30), kHost) +
                            line(now - minutes(5), kHost);
  // The hold ends when the oldest of the three leaves the hour: 40 minutes ago plus one hour is 20
  // minutes from now.
  const std::time_t due = Clock::to_time_t(now - minutes(40) + std::chrono::hours(1));
  std::tm dueTm{};
  ::gmtime_r(&due, &dueTm);
  char dueText[40];
  // Must have the layout that formatUTC produces, since the text is compared as part of the whole
  // notice.
  const std::string retryAfter(
      dueText, std::strftime(dueText, sizeof dueText, "%Y-%m-%d %H:%M:%S UTC", &dueTm));
  const std::string notice =
      "Printf " + base::quote(
                      "Certbot failed 3 times for q.example.org within "
                      "the last hour; setup waits until after " +
                      retryAfter + " before it asks the ACME server again.\n");
  const std::string question = "Confirm Run Certbot again now anyway? [y/N]";
  // The question about reconfiguring defaults to no, which leaves TLS unchanged. Certbot then has
  // nothing to do and the record is not consulted.
  State tlsInPlace = completeInstall();
  tlsInPlace.CertificateFound = true;
  tlsInPlace.SSLSiteFound = true;
  // wantAsked is about the question, wantRetry about the stored answer; pressing Enter gives true
  // and false. The record with two in the hour has three lines, but the one from 90 minutes ago no
  // longer counts, and this leaves 30 and 5.
  struct Case {
    const char* name;
    std::string record;
    State state;
    std::map<std::string, std::string> replies;
    bool wantAsked;
    bool wantRetry;
  } cases[] = {
      {"three in the hour, yes",
       three,
       completeInstall(),
       {{"Run Certbot again now anyway?", "y"}},
       true,
       true},
      {"three in the hour, Enter keeps the default", three, completeInstall(), {}, true, false},
      {"two in the hour",
       line(now - minutes(30), kHost) + line(now - minutes(90), kHost) +
           line(now - minutes(5), kHost),
       completeInstall(),
       {},
       false,
       false},
      {"three of another host name",
       line(now - minutes(3), "other.example.org") + line(now - minutes(2), "other.example.org") +
           line(now - minutes(1), "other.example.org"),
       completeInstall(),
       {},
       false,
       false},
      {"blank contact address: Certbot does not run",
       three,
       completeInstall(),
       {{"Let's Encrypt contact email (optional):", " "}},
       false,
       false},
      {"an existing certificate",
       three,
       completeInstall(),
       {{"TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):", "2"}},
       false,
       false},
      {"TLS kept as it is", three, tlsInPlace, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("quelto-collect-acme");
    // Passing this path to Collect keeps the test away from the default record of the machine it
    // runs on.
    const std::string record = dir.write("acme-failures", c.record, 0600);
    ScriptedPrompter p;
    p.replies = c.replies;
    Answers preset;
    // As a preset it becomes the default, so Enter keeps it and Certbot would run. The case with a
    // blank contact replies " ", which the scripted prompter returns as typed and collectTLSRetry
    // trims to nothing.
    preset.TLSEmail = "ops@example.org";
    auto got = Collect(&p, c.state, preset, record);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLSRetry, c.wantRetry);
    // Stays at the end of the transcript when the contact question was not asked, as with an
    // existing certificate. It may therefore be dereferenced only under wantAsked.
    const auto email = std::find(p.transcript.begin(), p.transcript.end(),
                                 "Line Let's Encrypt contact email (optional): [ops@example.org]");
    const bool asked =
        std::find(p.transcript.begin(), p.transcript.end(), question) != p.transcript.end();
    // On a mismatch the message lists the whole transcript, since a bare true or false would not
    // show which branch was taken.
    EXPECT_EQ(asked, c.wantAsked) << ::testing::PrintToString(p.transcript);
    if (c.wantAsked) {
      // Guards the two accesses below: the contact question, the notice and the retry question
      // need three entries. If the contact question is absent the distance is 0 and the test stops
      // here.
      ASSERT_GE(p.transcript.end() - email, 3);
      EXPECT_EQ(*(email + 1), notice);
      EXPECT_EQ(*(email + 2), question);
    }
  }
}

TEST(Collect, TheFirstInvalidAnswerEndsTheDialogue) {
  // lastPrompt is the final transcript entry and thus shows when a check runs. The port "58x" ends
  // at its own question, but 65536 is a valid number and fails only after the From name, with the
  // same message.
  struct Case {
    const char* name;
    State state;
    std::map<std::string, std::string> replies;
    std::string lastPrompt;
    std::string wantErr;
  } cases[] = {
      {"no host name at all",
       freshHost(),
       {},
       "Line Quelto hostname: []",
       "Hostname invalid: hostname is required"},
      {"http URL",
       freshHost(),
       {{"Quelto hostname:", "http://q.example.org"}},
       "Line Quelto hostname: []",
       "Hostname invalid: Dedicated public URL must use https"},
      {"e-mail address as user name", freshHost(),
       adminReplies({{"Quelto hostname:", kHost}, {"Administrator username:", "a@example.org"}}),
       "Line Administrator username: []",
       "Administrator fields invalid: Quelto uses a username (letters, numbers, dots, "
       "underscores, and hyphens), not an email address"},
      {"passwords differ: reported before the length rule", freshHost(),
       adminReplies({{"Quelto hostname:", kHost}, {"Administrator password:", "short"}}),
       "Secret Confirm password:", "Administrator fields invalid: passwords do not match"},
      {"password too short", freshHost(),
       adminReplies({{"Quelto hostname:", kHost},
                     {"Administrator password:", "123456789"},
                     {"Confirm password:", "123456789"}}),
       "Secret Confirm password:",
       "Administrator fields invalid: password must be at least 10 characters"},
      {"SMTP port with letters",
       completeInstall(),
       {{"Configure SMTP now?", "y"}, {"SMTP port:", "58x"}},
       "Line SMTP port: [587]",
       "Administrator fields invalid: SMTP port is invalid"},
      {"SMTP port out of range: the same message, after every SMTP question",
       completeInstall(),
       {{"Configure SMTP now?", "y"},
        {"SMTP host:", "smtp.example.org"},
        {"SMTP port:", "65536"},
        {"SMTP From address:", "q@example.org"}},
       "Line SMTP From name: [Quelto]",
       "Administrator fields invalid: SMTP port is invalid"},
      {"SMTP without sender",
       completeInstall(),
       {{"Configure SMTP now?", "y"}, {"SMTP host:", "smtp.example.org"}},
       "Line SMTP From name: [Quelto]",
       "Administrator fields invalid: SMTP requires host and From address"},
      {"SMTP TLS mode unknown",
       completeInstall(),
       {{"Configure SMTP now?", "y"},
        {"SMTP host:", "smtp.example.org"},
        {"SMTP TLS mode (starttls, tls, none):", "ssl"},
        {"SMTP From address:", "q@example.org"}},
       "Line SMTP From name: [Quelto]",
       "Administrator fields invalid: SMTP TLS mode must be starttls, tls, or none"},
      {"Google client without secret",
       completeInstall(),
       {{"Configure Google Drive OAuth now?", "y"},
        {"Google OAuth Client ID:", "id"},
        {"Google OAuth Client Secret:", "   "}},
       "Secret Google OAuth Client Secret:",
       "Administrator fields invalid: Google Drive OAuth requires both client ID and client "
       "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrompter p;
    p.replies = c.replies;
    auto got = Collect(&p, c.state, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantErr);
    // Needed before back(), which is undefined on an empty vector.
    ASSERT_FALSE(p.transcript.empty());
    EXPECT_EQ(p.transcript.back(), c.lastPrompt) << "nothing is asked after the failure";
  }
}

TEST(Collect, APrompterErrorIsReturnedUnchanged) {
  // The labels cover all three kinds of question: a Line, a Secret and three Confirms from the
  // early, middle and last steps of the dialogue.
  for (const char* label : {"Quelto hostname:", "Administrator password:", "Enable Raster Preview?",
                            "Configure SMTP now?", "Configure Google Drive OAuth now?"}) {
    SCOPED_TRACE(label);
    ScriptedPrompter p;
    // Valid replies let the dialogue get as far as the failing label. Without them it would stop
    // at the host name for another reason.
    p.replies = adminReplies({{"Quelto hostname:", kHost}});
    p.failures.emplace(label, base::Err("EOF"));
    auto got = Collect(&p, freshHost(), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "EOF");
    // A failed check carries a component such as "Hostname invalid". An error from the prompter
    // must come through without one, so end of input is not reported as a wrong answer.
    EXPECT_FALSE(got.error().component());
    EXPECT_THAT(p.transcript.back(), ::testing::HasSubstr(label));
  }
}

// ---- IOPrompter over a pipe ----

class Pipe {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns a value-less result and cannot be
  // used in a constructor.
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    closeWriter();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  // The texts written before anyone reads are short enough for the pipe's own buffer. A longer one
  // would block here and needs a writer thread, as the test with the long line has.
  void write(std::string_view text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the writing end is what gives the reader its end of input. The -1 makes a second call
  // harmless, so a test may close early and the destructor can still call it.
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  // A negative value means "not open"; if pipe fails, the destructor then closes nothing.
  int fds_[2] = {-1, -1};
};

TEST(IOPrompter, SharesOneBufferAcrossQuestions) {
  Pipe in;
  // Everything arrives at once, as from a here-document: each question must
  // find its own line in what the first read took in.
  in.write("https://q.example.org\n\n  YES \n  pass word \r\nlast line");
  in.closeWriter();
  std::ostringstream out;
  auto p = NewIOPrompter(in.reader(), &out);
  EXPECT_EQ(p->Line("Quelto hostname:", "").value_or("<error>"), "https://q.example.org");
  // The second line is empty, so the default is returned; an empty line is an answer and not the
  // end of input.
  EXPECT_EQ(p->Line("Administrator username:", "admin").value_or("<error>"), "admin");
  EXPECT_EQ(p->Confirm("Enable Raster Preview?", false).value_or(false), true);
  // Only the CR and LF go; the blanks around the password stay.
  EXPECT_EQ(p->Secret("Administrator password:").value_or("<error>"), "  pass word ");
  // The last line has no line feed. It is still accepted, and the end of input surfaces with the
  // next question, where even the default 587 does not cover it.
  EXPECT_EQ(p->Line("SMTP host:", "").value_or("<error>"), "last line");
  auto eof = p->Line("SMTP port:", "587");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "EOF");
  // A label without a default gets just a blank, one with a default the brackets and a colon.
  // There are no line feeds, because IOPrompter writes none for answers read from a pipe.
  EXPECT_EQ(out.str(),
            "Quelto hostname: Administrator username: [admin]: Enable Raster Preview? [y/N] "
            "Administrator password: SMTP host: SMTP port: [587]: ");
}

TEST(IOPrompter, ConfirmWords) {
  // "ja" and the empty line are tried with both defaults to show that the default decides. " y"
  // has no line feed: readLine reports the end of input along with the text, and Confirm still
  // accepts the answer.
  struct Case {
    std::string typed;
    bool def;
    bool want;
  } cases[] = {
      {"y\n", false, true}, {"Y\n", false, true},  {"yes\n", false, true}, {"yEs\n", false, true},
      {"n\n", true, false}, {"No\n", true, false}, {"NO\n", true, false},  {"ja\n", false, false},
      {"ja\n", true, true}, {"\n", true, true},    {"\n", false, false},   {" y", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.typed) + (c.def ? " default yes" : " default no"));
    Pipe in;
    in.write(c.typed);
    in.closeWriter();
    // Without an output stream the prompt is dropped; this test looks at the answer alone.
    IOPrompter p(in.reader(), nullptr);
    auto got = p.Confirm("Enable Raster Preview?", c.def);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(IOPrompter, EndOfInputIsAnError) {
  using Ask = std::function<base::Expected<std::string>(IOPrompter&)>;
  // The default is set on purpose: at the end of input it must not be taken for an answer, or an
  // unattended run would go on with values nobody confirmed.
  const Ask line = [](IOPrompter& p) { return p.Line("Quelto hostname:", "q.example.org"); };
  const Ask secret = [](IOPrompter& p) { return p.Secret("Administrator password:"); };
  // Turns the yes or no into text so that the three kinds of question fit one table. On an error
  // QUELTO_TRY returns from the lambda and passes the error on.
  const Ask confirm = [](IOPrompter& p) -> base::Expected<std::string> {
    return QUELTO_TRY(p.Confirm("Enable Raster Preview?", true)) ? "yes" : "no";
  };
  struct Case {
    const char* name;
    Ask ask;
    std::string input;
  } cases[] = {
      {"Line, nothing", line, ""},
      {"Line, blanks only", line, "   "},
      {"Secret, nothing", secret, ""},
      {"Secret, blanks only and no line feed", secret, " \t "},
      {"Confirm, nothing, even with a default", confirm, ""},
  };
  // Closing the writer at once leaves the prompter with the given input and then the end; left
  // open, the read would block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in;
    in.write(c.input);
    in.closeWriter();
    IOPrompter p(in.reader(), nullptr);
    auto got = c.ask(p);
    // The answer is read for the message only if the assertion fails, that is, when there is one.
    ASSERT_FALSE(got) << "got " << *got;
    EXPECT_EQ(got.error().message(), "EOF");
  }
  {
    SCOPED_TRACE("read error");
    // Descriptor -1 makes read fail with EBADF. The message names the call, which tells a real
    // read error from a plain "EOF".
    IOPrompter p(-1, nullptr);
    auto got = p.Line("Quelto hostname:", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read: Bad file descriptor");
  }
}

TEST(IOPrompter, LongLinesAndTheSecretHook) {
  Pipe in;
  // More than twice the 4096-byte buffer, so readLine has to join at least three reads before it
  // meets the line feed.
  const std::string longLine(10000, 'a');
  // Writes from a second thread, so that a pipe holding less than the 10006 bytes does not block
  // the test before it starts to read.
  std::thread writer([&] {
    in.write(longLine + "\nnext\n");
    in.closeWriter();
  });
  IOPrompter p(in.reader(), nullptr);
  EXPECT_EQ(p.Line("SMTP host:", "").value_or(""), longLine);
  // The first answer can be complete while the writer is still closing its end, and the thread
  // uses in by reference.
  writer.join();
  std::vector<std::string> asked;
  // The hook also records the label, which shows that Secret passes it on unchanged.
  p.secret = [&](const std::string& label) -> base::Expected<std::string> {
    asked.push_back(label);
    return std::string("from hook");
  };
  EXPECT_EQ(p.Secret("SMTP password:").value_or(""), "from hook");
  EXPECT_THAT(asked, ElementsAreArray({"SMTP password:"}));
  // The line "next" must still be there after the secret: had the hook path touched the buffer or
  // the pipe, this question would find the end of input.
  EXPECT_EQ(p.Line("SMTP port:", "").value_or(""), "next") << "the hook reads nothing";
}

// ---- IOPrompter on a real pseudo-terminal ----

using testing::Pty;

TEST(IOPrompterTerminal, PasswordIsNotEchoedAndKeptAsTyped) {
  Pty pty;
  std::ostringstream out;
  IOPrompter p(pty.slave.get(), &out);
  // Expected needs some value until the thread assigns the real one; the test reads it only after
  // the join.
  base::Expected<std::string> got = std::string();
  // Secret blocks until a line arrives, so it runs in a thread of its own while the test plays the
  // operator.
  std::thread reader([&] { got = p.Secret("Administrator password:"); });
  // Typing before echo is off would put the password on the terminal and make the result depend on
  // timing.
  ASSERT_TRUE(pty.waitEchoOff());
  pty.type("  s3cret pass  \n");
  reader.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  s3cret pass  ");
  EXPECT_EQ(out.str(), "Administrator password: \n") << "the unechoed Enter gets its line feed";
  EXPECT_EQ(pty.echoed(), "");
  // Echo must be back by the time Secret has returned, or the operator would type the next answers
  // blind.
  EXPECT_TRUE(pty.echo());

  // The terminal still answers ordinary questions, with echo.
  pty.type("q.example.org\n");
  // Asked on the same prompter: the secret was read from the descriptor itself, and the buffered
  // path must still find the next line complete.
  EXPECT_EQ(p.Line("Quelto hostname:", "").value_or("<error>"), "q.example.org");
  EXPECT_THAT(pty.echoedUntil("q.example.org"), ::testing::HasSubstr("q.example.org"));
}

// The operator's screen. The moment a prompt is flushed to it, the operator
// starts typing, and the terminal takes the line in before anyone reads it.
class TypingScreen : public std::stringbuf {
 public:
  // The terminal is held by reference and has to outlive the screen.
  TypingScreen(const Pty& pty, std::string prompt, std::string typed)
      : pty_(pty), prompt_(std::move(prompt)), typed_(std::move(typed)) {}
  // Makes the typing happen once, and tells the test that the prompt appeared at all.
  bool shown = false;
  // Starts as true, the failing value, so that a prompt that is not recognised cannot pass for one
  // shown without echo.
  bool echoWhenShown = true;

 protected:
  // Called when the stream is flushed, and print flushes after writing the whole text. The prompt
  // is therefore complete here, and this runs inside Secret before it starts to wait for the line.
  int sync() override {
    if (!shown && str().ends_with(prompt_)) {
      shown = true;
      // Taken before typing, at the very moment the operator could first see the prompt.
      echoWhenShown = pty_.echo();
      pty_.type(typed_);
      // Waits until the terminal has the whole line, so any echo of it would already have happened
      // when the test looks.
      EXPECT_TRUE(pty_.waitLineReady()) << "the terminal never took the line in";
    }
    // Zero reports success; -1 would mark the stream as bad.
    return 0;
  }

 private:
  const Pty& pty_;
  std::string prompt_;
  std::string typed_;
};

// Needs no second thread, since the screen types from within the flush. It checks the order inside
// Secret: if the prompt were printed before echo went off, the password would show up in
// pty.echoed().
TEST(IOPrompterTerminal, TypingAsSoonAsThePromptShowsIsNotEchoed) {
  Pty pty;
  TypingScreen screen(pty, "Administrator password: ", "typed at once\n");
  std::ostream out(&screen);
  IOPrompter p(pty.slave.get(), &out);
  auto got = p.Secret("Administrator password:");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "typed at once");
  // Checked first, because the echo flag means something only if the prompt was seen.
  ASSERT_TRUE(screen.shown);
  EXPECT_FALSE(screen.echoWhenShown) << "the prompt showed while the terminal still echoed";
  EXPECT_EQ(pty.echoed(), "");
  EXPECT_EQ(screen.str(), "Administrator password: \n");
  EXPECT_TRUE(pty.echo());
}

TEST(IOPrompterTerminal, EndOfInputAtThePasswordRestoresEcho) {
  Pty pty;
  std::ostringstream out;
  IOPrompter p(pty.slave.get(), &out);
  base::Expected<std::string> got = std::string();
  std::thread reader([&] { got = p.Secret("SMTP password:"); });
  ASSERT_TRUE(pty.waitEchoOff());
  // This is Ctrl-D, the terminal's usual end-of-file character. On an empty line it makes the read
  // return 0 bytes, which must come out as "EOF" with echo restored.
  pty.type("\x04");
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "EOF");
  EXPECT_TRUE(pty.echo());
}

// A child blocks at the password prompt and is interrupted: the operator's
// terminal must echo again, and the child must still end by that signal.
TEST(IOPrompterTerminal, SignalAtThePasswordPromptRestoresEcho) {
  // With ignoredBefore the child starts with the signal set to ignored, as under nohup. It must
  // then survive the signal and go on reading; otherwise the signal must end it.
  struct Case {
    int sig;
    bool ignoredBefore;
  } cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignoredBefore ? " (ignored before)" : ""));
    Pty pty;
    ASSERT_TRUE(pty.echo());
    // The signal has to end a whole process, so the prompt runs in a child and the test itself
    // stays alive to look at the terminal.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // SIGQUIT writes a core file by default; a limit of zero keeps the test from leaving one
      // behind.
      struct rlimit noCore {
        0, 0
      };
      ::setrlimit(RLIMIT_CORE, &noCore);
      // Must come before Secret, which has to find the signal already ignored.
      if (c.ignoredBefore) ::signal(c.sig, SIG_IGN);
      IOPrompter p(pty.slave.get(), nullptr);
      // In the cases where the signal is not ignored the child ends inside this call. The exit
      // status below is 0 only for the expected line and 3 for anything else, and _exit keeps the
      // child from running the rest of the test program.
      auto got = p.Secret("Administrator password:");
      ::_exit(got && *got == "after" ? 0 : 3);
    }
    // Echo going off shows that the child has reached the password prompt. A signal sent earlier
    // could end it before there was anything to restore.
    ASSERT_TRUE(pty.waitEchoOff());
    ASSERT_EQ(::kill(child, c.sig), 0);
    // The surviving child still waits for a line and would keep waitpid blocked without one.
    if (c.ignoredBefore) pty.type("after\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.ignoredBefore) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "an ignored signal stays ignored";
    } else {
      // The child must be seen to die from the signal itself. Restoring the terminal and then
      // calling exit would give WIFEXITED here, and a calling shell could not tell that the run
      // was interrupted.
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
    }
    // The settings belong to the terminal and not to the process, so what the child left behind is
    // visible here after its end.
    EXPECT_TRUE(pty.echo()) << "the terminal was left without echo";
  }
}

}  // namespace
}  // namespace quelto::setup
