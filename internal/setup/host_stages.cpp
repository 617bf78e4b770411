#include "internal/setup/host_stages.h"

namespace quelto::setup {

base::Status runHostStages(const sys::Context&, const HostStageInput& in, Result&) {
  // None of the host stages is part of this build yet. A run that needs one
  // stops here, after quelto.env was written, instead of reporting an
  // installation that did not happen.
  if (in.opts.SkipDocker && in.opts.SkipApache && in.opts.SkipStart) return {};
  return base::fail(
      base::Err("the Docker, Apache and service start stages are not part of this build; "
                "quelto.env was written: run with --container, or use a build that includes them"));
}

}  // namespace quelto::setup
