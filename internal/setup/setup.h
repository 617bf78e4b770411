// The two phases of a run: Prepare decides everything and changes nothing on
// the host; Finish applies and prints the summary.
#pragma once

#include "internal/base/err.h"
#include "internal/setup/check.h"
#include "internal/setup/options.h"
#include "internal/setup/prompter.h"
#include "internal/setup/records.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// prompter may be null: the dialogue then asks through the options' Prompter,
// or, when that is null too, on standard input and the output writer.
base::Expected<Prepared> Prepare(Prompter* prompter, Options opts);
base::Status Finish(const sys::Context& ctx, Options opts, const Prepared& prepared);

// The health check of --check: root check, runtime pins and every check that
// applies, printed on the output writer, and the JSON report when
// QUELTO_SETUP_RESULT_FILE asks for it. Takes no run lock and changes nothing
// of the installation.
base::Expected<CheckReport> Check(Options opts);

// What the host must offer the validated answers: the service user, Apache
// and its templates (unless skipped), the operator's certificate files.
base::Status preflight(const Options& opts, const Answers& answers);

// The environment's answers with the preset answers and what detection found;
// env is the environment fromEnv was read from (whether a variable is set at
// all matters to some answers).
Answers mergeAnswers(const Answers& fromEnv, const Answers& preset, const State& state,
                     const Environment& env);

}  // namespace quelto::setup
