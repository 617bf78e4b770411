// The outcome of a successful run as a JSON document, for provisioning
// systems that need the facts of the summary without parsing it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/setup/components.h"
#include "internal/setup/environment.h"
#include "internal/setup/result.h"

namespace quelto::setup {

// Names the file; unset or empty, no file is written.
inline constexpr char kResultFileVariable[] = "QUELTO_SETUP_RESULT_FILE";

// s as a JSON string literal: quotes, backslashes and control characters
// escaped, every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so any byte string gives a valid document.
std::string jsonQuote(std::string_view s);

// The document: one object with the summary's facts. It carries no secret:
// the administrator's name but not the password, whether a key was
// generated but not the key.
std::string resultJSON(const Result& result);

// Replaces path with the document: a new file beside it (created exclusively,
// never through a link, mode 0600), synced, renamed over path, and the
// directory synced. A failure leaves any earlier file at path as it was.
base::Status WriteResultFile(const std::string& path, const Result& result);

// WriteResultFile to the file named by QUELTO_SETUP_RESULT_FILE in env,
// labelled "Result file not written" on failure; nothing when the variable is
// unset or empty.
base::Status writeResultFileFromEnv(const Environment& env, const Result& result);

}  // namespace quelto::setup
