// Writer then reader: every map the writer accepts reads back as the same map,
// less the keys it leaves out for blank values, and the writer refuses only
// what the reader could not take back. The maps come either from the fuzzer's
// bytes (the fixed keys and any key bytes, any value bytes) or from reading
// the input as an env file first, as a rerun over an existing file does.
// Without the writer's content check, only maps the reader could take back
// are rendered and read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/env_writer.h"

namespace {

using quelto::config::EnvMap;
using quelto::fuzz::show;

constexpr size_t kLineLimit = 1024 * 1024;

// A key is usable when the reader gives it back unchanged from "KEY=x".
bool readerKey(std::string_view key) {
  auto parsed = quelto::config::parseEnvLine(std::string(key) + "=x");
  return parsed && *parsed && (*parsed)->key == key;
}

EnvMap mapFromBytes(FuzzedDataProvider& in) {
  EnvMap env;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    std::string key;
    if (in.ConsumeBool()) {
      const auto& order = quelto::setup::kEnvKeyOrder;
      key = std::string(order[in.ConsumeIntegralInRange<size_t>(0, order.size() - 1)]);
    } else {
      key = in.ConsumeRandomLengthString(32);
#ifndef QUELTO_FUZZ_HAVE_checkEnvFileContent
      if (!readerKey(key)) continue;  // nothing else would stop it
#endif
    }
    env.insert_or_assign(key, in.ConsumeRandomLengthString(512));
  }
  return env;
}

bool linesFit(std::string_view text) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return text.size() < kLineLimit;
    if (lf + 1 > kLineLimit) return false;
    text.remove_prefix(lf + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quelto::fuzz::ScratchFile scratch;
  if (size == 0) return 0;

  EnvMap env;
  if (data[0] & 1) {
    scratch.write(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    auto read = quelto::config::ParseEnvFile(scratch.path());
    if (!read) return 0;
    env = std::move(*read);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    env = mapFromBytes(in);
    // Now and then one value repeated to about the reader's line limit, where
    // doubled backslashes and quotes tip its line over the limit or not.
    if ((data[0] & 0x3E) == 0x02 && !env.empty()) {
      const auto last = std::prev(env.end());
      const std::string_view value = last->second;
      if (!value.empty()) {
        const size_t want = kLineLimit / 2 + (data[0] >> 6) * (kLineLimit / 6);
        std::string grown;
        grown.reserve(want + value.size());
        while (grown.size() < want)
          grown += value;
        env.insert_or_assign(last->first, grown);
      }
    }
  }

  const std::string text = quelto::setup::renderEnvFile(env);
  bool keysRead = true;  // every written key reads back as itself
  for (const auto& [key, value] : env)
    if (!quelto::base::trimSpace(value).empty() && !readerKey(key)) keysRead = false;
#ifdef QUELTO_FUZZ_HAVE_checkEnvFileContent
  // The writer refuses exactly the content the reader could not take back.
  auto check = quelto::setup::checkEnvFileContent(env);
  if (!check) {
    FUZZ_CHECK(!linesFit(text) || !keysRead,
               "refused readable content: " + check.error().message());
    return 0;
  }
#else
  if (!linesFit(text) || !keysRead) return 0;  // beyond what the reader takes
#endif
  scratch.write(text);
  auto back = quelto::config::ParseEnvFile(scratch.path());
  FUZZ_CHECK(back.has_value(),
             "rendered file not readable: " + (back ? std::string() : back.error().message()) +
                 "\n" + show(text));

  EnvMap want;
  for (const auto& [key, value] : env)
    if (!quelto::base::trimSpace(value).empty()) want.try_emplace(key, value);
  for (const auto& [key, value] : want) {
    auto it = back->find(key);
    FUZZ_CHECK(it != back->end(), "key lost: " + show(key));
    FUZZ_CHECK(it->second == value, "value of " + show(key) + " changed: " + show(value) +
                                        " read back as " + show(it->second));
  }
  FUZZ_CHECK(back->size() == want.size(),
             "extra keys read back: " + std::to_string(back->size() - want.size()));
  return 0;
}
