// Host name normalisation: whatever it accepts is a canonical DNS name that it
// took from the input as written, and that normalises to itself again, bare
// or as an https URL. Its URL reader agrees with libcurl's parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/text.h"
#include "internal/setup/hostname.h"
#include "internal/setup/testing/curl_url_host.h"

namespace {

using quelto::fuzz::show;

void checkCanonical(const std::string& h, const std::string& input) {
  const std::string where = show(input) + " gave " + show(h);
  FUZZ_CHECK(!h.empty() && h.size() <= 253, where);
  FUZZ_CHECK(h.back() != '.', where);
  size_t labels = 0;
  for (std::string_view label : quelto::base::split(h, ".")) {
    ++labels;
    FUZZ_CHECK(!label.empty() && label.size() <= 63, where);
    FUZZ_CHECK(label.front() != '-' && label.back() != '-', where);
    for (char c : label)
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', where);
  }
  FUZZ_CHECK(labels >= 2, where);
}

void checkSameAsCurl(const std::string& text) {
  quelto::setup::URLHost ours, curls;
  const bool gotOurs = quelto::setup::parseURLHost(text, ours);
  const bool gotCurls = quelto::setup::testing::curlParseURLHost(text, curls);
  FUZZ_CHECK(gotOurs == gotCurls,
             show(text) + (gotOurs ? " read, libcurl refuses it" : " refused, libcurl reads it"));
  if (gotOurs) FUZZ_CHECK(ours.scheme == curls.scheme && ours.host == curls.host, show(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkSameAsCurl(input);
  checkSameAsCurl("https://" + input);
  auto h = quelto::setup::NormalizeHostname(input);
  if (!h) {
    FUZZ_CHECK(!h.error().message().empty(), show(input));
    return 0;
  }
  checkCanonical(*h, input);
  // The name is the operator's own, lower-cased: never one a URL parser made up.
  FUZZ_CHECK(quelto::base::toLower(input).find(*h) != std::string::npos,
             show(input) + " gave " + show(*h));

  for (const std::string& again : {*h, *h + ".", quelto::base::toLower(*h), "HTTPS://" + *h + "/",
                                   quelto::setup::PublicURL(*h)}) {
    auto h2 = quelto::setup::NormalizeHostname(again);
    FUZZ_CHECK(h2.has_value(), show(again) + " refused: " + (h2 ? "" : h2.error().message()));
    FUZZ_CHECK(*h2 == *h, show(again) + " gave " + show(*h2));
  }
  return 0;
}
