// ParseEnvFile and walkEnvFile's visits must give the same assignments, the
// first of each key winning, on large files with many repeats.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/config/env_reader.h"

namespace quelto::config {
namespace {

namespace fs = std::filesystem;

class GeneratedFile {
 public:
  explicit GeneratedFile(const std::string& content) {
    std::string tmpl = (fs::temp_directory_path() / "envfile-map-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/quelto.env";
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~GeneratedFile() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Mixed lines over a key space of the given size: repeats, quotes, escapes,
// comments, export, keys that share long prefixes or differ only at the end,
// keys outside ASCII, empty values.
std::string generate(size_t lines, size_t keySpace, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, keySpace - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    const size_t k = pick(rng);
    std::string key = (k % 7 == 0) ? "CL\xc3\x89_" + std::to_string(k)
                                   : "QUELTO_SETTING_" + std::to_string(k) + "_VALUE";
    const std::string v = "value" + std::to_string(i);
    switch (kind(rng)) {
      case 0:
        text += "# comment " + v + "\n";
        break;
      case 1:
        text += "\n";
        break;
      case 2:
        text += "export " + key + "=" + v + "\n";
        break;
      case 3:
        text += key + "='single " + v + "'\n";
        break;
      case 4:
        text += key + "=\"esc\\\"aped\\n" + v + "\"\r\n";
        break;
      case 5:
        text += key + "=" + v + " # inline\n";
        break;
      case 6:
        text += "  " + key + " =\n";
        break;
      default:
        text += key + "=" + v + "\n";
    }
  }
  return text;
}

TEST(ParseEnvFile, SameAssignmentsAsTheWalkFirstOneWinning) {
  struct Case {
    const char* name;
    size_t lines, keySpace;
  } cases[] = {
      {"one key repeated", 2000, 1},
      {"few keys, many repeats", 20000, 50},
      {"keys mostly distinct", 60000, 1000000},
      {"about as many keys as lines", 30000, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedFile file(generate(c.lines, c.keySpace, 11));
    EnvMap walked;
    auto st = walkEnvFile(file.path(), [&walked](const std::string& k, const std::string& v) {
      walked.try_emplace(k, v);
      return base::Status();
    });
    ASSERT_TRUE(st) << st.error().message();
    auto parsed = ParseEnvFile(file.path());
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size(), walked.size());
    EXPECT_TRUE(*parsed == walked);
  }
}

}  // namespace
}  // namespace quelto::config
