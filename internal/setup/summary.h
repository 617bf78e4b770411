// The summary a successful run ends with.
#pragma once

#include <iosfwd>
#include <string>

#include "internal/setup/result.h"

namespace quelto::setup {

std::string runningLabel(bool running);
std::string configuredLabel(bool configured);
std::string tlsLabel(const std::string& state);

// Writes the fixed-format summary; write errors are ignored.
void WriteSummary(std::ostream* out, const Result& result);

}  // namespace quelto::setup
