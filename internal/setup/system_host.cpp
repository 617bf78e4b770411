// Placeholder until the system implementation lands.
#include "internal/setup/host.h"

namespace quelto::setup {

namespace {
base::Err notYet() { return base::Err("system host is not available in this build"); }
}  // namespace

base::Status SystemHost::CanExecute(const std::string&, const std::string&) {
  return base::fail(notYet());
}
base::Status SystemHost::Chown(const std::string&, const std::string&, const std::string&) {
  return base::fail(notYet());
}
bool SystemHost::ContainerExists(const std::string&) { return false; }
base::Status SystemHost::Dial(const std::string&, const std::string&, std::chrono::milliseconds) {
  return base::fail(notYet());
}
base::Result<int> SystemHost::HTTPGet(const sys::Context&, const std::string&) {
  return base::fail(notYet());
}
base::Result<std::string> SystemHost::LookPath(const std::string&) { return base::fail(notYet()); }
CommandResult SystemHost::Run(const sys::Context&, const std::string&,
                              const std::vector<std::string>&) {
  return {"", notYet()};
}
bool SystemHost::UnitExists(const std::string&) { return false; }
bool SystemHost::UserExists(const std::string&) { return false; }
bool SystemHost::UserInGroup(const std::string&, const std::string&) { return false; }
base::Status SystemHost::WriteFile(const std::string&, std::string_view, mode_t) {
  return base::fail(notYet());
}
bool isExecFailure(std::string_view, const std::optional<base::Err>&) { return true; }

}  // namespace quelto::setup
