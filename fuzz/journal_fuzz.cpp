// The journal excerpt: at most 12 lines, each a trimmed, non-empty line of the
// journal in the journal's order, none naming a secret setting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/text.h"
#include "internal/setup/startfail.h"

using quelto::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kWords[] = {"quelto.env", "secret_key", "client_secret",
                                                "smtp_password", "bootstrap_admin_password"};
  const std::string journal(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = quelto::setup::sanitizeJournal(journal);
  if (excerpt.empty()) return 0;

  const auto lines = quelto::base::split(excerpt, "\n");
  FUZZ_CHECK(lines.size() <= 12, std::to_string(lines.size()) + " lines from " + show(journal));
  const auto source = quelto::base::split(journal, "\n");
  size_t next = 0;  // the journal line the next kept line may come from
  for (std::string_view line : lines) {
    FUZZ_CHECK(!line.empty() && quelto::base::trimSpace(line) == line, show(excerpt));
    const std::string lower = quelto::base::toLower(line);
    for (std::string_view word : kWords)
      FUZZ_CHECK(lower.find(word) == std::string::npos, show(line) + " names a secret setting");
    while (next < source.size() && quelto::base::trimSpace(source[next]) != line)
      ++next;
    FUZZ_CHECK(next < source.size(), show(line) + " is not a journal line, or out of order");
    ++next;
  }
  return 0;
}
