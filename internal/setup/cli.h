// The command entry: argument parsing, the usage text and the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/environment.h"
#include "internal/setup/options.h"

namespace quelto::setup {

extern const std::string_view kUsage;

struct ParsedArgs {
  Options options;
  bool help = false;
};

// Walks the arguments left to right and stops at the first decisive one:
// help, or an unknown argument ("unknown argument %s").
base::Expected<ParsedArgs> parseArgs(const std::vector<std::string>& args);

// Drives a whole run with the variables of env (main hands in the process
// environment, read once); returns the exit status 0, 1, 2 or, for a plan with
// changes, kPlanChangesStatus.
int run(const std::vector<std::string>& args, const Environment& env);

}  // namespace quelto::setup
