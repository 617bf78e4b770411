// Loading the runtime pins from the packaged manifest, or the compiled defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/components.h"
#include "internal/setup/records.h"

namespace quelto::setup {

inline constexpr std::string_view kCompiledDefaults = "compiled defaults";

// The pins built into the tool, Source "compiled defaults".
Pins DefaultPins();

// The first candidate that exists decides; missing ones are skipped, a
// malformed or unreadable one stops loading. The pins are validated.
base::Expected<Pins> LoadPins(const std::vector<std::string>& candidates);

}  // namespace quelto::setup
