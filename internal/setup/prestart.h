// The checks made just before the application service starts, from the
// service user's point of view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;
struct State;

// The first failed check as an Error, over quelto.env as this run wrote it
// (written); nothing on the host is changed.
[[nodiscard]] base::Status validatePreStart(Host& host, const Paths& paths, const Answers& answers,
                                            const State& state, const config::EnvMap& written);

// The executable as the service user meets it: the file facts from the host
// (CanExecute), then, for a user, runuser test -x and a run of it with a
// deployment value the application refuses at once, which proves it starts;
// errors are plain (callers label them).
[[nodiscard]] base::Status checkExecutable(Host& host, const std::string& user,
                                           const std::string& path);

// Whether the output and error of the service user's second run of the
// application mean it could not be executed, rather than that it ran and
// refused the invalid deployment value.
bool isExecFailure(std::string_view output, const std::optional<base::Err>& err);

// Whether the unit text (systemctl cat) hands envFile to the service through
// EnvironmentFile= in its [Service] section ("-" for an optional file; an
// empty assignment resets the list).
bool unitPassesEnvFile(std::string_view unit, const std::string& envFile);

// The application reads quelto.env itself: unless the unit passes the file
// through EnvironmentFile=, the service user must be able to open it. Checked
// with runuser (skipped without it or without a service user); a failure
// names the configuration directory and the fix.
[[nodiscard]] base::Status checkEnvFileReadable(Host& host, const Paths& paths);

}  // namespace quelto::setup
