// The systemd summary: one line or nothing, in one of its three forms, and
// decided by the last ExecMainStatus and Result lines of the output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/setup/startfail.h"

using quelto::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::string line = quelto::setup::formatSystemdShow(output);
  FUZZ_CHECK(line.find('\n') == std::string::npos, show(output) + " gave " + show(line));
  FUZZ_CHECK(line.empty() || line.starts_with("status=") || line.starts_with("result="),
             show(output) + " gave " + show(line));

  struct Case {
    std::string_view tail;
    std::string_view want;
  };
  static constexpr Case kTails[] = {
      {"\nExecMainStatus=\nResult=\n", ""},
      {"\nExecMainStatus=203\nResult=exit-code\n", "status=203/EXEC"},
      {"\nResult=timeout\nExecMainStatus=\n", "result=timeout"},
      {"\nExecMainStatus= 1 \nResult=signal\n", "status=1 result=signal"},
  };
  for (const Case& c : kTails) {
    const std::string got = quelto::setup::formatSystemdShow(output + std::string(c.tail));
    FUZZ_CHECK(got == c.want, show(output) + " + " + show(c.tail) + " gave " + show(got));
  }
  return 0;
}
