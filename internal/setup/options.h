// Options: everything the command line and the caller decide for a run.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/setup/environment.h"
#include "internal/setup/host.h"
#include "internal/setup/paths.h"
#include "internal/setup/prompter.h"
#include "internal/setup/records.h"

namespace quelto::setup {

struct Options {
  // The variables the run reads; run() takes them from the process once.
  Environment Env;
  setup::Paths Paths;
  std::shared_ptr<setup::Host> Host;  // null: a SystemHost
  std::ostream* Out = nullptr;        // null: standard output
  std::ostream* ErrOut = nullptr;
  bool NonInteractive = false;
  bool SkipRootCheck = false;
  bool SkipStart = false;
  bool SkipApache = false;
  bool SkipDocker = false;
  bool Container = false;
  // --check: report on the installation, change nothing.
  bool Check = false;
  // --plan: prepare as a run does and report what it would change.
  bool Plan = false;
  std::shared_ptr<setup::Prompter> Prompter;  // null: an IOPrompter when needed
  Answers Preset;
  std::chrono::nanoseconds ReadyTimeout{0};
  std::vector<std::string> PinFiles;
  // Told every secret value as soon as the run knows it, before anything
  // could print it (the run log redacts with them); may be empty.
  std::function<void(const std::vector<std::string>&)> OnSecrets;

  // Container mode switches off the Docker, Apache and start stages.
  void enableContainerMode();
  std::shared_ptr<setup::Host> host() const;
  std::ostream* out() const;
  std::chrono::nanoseconds readyTimeout() const;
};

// The boolean reading of an environment variable: 1/y/yes/true/on and
// 0/n/no/false/off in any letter case; anything else gives def.
bool envBool(const Environment& env, std::string_view name, bool def);
// QUELTO_SETUP_CONTAINER read as a boolean.
bool ContainerModeFromEnv(const Environment& env);

}  // namespace quelto::setup
