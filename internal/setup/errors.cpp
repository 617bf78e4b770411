#include "internal/setup/errors.h"

#include "internal/base/text.h"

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
  if (auto inner = asError(*cause)) {
    const bool innerCanceled = inner->Err && inner->Err->isCanceled();
    if (!innerCanceled) return *cause;
    if (inner->Component == kSetupCanceled) return *cause;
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
  return ctx.done();
}

void progress(std::ostream* out, std::string_view text) {
  if (out == nullptr) return;
  *out << text << '\n';
  out->flush();
}

std::string truncate(std::string_view text, size_t n) {
  std::string_view t = base::trimSpace(text);
  if (t.size() <= n) return std::string(t);
  std::string out(t.substr(0, n));
  out += "\u2026";
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::string_view s = base::trimSpace(secret);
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

base::Err redactErr(const base::Err& err, const Answers& answers) {
  std::vector<std::string> secrets{answers.AdminPassword};
  if (answers.SMTP) secrets.push_back(answers.SMTP->Password);
  if (answers.Google) secrets.push_back(answers.Google->ClientSecret);
  std::string redacted = Redact(err.message(), secrets);
  if (redacted == err.message()) return err;
  return base::Err(std::move(redacted));
}

}  // namespace quelto::setup
