// The env map against std::map, the container it stands in for: the same
// answers after any sequence of edits, copies and moves, and views that stay
// valid while other entries change.
#include "internal/config/envmap.h"

#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelto::config {
namespace {

using Model = std::map<std::string, std::string>;

void expectSame(const EnvMap& got, const Model& want) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.empty(), want.empty());
  auto w = want.begin();
  for (const auto& [key, value] : got) {
    ASSERT_EQ(key, w->first);
    ASSERT_EQ(value, w->second) << "key " << key;
    ++w;
  }
}

TEST(EnvMap, EditsCopiesAndMovesAnswerAsStdMapDoes) {
  std::mt19937 rng(5);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto value = [&] {
    // Mostly short; now and then tens of kilobytes, and once in a while past
    // a megabyte.
    const int kind = pick(200);
    const size_t size = kind == 0   ? (size_t{1} << 20) + static_cast<size_t>(pick(4096))
                        : kind < 10 ? static_cast<size_t>(70'000 + pick(1000))
                                    : static_cast<size_t>(pick(40));
    return std::string(size, static_cast<char>('a' + pick(26)));
  };

  EnvMap env;
  Model model;
  std::optional<EnvMap> kept;  // a copy taken earlier, with its model
  Model keptModel;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "K" + std::to_string(pick(300));
    switch (pick(8)) {
      case 0:
      case 1: {
        const std::string v = value();
        EXPECT_EQ(env.insert_or_assign(key, v), !model.contains(key));
        model.insert_or_assign(key, v);
        break;
      }
      case 2:
      case 3: {
        const std::string v = value();
        EXPECT_EQ(env.try_emplace(key, v), model.try_emplace(key, v).second);
        break;
      }
      case 4:
        EXPECT_EQ(env.erase(key), model.erase(key));
        break;
      case 5: {
        const char digit = static_cast<char>('0' + pick(10));
        auto endsWith = [digit](std::string_view k) { return k.back() == digit; };
        EXPECT_EQ(erase_if(env, [&](const auto& kv) { return endsWith(kv.first); }),
                  std::erase_if(model, [&](const auto& kv) { return endsWith(kv.first); }));
        break;
      }
      case 6:
        kept = env;
        keptModel = model;
        break;
      default:
        if (kept) {
          // The earlier copy takes over; the map it replaces goes.
          env = std::move(*kept);
          model = keptModel;
          kept.reset();
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectSame(env, model)) << "step " << step;
    EXPECT_EQ(env.contains(key), model.contains(key));
    EXPECT_EQ(env.count(key), model.count(key));
    if (auto it = env.find(key); it != env.end()) {
      EXPECT_EQ(it->second, model.at(key));
    }
  }
  if (kept) expectSame(*kept, keptModel);
}

TEST(EnvMap, ViewsSurviveOtherEditsAndCopiesOwnTheirBytes) {
  EnvMap env{{"A", "first value"}, {"B", "other"}};
  // A value set from a view of the map itself, its own included.
  env.insert_or_assign("A", env.at("A").substr(0, 5));
  env.insert_or_assign("B", env.at("A"));
  EXPECT_EQ(env.at("A"), "first");
  EXPECT_EQ(env.at("B"), "first");

  // A view of one entry stays valid while other keys come and go.
  const std::string_view a = env.at("A");
  for (int i = 0; i < 200; ++i)
    env.try_emplace("K" + std::to_string(i), std::string(40, 'x'));
  for (int i = 0; i < 200; i += 2)
    env.erase("K" + std::to_string(i));
  EXPECT_EQ(a, "first");
  erase_if(env, [](const auto& kv) { return kv.first.starts_with("K"); });

  std::optional<EnvMap> original(std::in_place, env);
  EnvMap copy = *original;
  original->insert_or_assign("A", "changed");
  original.reset();
  EXPECT_EQ(copy, (EnvMap{{"A", "first"}, {"B", "first"}}));

  EnvMap moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_EQ(copy.begin(), copy.end());
  copy.insert_or_assign("C", "reused");
  EXPECT_EQ(copy.at("C"), "reused");
  EXPECT_EQ(moved.size(), 2u);
}

TEST(EnvMap, OrdersByByteValueAndKeepsTheFirstOfRepeatedKeys) {
  const EnvMap env{{"b", "1"}, {"\xc3\x89", "2"}, {"B", "3"}, {"b", "4"}, {"_", "5"}, {"", "6"}};
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : env)
    keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("", "B", "_", "b", "\xc3\x89"));
  EXPECT_EQ(env.at("b"), "1");
  EXPECT_THROW((void)env.at("missing"), std::out_of_range);

  EnvMap cleared = env;
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(cleared.find("b"), cleared.end());
  EXPECT_EQ(env.size(), 5u);
}

}  // namespace
}  // namespace quelto::config
