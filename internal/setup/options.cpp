/*
 * Supplies the defaults a run's options leave open: a null host or stream, or a timeout below one
 * nanosecond, is replaced in the getter's result while the field stays as it was. Environment
 * switches are read by word.
 */
#include "internal/setup/options.h"

#include <iostream>

#include "internal/base/text.h"

namespace quelto::setup {

void Options::enableContainerMode() {
  // Calling this again changes nothing, so both Plan and planRun may do it.
  if (!Container) return;
  SkipDocker = true;
  SkipApache = true;
  SkipStart = true;
  Preset.Container = true;
}

std::shared_ptr<setup::Host> Options::host() const {
  if (Host) return Host;
  // Without a set Host each call makes a new object, so planRun asks once and keeps the pointer.
  return std::make_shared<SystemHost>();
}

std::ostream* Options::out() const {
  return Out ? Out : &std::cout;
}

std::chrono::nanoseconds Options::readyTimeout() const {
  if (ReadyTimeout >= std::chrono::nanoseconds(1)) return ReadyTimeout;
  return std::chrono::seconds(120);
}

bool envBool(const Environment& env, std::string_view name, bool def) {
  std::string value = base::toLower(base::trimSpace(env.value(name)));
  if (value.empty()) return def;
  if (value == "1" || value == "y" || value == "yes" || value == "true" || value == "on")
    return true;
  if (value == "0" || value == "n" || value == "no" || value == "false" || value == "off")
    return false;
  return def;
}

bool ContainerModeFromEnv(const Environment& env) {
  return envBool(env, "QUELTO_SETUP_CONTAINER", false);
}

}  // namespace quelto::setup
