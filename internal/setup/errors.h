// The setup's error form (a component label and a cause), cancellation
// checks, progress lines, output truncation and secret redaction.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "internal/base/err.h"
#include "internal/base/errorf.h"
#include "internal/config/envmap.h"
#include "internal/setup/components.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;

inline constexpr std::string_view kRedacted = "[redacted]";

// A component label and the cause underneath it. As a base::Err it is a
// labelled node, so the chain queries and asError see it.
struct Error {
  std::string Component;
  std::optional<base::Err> Err;

  // The component alone, or the component, ": " and the trimmed cause.
  std::string message() const;
  base::Err toErr() const;
};

// The outermost Error in the chain of e, if any.
std::optional<Error> asError(const base::Err& e);

// Labels a failure. The first label stays; a cancellation anywhere becomes
// "Setup canceled".
base::Err Fail(std::string_view component, std::optional<base::Err> cause);

template <class... Args>
base::Err Failf(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  return Fail(component, base::errorf(format, std::forward<Args>(args)...));
}

// "Setup canceled" with the context's error once the context is done.
base::Status errIfCanceled(const sys::Context& ctx);

// The error is or wraps the cancellation, or the run's context is done.
bool IsCanceled(const std::optional<base::Err>& err, const sys::Context& ctx);

// One progress line on out (nothing when out is null), flushed at once so it
// shows before the slow command it announces.
void progress(std::ostream* out, std::string_view text);

// Trimmed text cut to n bytes and followed by "…" when it was longer.
std::string truncate(std::string_view text, size_t n);

// Replaces every occurrence of each secret (trimmed; empty ones skipped) by
// "[redacted]", one secret after the other.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// The trimmed non-empty values of the env map's secret keys, in key order.
std::vector<std::string> secretsFromEnv(const config::EnvMap& env);

// The error with fn applied to the message of every node of its chain, from
// the innermost out: each label, errno value and cancellation kind stays, and
// a labelled node's message is rebuilt from its rewritten cause. The very same
// error when fn changes nothing.
base::Err rewriteMessages(const base::Err& err,
                          const std::function<std::string(std::string_view)>& fn);

// The answers' secrets, in order: the administrator password, the SMTP
// password, the Google client secret (those present).
std::vector<std::string> answerSecrets(const Answers& answers);

// The error with the answers' secrets removed from every message of its
// chain; the component label, the cancellation and the causes stay
// inspectable. An error that holds none comes back untouched. The labels and
// the cancellation texts are the tool's own words and stay as they are.
base::Err redactErr(const base::Err& err, const Answers& answers);
// The same with further secrets (the proxy's password) removed as well.
base::Err redactErr(const base::Err& err, const Answers& answers,
                    const std::vector<std::string>& more);

}  // namespace quelto::setup
