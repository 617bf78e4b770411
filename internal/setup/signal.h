// The apply phase's context, cancelled by SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <utility>

#include "internal/base/err.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// A context derived from the background that the first SIGINT or SIGTERM
// cancels, and the stop function that removes the watch and restores the
// default handling. Later signals change nothing while the watch is in place.
// Call stop exactly once, from the thread that called NewApplyContext. When
// the watch cannot be set up the signals keep their default handling and the
// error says why.
base::Expected<std::pair<sys::Context, std::function<void()>>> NewApplyContext();

}  // namespace quelto::setup
