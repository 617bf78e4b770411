// quelto-setup: configures a Dedicated Quelto installation.
#include <string>
#include <vector>

#include "internal/setup/cli.h"
#include "internal/setup/environment.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The environment is read here, once; the run sees only this copy.
  return quelto::setup::run(args, quelto::setup::Environment::fromProcess());
}
