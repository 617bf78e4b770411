// The apply pipeline: the configuration stages every run performs, then the
// host stages that the options leave switched on.
#pragma once

#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/host.h"
#include "internal/setup/options.h"
#include "internal/setup/paths.h"
#include "internal/setup/result.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// The run's records (records.h).
struct Answers;
struct Prepared;

// Runs the pipeline over the record Prepare made (answers and pins validated
// there, once) and fills result; on failure the partly filled result stays
// beside the error and is not printed.
base::Status Apply(const sys::Context& ctx, Options opts, const Prepared& prepared, Result& result);

// The paths and answers the stages work with: in container mode TLS external
// and the listen address on every interface unless one was set. The answers
// come validated from Prepare, their host name canonical already.
void adjustRunInputs(bool container, Paths& paths, Answers& answers);

// The configuration and runtime data directories, their modes and owners.
base::Status ensureDirs(Host& host, const Paths& paths);
std::vector<std::string> runtimeDataDirs(const Paths& paths);

struct ownedRuntimeFile {
  std::string path;
  mode_t mode;
};
std::vector<ownedRuntimeFile> runtimeOwnedFiles(const Paths& paths);

// ensureDirs, then the mode and owner of the secret file and the database
// where they exist as regular files.
base::Status ensureRuntimeDataOwnership(Host& host, const Paths& paths);

}  // namespace quelto::setup
