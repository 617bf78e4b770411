/*
 * Feeds hand-made input to the argument parser, the boolean environment reader and the option
 * defaults, and compares the results. The parsing tests look either at the options of a successful
 * parse or at the message of the argument that stopped it. The environment test builds its own
 * Environment, so the variables of the test process play no part. No run is started here.
 */
#include "internal/setup/cli.h"

#include <gtest/gtest.h>

namespace quelto::setup {
namespace {

TEST(ParseArgs, RecognisedArgumentsInAnyOrder) {
  auto a = parseArgs({"--container", "--non-interactive"});
  // A repeated switch is accepted and changes nothing: --container given twice still parses.
  auto b = parseArgs({"--non-interactive", "--container", "--container"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->options.Container && a->options.NonInteractive && !a->help);
  EXPECT_TRUE(b->options.Container && b->options.NonInteractive && !b->help);
  auto none = parseArgs({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->options.NonInteractive || none->options.Container || none->help ||
               none->options.Check || none->options.Plan);
  // The check combines with both switches, in any order: --non-interactive
  // changes nothing for it (it asks nothing), --container narrows it.
  for (const auto& args : {std::vector<std::string>{"--check"},
                           {"--check", "--container", "--non-interactive"},
                           {"--non-interactive", "--check", "--check"}}) {
    auto c = parseArgs(args);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->options.Check && !c->help);
  }
  for (const auto& args :
       {std::vector<std::string>{"--plan"}, {"--non-interactive", "--plan", "--container"}}) {
    auto p = parseArgs(args);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->options.Plan && !p->options.Check && !p->help);
  }
}

TEST(ParseArgs, StopsAtTheFirstDecisiveArgument) {
  // An empty err means the parse must succeed with the given help flag; otherwise err is the whole
  // message. The last argument decides nothing once an earlier one has: --help before --bogus is
  // help, the reverse is an error.
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string err;
  } cases[] = {
      {{"-h"}, true, ""},
      {{"--non-interactive", "--help"}, true, ""},
      {{"--help", "--bogus"}, true, ""},
      {{"--bogus", "--help"}, false, "unknown argument --bogus"},
      {{"--container=1"}, false, "unknown argument --container=1"},
      {{"-help"}, false, "unknown argument -help"},
      {{"--Help"}, false, "unknown argument --Help"},
      {{"-n"}, false, "unknown argument -n"},
      {{" --container"}, false, "unknown argument  --container"},
      {{"--check", "-h"}, true, ""},
      {{"--plan", "-h"}, true, ""},
      {{"--plans"}, false, "unknown argument --plans"},
      {{"--checks"}, false, "unknown argument --checks"},
      {{"-c"}, false, "unknown argument -c"},
  };
  for (const auto& c : cases) {
    // The trace names the case by its first argument, so args must not be empty here.
    SCOPED_TRACE(c.args.front());
    auto r = parseArgs(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->help, c.help);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(EnvBool, ReadsTheTwoWordListsAndFallsBack) {
  // The value "2" is in neither word list and appears with both defaults: one default alone could
  // not tell a fallback from a fixed result.
  struct Case {
    const char* value;  // nullptr: unset
    bool def;
    bool want;
  } cases[] = {
      {nullptr, true, true}, {"", false, false},         {"  Yes ", false, true},
      {"ON", false, true},   {"1", false, true},         {"y", false, true},
      {"true", false, true}, {"0", true, false},         {"No", true, false},
      {"off", true, false},  {"2", true, true},          {"2", false, false},
      {"ja", true, true},    {"\tfalse\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Environment env;
    // A null value leaves env without the variable, which keeps "unset" apart from "set to the
    // empty text".
    if (c.value) env = Environment{{"QUELTO_TEST_BOOL", c.value}};
    EXPECT_EQ(envBool(env, "QUELTO_TEST_BOOL", c.def), c.want);
  }
}

TEST(Options, EffectiveValues) {
  Options o;
  o.Container = true;
  o.enableContainerMode();
  EXPECT_TRUE(o.SkipDocker && o.SkipApache && o.SkipStart && o.Preset.Container);
  EXPECT_EQ(o.readyTimeout(), std::chrono::seconds(120));
  // A negative timeout counts as not set and gives the 120 seconds, while one nanosecond is
  // positive and is taken as it is.
  o.ReadyTimeout = std::chrono::nanoseconds(-5);
  EXPECT_EQ(o.readyTimeout(), std::chrono::seconds(120));
  o.ReadyTimeout = std::chrono::nanoseconds(1);
  EXPECT_EQ(o.readyTimeout(), std::chrono::nanoseconds(1));
  EXPECT_NE(o.host(), nullptr);
  EXPECT_NE(o.out(), nullptr);

  // Without Container the call must leave the skip switches and the preset alone.
  Options plain;
  plain.enableContainerMode();
  EXPECT_FALSE(plain.SkipDocker || plain.SkipApache || plain.SkipStart || plain.Preset.Container);
}

}  // namespace
}  // namespace quelto::setup
