// The os-release reader: one value per key, each without LF, '=' in no key,
// no quote left at either end of a value; a later line replaces an earlier
// one and a trailing comment changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/setup/docker.h"

using quelto::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto fields = quelto::setup::parseOSRelease(text);
  for (const auto& [key, value] : fields) {
    FUZZ_CHECK(key.find('=') == std::string::npos && key.find('\n') == std::string::npos,
               show(key));
    FUZZ_CHECK(value.find('\n') == std::string::npos, show(value));
    if (!value.empty()) {
      FUZZ_CHECK(value.front() != '"' && value.front() != '\'', show(value));
      FUZZ_CHECK(value.back() != '"' && value.back() != '\'', show(value));
    }
  }

  FUZZ_CHECK(quelto::setup::parseOSRelease(text + "\n# comment\n") == fields,
             "a comment line changed the fields of " + show(text));

  const auto later = quelto::setup::parseOSRelease(text + "\nVERSION_CODENAME=\"noble\"\n");
  auto it = later.find("VERSION_CODENAME");
  FUZZ_CHECK(it != later.end() && it->second == "noble", "the last line lost in " + show(text));
  return 0;
}
