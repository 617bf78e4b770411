/*
 * Turns the operator's answers into the Answers of a setup run. Collect asks in a fixed order and
 * hands one Answers object through the steps, which read what detection found in State and skip
 * questions that are already settled. The host name must come first, because the public URL, the
 * Google callback and the lookup of Certbot failures are built from it. The first failing question
 * or check ends the dialogue with its error. IOPrompter supplies the terminal side, with one read
 * buffer shared by its questions.
 */
#include "internal/setup/collect.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "internal/base/text.h"
#include "internal/config/envmap.h"
#include "internal/setup/acme_failures.h"
#include "internal/setup/answers.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/sys/terminal.h"

namespace quelto::setup {

namespace {

base::Err endOfInput() {
  return base::Err("EOF");
}

}  // namespace

// ---- IOPrompter ----

// Flushed at once: a prompt must be on the screen before the read blocks.
void IOPrompter::print(std::string_view text) {
  // Without a stream the prompts are dropped, but the questions still read their answers.
  if (Out == nullptr) return;
  Out->write(text.data(), static_cast<std::streamsize>(text.size()));
  Out->flush();
  Out->clear();  // write errors are ignored, and must not silence later prompts
}

// Serves the unread bytes buf_[start_, end_) first and reads from In only when they hold no LF. A
// line may therefore span several reads: 10000 characters need at least three fills of 4096 bytes,
// appended to r.text one after another.
IOPrompter::LineRead IOPrompter::readLine() {
  LineRead r;
  while (true) {
    const char* begin = buf_.data() + start_;
    const char* stop = buf_.data() + end_;
    const char* lf = std::find(begin, stop, '\n');
    if (lf != stop) {
      r.text.append(begin, lf + 1);
      // What follows the LF stays in the buffer for the next question.
      start_ += static_cast<size_t>(lf + 1 - begin);
      return r;
    }
    // The partial line moves to r.text before the read overwrites the buffer from its start.
    r.text.append(begin, stop);
    start_ = end_ = 0;
    ssize_t n = ::read(In, buf_.data(), buf_.size());
    if (n < 0) {
      // A signal cut the read short. The buffer is empty by now, so the next round appends nothing
      // and simply reads again.
      if (errno == EINTR) continue;
      r.err = base::Err::fromErrno("read", errno);
      return r;
    }
    // The text read so far is returned along with the error, so a caller can still accept a last
    // line without an LF.
    if (n == 0) {
      r.err = endOfInput();
      return r;
    }
    end_ = static_cast<size_t>(n);
  }
}

base::Expected<std::string> IOPrompter::Line(const std::string& label, const std::string& def) {
  // The default is escaped for display only; an empty answer returns it unchanged.
  if (!def.empty()) {
    print(label + " [" + base::escapeControl(def) + "]: ");
  } else {
    print(label + " ");
  }
  LineRead r = readLine();
  std::string_view answer = base::trimSpace(r.text);
  // The error counts only when nothing usable was typed: "last line" without an LF is an answer,
  // and the next question then reports the end of input. A blank line that has its LF gives the
  // default instead.
  if (r.err && answer.empty()) return base::fail(*r.err);
  if (answer.empty()) return def;
  return std::string(answer);
}

base::Expected<bool> IOPrompter::Confirm(const std::string& label, bool def) {
  print(label + (def ? " [Y/n] " : " [y/N] "));
  LineRead r = readLine();
  // " yEs " becomes "yes" here; a word outside the four below, such as "ja", gives the default.
  std::string answer = base::toLower(base::trimSpace(r.text));
  // The caller stops on the error; the default it would have been is moot.
  if (r.err && answer.empty()) return base::fail(*r.err);
  if (answer == "y" || answer == "yes") return true;
  if (answer == "n" || answer == "no") return false;
  return def;
}

base::Expected<std::string> IOPrompter::Secret(const std::string& label) {
  // The hook comes before any output or read, so buffered input stays untouched for the next
  // question.
  if (secret) return secret(label);
  if (sys::isTerminal(In)) {
    // The prompt shows only once echo is off: an operator who starts typing
    // the moment it appears must not see the first characters echoed.
    auto typed = sys::readLineNoEcho(In, [&] { print(label + " "); });
    // The Enter the operator pressed was not echoed either.
    print("\n");
    return typed;
  }
  print(label + " ");
  LineRead r = readLine();
  // Blanks without a line end count as end of input, while the same blanks followed by an LF are
  // returned as the secret.
  if (r.err && base::trimSpace(r.text).empty()) return base::fail(*r.err);
  std::string text = std::move(r.text);
  // Blanks may belong to a password, so trimSpace would be wrong here: "  pass word \r\n" gives "
  // pass word ".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::unique_ptr<IOPrompter> NewIOPrompter(int in, std::ostream* out) {
  return std::make_unique<IOPrompter>(in, out);
}

// ---- the dialogue ----

base::Expected<SMTPConfig> collectSMTP(Prompter& p) {
  // The port's form is checked as soon as it is typed, the rest after the last question. So "58x"
  // stops the dialogue at the port, while 65536 parses as a number and is rejected by validateSMTP
  // after the From name.
  SMTPConfig smtp;
  smtp.Port = 587;
  smtp.TLSMode = "starttls";
  smtp.FromName = "Quelto";

  smtp.Host = QUELTO_TRY(p.Line("SMTP host:", ""));

  auto port = QUELTO_TRY(p.Line("SMTP port:", "587"));
  if (!base::parseInt64(base::trimSpace(port), smtp.Port))
    return base::fail(Failf(kAdministratorFieldsInvalid, "SMTP port is invalid"));

  smtp.Username = QUELTO_TRY(p.Line("SMTP username:", ""));

  smtp.Password = QUELTO_TRY(p.Secret("SMTP password:"));

  auto mode = QUELTO_TRY(p.Line("SMTP TLS mode (starttls, tls, none):", "starttls"));
  // Normalised before validateSMTP sees it, so " TLS " is accepted as "tls".
  smtp.TLSMode = base::toLower(base::trimSpace(mode));

  smtp.From = QUELTO_TRY(p.Line("SMTP From address:", ""));

  smtp.FromName = QUELTO_TRY(p.Line("SMTP From name:", "Quelto"));

  QUELTO_TRY(validateSMTP(smtp.Host, smtp.Port, smtp.Username, smtp.Password, smtp.TLSMode,
                          smtp.From, smtp.FromName));
  return smtp;
}

// hostname must already be normalised, since the URI shown here has to match the one registered
// with Google exactly. It is printed before the questions, as the operator needs it while setting
// up the client.
base::Expected<GoogleConfig> collectGoogle(Prompter& p, std::string_view hostname) {
  p.Printf("Add this exact URI to the Google OAuth client's Authorized Redirect URIs:\n{}\n",
           GoogleDriveCallbackURL(hostname));
  GoogleConfig google;
  auto id = QUELTO_TRY(p.Line("Google OAuth Client ID:", ""));
  // The ID is trimmed, but the secret below is kept as typed.
  google.ClientID = base::trimmed(id);
  google.ClientSecret = QUELTO_TRY(p.Secret("Google OAuth Client Secret:"));
  if (!google.Configured())
    return base::fail(Failf(kAdministratorFieldsInvalid,
                            "Google Drive OAuth requires both client ID and client secret"));
  return google;
}

namespace {

// The questions are the last resort: existing users, a database that could not be read, a stored
// bootstrap administrator and a password already in the answers each end this step before them.
base::Status collectAdministrator(Prompter& p, const State& state, Answers& a) {
  if (state.HasUsers) {
    p.Printf("Administrator already exists; it will not be replaced.\n");
    return {};
  }
  if (state.UsersUnknown) {
    p.Printf(
        "Users may already exist (the database could not be read); the administrator is "
        "not asked for.\n");
    return {};
  }
  // An interrupted run already stored the bootstrap administrator; asking
  // again would only risk a second, different password.
  if (state.Incomplete() && base::trimSpace(a.AdminUsername).empty()) {
    std::string username =
        base::trimmed(config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_USERNAME"));
    // Unlike the two names, the password is taken untrimmed, because blanks in it are significant.
    std::string password = config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_PASSWORD");
    // Both values are needed. A stored user name alone is not taken over, and the questions
    // follow.
    if (!username.empty() && !password.empty()) {
      a.AdminUsername = username;
      a.AdminPassword = password;
      a.AdminName = base::trimmed(config::lookup(state.Env, "QUELTO_BOOTSTRAP_ADMIN_NAME"));
      if (a.AdminName.empty()) a.AdminName = "Administrator";
      p.Printf("Administrator {} was already collected; it will be created when Quelto starts.\n",
               base::escapeControl(username));
    }
  }
  // Holds for a password just taken from the environment file and for one from the caller. A
  // preset user name without a password still leads to the questions, with that name as the
  // default.
  if (!a.AdminPassword.empty()) return {};

  auto username = QUELTO_TRY(p.Line("Administrator username:", a.AdminUsername));
  if (auto st = validateUsername(username); !st)
    return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
  a.AdminUsername = username;

  auto password = QUELTO_TRY(p.Secret("Administrator password:"));
  auto confirm = QUELTO_TRY(p.Secret("Confirm password:"));
  // Compared before the length rule, so a mistyped confirmation is reported as such even when the
  // first password is too short.
  if (password != confirm)
    return base::fail(Failf(kAdministratorFieldsInvalid, "passwords do not match"));
  if (auto st = validateAdminPassword(password); !st)
    return base::fail(Fail(kAdministratorFieldsInvalid, st.error()));
  a.AdminPassword = password;
  if (a.AdminName.empty()) a.AdminName = "Administrator";
  return {};
}

// Offers to keep TLS only if both the certificate and the SSL site were found. Declining to
// reconfigure sets kTLSUnchanged, which then leaves by the same return as external TLS.
base::Status collectTLS(Prompter& p, const State& state, Answers& a) {
  if (a.TLS != kTLSExternal && state.CertificateFound && state.SSLSiteFound) {
    auto reconfigure = QUELTO_TRY(p.Confirm("TLS is already configured. Reconfigure?", false));
    if (!reconfigure) a.TLS = kTLSUnchanged;
  }
  if (a.TLS == kTLSUnchanged || a.TLS == kTLSExternal) return {};

  auto source = QUELTO_TRY(
      p.Line("TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):", "1"));
  std::string_view choice = base::trimSpace(source);
  // The words match in lower case only; any other answer, "Existing" included, selects Let's
  // Encrypt.
  if (choice == "2" || choice == "existing" || choice == "certificate") {
    a.TLS = kTLSExisting;
    a.TLSCert = QUELTO_TRY(p.Line("TLS certificate file (fullchain PEM):", a.TLSCert));
    a.TLSKey = QUELTO_TRY(p.Line("TLS private key file:", a.TLSKey));
    return {};
  }
  a.TLS = kTLSLetsEncrypt;
  a.TLSEmail = QUELTO_TRY(p.Line("Let's Encrypt contact email (optional):", a.TLSEmail));
  return {};
}

// Asked only when Certbot would run and the failure record holds it back.
base::Status collectTLSRetry(Prompter& p, const std::string& acmeFailures, Answers& a) {
  if (a.TLS != kTLSLetsEncrypt || a.TLSRetry || base::trimSpace(a.TLSEmail).empty()) return {};
  auto hold = acmeHold(acmeFailures, a.Hostname, Clock::now());
  if (!hold) return {};
  if (hold->retryAfter) {
    p.Printf(
        "Certbot failed {} times for {} within the last hour; setup waits until after {} before "
        "it asks the ACME server again.\n",
        hold->failures, a.Hostname, formatUTC(*hold->retryAfter));
  } else {
    p.Printf("The record of Certbot failures {} cannot be read ({}).\n", acmeFailures,
             base::escapeControl(hold->unreadable));
  }
  // The default is no, so pressing Enter keeps the hold.
  a.TLSRetry = QUELTO_TRY(p.Confirm("Run Certbot again now anyway?", false));
  return {};
}

base::Status askSMTP(Prompter& p, Answers& a) {
  auto smtp = QUELTO_TRY(collectSMTP(p));
  a.SMTP = std::make_shared<const SMTPConfig>(std::move(smtp));
  return {};
}

// The order of the checks matters: settings from the caller win, complete ones of an interrupted
// run are kept without a question, and only then come the incomplete and the finished
// installation.
base::Status collectSMTPChoice(Prompter& p, const State& state, Answers& a) {
  if (a.SMTP) return {};
  if (state.SMTPConfigured && state.Incomplete()) {
    p.Printf("SMTP is already present in quelto.env and will be preserved.\n");
    return {};
  }
  if (state.SMTPIncomplete) {
    p.Printf("SMTP configuration is incomplete and will not be preserved as-is.\n");
    auto yes = QUELTO_TRY(p.Confirm("Configure SMTP now?", true));
    // Set even if the operator declines, because half-filled settings are not to be carried over.
    a.OverwriteSMTP = true;
    if (yes) return askSMTP(p, a);
    return {};
  }
  if (state.SMTPConfigured) {
    a.OverwriteSMTP = QUELTO_TRY(p.Confirm("SMTP is already configured. Overwrite?", false));
    if (a.OverwriteSMTP) return askSMTP(p, a);
    return {};
  }
  auto yes = QUELTO_TRY(p.Confirm("Configure SMTP now?", false));
  if (yes) {
    QUELTO_TRY(askSMTP(p, a));
    a.OverwriteSMTP = true;
  }
  return {};
}

base::Status askGoogle(Prompter& p, Answers& a) {
  auto google = QUELTO_TRY(collectGoogle(p, a.Hostname));
  a.Google = std::make_shared<const GoogleConfig>(std::move(google));
  return {};
}

// Follows the SMTP step, except that a client given by the caller does not end it at once: the
// callback URI must still be shown for registration.
base::Status collectGoogleChoice(Prompter& p, const State& state, Answers& a) {
  const bool given = a.Google != nullptr;
  if (state.GoogleConfigured && !given && state.Incomplete()) {
    p.Printf("Google Drive is already present in quelto.env and will be preserved.\n");
    p.Printf("Google Drive callback URI: {}\n", a.GoogleCallback());
    return {};
  }
  if (state.GoogleIncomplete && !given) {
    p.Printf("Google Drive configuration is incomplete and will not be preserved as-is.\n");
    auto yes = QUELTO_TRY(p.Confirm("Configure Google Drive OAuth now?", true));
    a.OverwriteGoogle = true;
    if (yes) return askGoogle(p, a);
    return {};
  }
  if (state.GoogleConfigured && !given) {
    a.OverwriteGoogle =
        QUELTO_TRY(p.Confirm("Google Drive is already configured. Overwrite?", false));
    if (a.OverwriteGoogle) return askGoogle(p, a);
    // Shown although the settings stay, since the host name, and with it the callback, may have
    // changed in this dialogue.
    p.Printf("Google Drive callback URI: {}\n", a.GoogleCallback());
    return {};
  }
  if (given) {
    p.Printf("Add this exact URI to the Google OAuth client's Authorized Redirect URIs:\n{}\n",
             a.GoogleCallback());
    return {};
  }
  auto yes = QUELTO_TRY(p.Confirm("Configure Google Drive OAuth now?", false));
  if (yes) {
    QUELTO_TRY(askGoogle(p, a));
    a.OverwriteGoogle = true;
  }
  return {};
}

}  // namespace

base::Expected<Answers> Collect(Prompter* prompter, const State& state, Answers a) {
  return Collect(prompter, state, std::move(a), std::string(kACMEFailuresFile));
}

base::Expected<Answers> Collect(Prompter* prompter, const State& state, Answers a,
                                const std::string& acmeFailures) {
  // Declared outside the block because prompter points into it until the dialogue ends.
  std::unique_ptr<IOPrompter> fallback;
  if (prompter == nullptr) {
    fallback = NewIOPrompter(STDIN_FILENO, &std::cout);
    prompter = fallback.get();
  }
  Prompter& p = *prompter;

  // A host name preset by the caller wins over the detected one, but is still only offered as the
  // default.
  const std::string hostDefault = a.Hostname.empty() ? state.Hostname : a.Hostname;
  auto typed = QUELTO_TRY(p.Line("Quelto hostname:", hostDefault));
  auto host = NormalizeHostname(typed);
  if (!host) return base::fail(Fail(kHostnameInvalid, host.error()));
  a.Hostname = *host;
  p.Printf("QUELTO_PUBLIC_URL={}\n", a.PublicURL());

  QUELTO_TRY(collectAdministrator(p, state, a));

  auto raster = QUELTO_TRY(
      p.Confirm("Enable Raster Preview?", state.EnvFound ? state.RasterProcessing : true));
  a.RasterPreview = raster;

  if (a.Container) {
    const std::string def(a.Deployment == config::kDeploymentOnsite ? config::kDeploymentOnsite
                                                                    : config::kDeploymentDedicated);
    auto deployment = QUELTO_TRY(p.Line("Deployment type (dedicated, onsite):", def));
    // Any word other than onsite, such as "shared", gives dedicated; it is not an error.
    a.Deployment = base::toLower(base::trimSpace(deployment)) == config::kDeploymentOnsite
                       ? config::kDeploymentOnsite
                       : config::kDeploymentDedicated;
    // Must be set before collectTLS, which asks nothing for external TLS.
    a.TLS = kTLSExternal;
  }

  // collectTLSRetry depends on the source and contact address that collectTLS stores in a.
  QUELTO_TRY(collectTLS(p, state, a));
  QUELTO_TRY(collectTLSRetry(p, acmeFailures, a));
  QUELTO_TRY(collectSMTPChoice(p, state, a));
  QUELTO_TRY(collectGoogleChoice(p, state, a));
  return a;
}

}  // namespace quelto::setup
