/*
 * Builds labelled error chains and strips secrets from their text. Fail asks asError whether a
 * chain already has a label before it adds one, and errIfCanceled goes through Fail so that a done
 * context gives the same form. redactErr gathers the secrets and runs Redact through
 * rewriteMessages, which rebuilds a chain node by node and so keeps what asError and the
 * cancellation queries look for.
 */
#include "internal/setup/errors.h"

#include <ostream>

#include "internal/base/text.h"
#include "internal/setup/records.h"

namespace quelto::setup {

std::string Error::message() const {
  return toErr().message();
}

base::Err Error::toErr() const {
  return base::Err::labelled(Component, Err);
}

std::optional<Error> asError(const base::Err& e) {
  for (std::optional<base::Err> n = e; n; n = n->cause()) {
    if (n->label()) return Error{*n->label(), n->cause()};
  }
  return std::nullopt;
}

base::Err Fail(std::string_view component, std::optional<base::Err> cause) {
  if (!cause) return base::Err::labelled(std::string(component), std::nullopt);
  // A labelled chain comes back whole, with any text wrapped around the label, unless a
  // cancellation lies below that label.
  if (auto inner = asError(*cause)) {
    const bool innerCanceled = inner->Err && inner->Err->isCanceled();
    if (!innerCanceled) return *cause;
    if (inner->Component == kSetupCanceled) return *cause;
    // Relabelling starts from the cause below the old label, so that label and any text outside it
    // drop out: "QGIS unavailable: context canceled" becomes "Setup canceled: context canceled".
    return base::Err::labelled(std::string(kSetupCanceled), inner->Err);
  }
  if (cause->isCanceled()) return base::Err::labelled(std::string(kSetupCanceled), cause);
  return base::Err::labelled(std::string(component), cause);
}

base::Status errIfCanceled(const sys::Context& ctx) {
  if (auto err = ctx.err()) return base::fail(Fail(kSetupCanceled, *err));
  return {};
}

bool IsCanceled(const std::optional<base::Err>& err, const sys::Context& ctx) {
  if (err && err->isCanceled()) return true;
  // Once the context is done, even a plain "exit status 1" or no error at all counts as canceled.
  return ctx.done();
}

void progress(std::ostream* out, std::string_view text) {
  if (out == nullptr) return;
  *out << text << '\n';
  out->flush();
}

std::string truncate(std::string_view text, size_t n) {
  std::string_view t = base::trimSpace(text);
  // The limit leaves out the ellipsis: 1000 bytes with n = 400 give 400 bytes plus the ellipsis.
  if (t.size() <= n) return std::string(t);
  std::string out(t.substr(0, n));
  out += "\u2026";
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::string_view s = base::trimSpace(secret);
    // answerSecrets passes passwords on unfiltered, so an empty one can arrive here; it must not
    // become a search text.
    if (s.empty()) continue;
    out = base::replaceAll(out, s, kRedacted);
  }
  return out;
}

std::vector<std::string> secretsFromEnv(const config::EnvMap& env) {
  std::vector<std::string> out;
  for (const char* key : {"QUELTO_SECRET_KEY", "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
                          "QUELTO_SMTP_PASSWORD", "QUELTO_GOOGLE_CLIENT_SECRET"}) {
    std::string value = base::trimmed(config::lookup(env, key));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

namespace {

// The rewritten chain, or nothing when fn changes no message of it.
std::optional<base::Err> rewriteChain(const base::Err& err,
                                      const std::function<std::string(std::string_view)>& fn) {
  // The cancellation and deadline errors are fixed texts with a kind that the
  // chain queries look for: they stay the same nodes.
  if (err.kind() != base::ErrKind::kPlain) return std::nullopt;
  const std::optional<base::Err> cause = err.cause();
  std::optional<base::Err> rewritten;
  // The cause goes first, because whether it changed decides if this node needs rebuilding. An
  // empty result means unchanged.
  if (cause) rewritten = rewriteChain(*cause, fn);
  if (err.label()) {
    // A labelled node takes its message from its cause, so fn is not run on it.
    if (!rewritten) return std::nullopt;
    return base::Err::labelled(*err.label(), rewritten);
  }
  std::string message = fn(err.message());
  if (!rewritten && message == err.message()) return std::nullopt;
  // A wrapping message can repeat its cause's text, so both are rewritten; a cause that did not
  // change is reused as it is.
  if (cause) return base::Err(std::move(message), rewritten ? *rewritten : *cause);
  // A leaf's errno has to be passed on by hand, or findErrno would lose it after a redaction.
  if (err.errnum() != 0) return base::Err::withErrno(std::move(message), err.errnum());
  return base::Err(std::move(message));
}

}  // namespace

base::Err rewriteMessages(const base::Err& err,
                          const std::function<std::string(std::string_view)>& fn) {
  if (auto rewritten = rewriteChain(err, fn)) return *rewritten;
  return err;
}

std::vector<std::string> answerSecrets(const Answers& answers) {
  std::vector<std::string> secrets{answers.AdminPassword};
  if (answers.SMTP) secrets.push_back(answers.SMTP->Password);
  if (answers.Google) secrets.push_back(answers.Google->ClientSecret);
  return secrets;
}

base::Err redactErr(const base::Err& err, const Answers& answers) {
  return redactErr(err, answers, {});
}

base::Err redactErr(const base::Err& err, const Answers& answers,
                    const std::vector<std::string>& more) {
  std::vector<std::string> secrets = answerSecrets(answers);
  secrets.insert(secrets.end(), more.begin(), more.end());
  return rewriteMessages(err, [&](std::string_view text) { return Redact(text, secrets); });
}

}  // namespace quelto::setup
