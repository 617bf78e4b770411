// Reads one env file with the tool's reader, for timing from the outside
// (bench/compare.sh): prints the number of keys.
#include <cstdio>

#include "internal/config/envfile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: envfile_read FILE\n");
    return 2;
  }
  auto env = quelto::config::ParseEnvFile(argv[1]);
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", env->size());
  return 0;
}
