// The check report as a JSON document for provisioning systems.
#include <utility>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/setup/check.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/result_file.h"
#include "internal/sys/atomic_file.h"

namespace quelto::setup {

// Renders a finished check report as JSON text by hand, in a fixed key order, and writes that text
// to the file the environment names. The writer calls the renderer only once the path has passed
// its checks, so a rejected path costs no rendering.
std::string checkJSON(const CheckReport& report) {
  std::string out = "{\n";
  out += "  \"schema\": \"quelto-setup-check/1\",\n";
  out += fmt::format("  \"container_mode\": {},\n", report.Container ? "true" : "false");
  out += fmt::format("  \"status\": {},\n", jsonQuote(checkStatusWord(report.overall())));
  // Doubled braces are fmt's escape for literal ones; a single brace would be read as a
  // placeholder.
  out += fmt::format("  \"counts\": {{\"ok\": {}, \"warning\": {}, \"failed\": {}}},\n",
                     report.count(CheckStatus::kOk), report.count(CheckStatus::kWarning),
                     report.count(CheckStatus::kFailed));
  out += "  \"checks\": [";
  for (size_t i = 0; i < report.Lines.size(); ++i) {
    const CheckLine& line = report.Lines[i];
    // The separator goes before each entry, so the last has no trailing comma, which JSON forbids.
    out += i == 0 ? "\n" : ",\n";
    out += fmt::format("    {{\"name\": {}, \"status\": {}, \"reason\": {}}}", jsonQuote(line.name),
                       jsonQuote(checkStatusWord(line.status)), jsonQuote(line.reason));
  }
  // An empty list closes on the same line, giving [].
  out += report.Lines.empty() ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

base::Status writeCheckFileFromEnv(const Environment& env, const CheckReport& report) {
  const std::string path(env.value(kResultFileVariable));
  if (path.empty()) return {};
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash, such as "/tmp/out/", leaves an empty name; "out.json" without a
  // slash is its own name.
  if (name.empty() || name == "." || name == "..")
    return base::fail(Fail(kResultFileNotWritten, base::errorf("{} does not name a file", path)));
  // Like the run's result file: 0600 whatever the umask, replaced whole.
  if (auto st = sys::replaceFile(path, checkJSON(report), {.mode = 0600}); !st)
    return base::fail(Fail(kResultFileNotWritten, st.error()));
  return {};
}

}  // namespace quelto::setup
