// quelto-setup: configures a Dedicated Quelto installation.
#include <string>
#include <vector>

#include "internal/setup/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quelto::setup::run(args);
}
