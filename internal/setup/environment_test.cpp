#include "internal/setup/environment.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"

namespace quelto::setup {
namespace {

// The entries are read as getenv reads them.
TEST(Environment, FromEntriesReadsLikeGetenv) {
  const char* const entries[] = {
      "PLAIN=value",  "EMPTY=",   "EQUALS=a=b=c",    "TWICE=first",
      "TWICE=second", "NOEQUALS", "SPACED= padded ", nullptr,
  };
  // The same entries as a /proc/PID/environ block, each ended by a NUL byte.
  std::string block;
  for (const char* const* e = entries; *e != nullptr; ++e)
    block.append(*e).push_back('\0');
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"PLAIN", "value"},         {"EMPTY", ""},
      {"EQUALS", "a=b=c"},        {"TWICE", "first"},
      {"NOEQUALS", std::nullopt}, {"SPACED", " padded "},
      {"MISSING", std::nullopt},  {"plain", std::nullopt},
  };
  for (const auto& [form, env] : {std::pair{"entries", Environment::fromEntries(entries)},
                                  std::pair{"block", Environment::fromBlock(block)}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form) + " " + c.name);
      auto got = env.get(c.name);
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
      EXPECT_EQ(env.has(c.name), c.want.has_value());
      EXPECT_EQ(env.value(c.name), c.want.value_or(""));
    }
  }
  EXPECT_FALSE(Environment::fromEntries(nullptr).has("PLAIN"));
  EXPECT_FALSE(Environment::fromBlock("").has("PLAIN"));
}

// A snapshot keeps what the process had when it was taken.
TEST(Environment, FromProcessIsASnapshot) {
  const char* const name = "QUELTO_ENVIRONMENT_TEST_VAR";
  std::optional<Environment> snapshot;
  {
    testing::ScopedEnv set(name, "before");
    snapshot = Environment::fromProcess();
    ::setenv(name, "after", 1);
    EXPECT_EQ(Environment::fromProcess().value(name), "after");
  }
  EXPECT_EQ(snapshot->get(name), std::optional<std::string_view>("before"));
  EXPECT_FALSE(Environment::fromProcess().has(name));

  // And changing the copy leaves the process alone.
  snapshot->set("QUELTO_ENVIRONMENT_TEST_OTHER", "x");
  snapshot->unset(name);
  EXPECT_FALSE(snapshot->has(name));
  EXPECT_EQ(::getenv("QUELTO_ENVIRONMENT_TEST_OTHER"), nullptr);
}

}  // namespace
}  // namespace quelto::setup
