// Throughput of the env file reader on a large generated file of mixed lines.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/config/env_reader.h"

namespace {

namespace fs = std::filesystem;

// A temporary directory with one generated env file of about size bytes.
class GeneratedEnvFile {
 public:
  explicit GeneratedEnvFile(size_t size, bool distinctKeys) {
    std::string tmpl = (fs::temp_directory_path() / "envfile-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/quelto.env";

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> len(4, 120);
    std::string text;
    text.reserve(size + 256);
    for (size_t i = 0; text.size() < size; ++i) {
      const std::string key =
          "QUELTO_SETTING_" + std::to_string(distinctKeys ? i : i % 512) + "_VALUE";
      const std::string word(static_cast<size_t>(len(rng)), static_cast<char>('a' + i % 26));
      switch (kind(rng)) {
        case 0:
          text += "# comment line about " + word + "\n";
          break;
        case 1:
          text += "\n";
          break;
        case 2:
          text += "export " + key + "=" + word + "\n";
          break;
        case 3:
          text += key + "='single quoted " + word + "'\n";
          break;
        case 4:
          text += key + "=\"double \\\"quoted\\\" " + word + "\\n\\tnext\"\n";
          break;
        case 5:
          text += key + "=" + word + " # inline comment\r\n";
          break;
        case 6:
          text += "  " + key + " = /var/lib/quelto/" + word + "?a=b#c\n";
          break;
        default:
          text += key + "=" + word + "\n";
      }
    }
    std::ofstream(path_, std::ios::binary) << text;
    bytes_ = text.size();
  }
  ~GeneratedEnvFile() { fs::remove_all(dir_); }
  GeneratedEnvFile(const GeneratedEnvFile&) = delete;
  GeneratedEnvFile& operator=(const GeneratedEnvFile&) = delete;

  const std::string& path() const { return path_; }
  size_t bytes() const { return bytes_; }

 private:
  std::string dir_;
  std::string path_;
  size_t bytes_ = 0;
};

// ParseEnvFile: reading, parsing and building the map, on a file of about a
// quelto.env's size and on large ones (the reader takes at most 8 MiB). With
// repeated keys the map stays small and the grammar dominates; with distinct
// keys the map grows.
void BM_ParseEnvFile(benchmark::State& state) {
  const GeneratedEnvFile file(static_cast<size_t>(state.range(0)) << 10, state.range(1) != 0);
  for (auto _ : state) {
    auto env = quelto::config::ParseEnvFile(file.path());
    if (!env) {
      state.SkipWithError(env.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(env->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.bytes()));
}
BENCHMARK(BM_ParseEnvFile)
    ->ArgNames({"KiB", "distinct"})
    ->Args({2, 1})
    ->Args({6 * 1024, 0})
    ->Args({6 * 1024, 1})
    ->Unit(benchmark::kMicrosecond);

// walkEnvFile with a visitor that keeps nothing: the reader and the grammar.
void BM_WalkEnvFile(benchmark::State& state) {
  const GeneratedEnvFile file(static_cast<size_t>(state.range(0)) << 10, false);
  for (auto _ : state) {
    size_t values = 0;
    auto st = quelto::config::walkEnvFile(file.path(),
                                          [&values](const std::string&, const std::string& value) {
                                            values += value.size();
                                            return quelto::base::Status();
                                          });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.bytes()));
}
BENCHMARK(BM_WalkEnvFile)->ArgName("KiB")->Arg(6 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
