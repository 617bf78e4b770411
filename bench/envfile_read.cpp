// Reads one env file with the tool's reader, for bench/compare.sh:
//   envfile_read FILE             prints the number of keys
//   envfile_read --dump FILE      prints each key and value, each ended by NUL
//   envfile_read --repeat N FILE  parses N times after N/5 (at least 3) more,
//                                 prints the median and the least time of one
//                                 parse in microseconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/env_reader.h"

namespace {

int parseError(const quelto::base::Err& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (!((argc == 2) || (argc == 3 && mode == "--dump") || (argc == 4 && mode == "--repeat"))) {
    std::fprintf(stderr, "usage: envfile_read [--dump | --repeat N] FILE\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  if (mode == "--repeat") {
    const long runs = std::max(1L, std::strtol(argv[2], nullptr, 10));
    const long warm = std::max(3L, runs / 5);
    std::vector<double> micros;
    for (long i = 0; i < warm + runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto env = quelto::config::ParseEnvFile(path);
      const auto stop = std::chrono::steady_clock::now();
      if (!env) return parseError(env.error());
      if (i >= warm)
        micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%.3f %.3f\n", micros[micros.size() / 2], micros.front());
    return 0;
  }
  auto env = quelto::config::ParseEnvFile(path);
  if (!env) return parseError(env.error());
  if (mode == "--dump") {
    for (const auto& [key, value] : *env) {
      std::fwrite(key.data(), 1, key.size(), stdout);
      std::fputc('\0', stdout);
      std::fwrite(value.data(), 1, value.size(), stdout);
      std::fputc('\0', stdout);
    }
    return 0;
  }
  std::printf("%zu\n", env->size());
  return 0;
}
