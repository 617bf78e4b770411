// The checks made just before the application service starts, from the
// service user's point of view.
#pragma once

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/records.h"

namespace quelto::setup {

// The first failed check as an Error; nothing on the host is changed.
[[nodiscard]] base::Status validatePreStart(Host& host, const Paths& paths, const Answers& answers,
                                            const State& state);

}  // namespace quelto::setup
