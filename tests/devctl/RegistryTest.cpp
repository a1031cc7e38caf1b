// The registry behind every plug-in point: the duplicate rule, a second
// unique field, registration order, removal, and registrations racing look-ups.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KELRegistry.h"

namespace registrytest_cpp {

namespace {

struct Model {
  int type;
  std::string text;
};

// Fixes the key and value types and leaves only the duplicate rule open, as that is what differs
// between the tests.
template <typename Rule>
using Models = KELRegistry<std::string, Model, Rule>;

TEST(RegistryTest, TheDuplicateRuleDecidesWhoWins) {
  Models<KELRefuseDuplicates> refusing;
  EXPECT_TRUE(refusing.Add("a", {1, "first"}));
  EXPECT_FALSE(refusing.Add("a", {2, "second"}));
  EXPECT_EQ(refusing.Find("a")->text, "first");

  Models<KELReplaceDuplicates> replacing;
  EXPECT_TRUE(replacing.Add("a", {1, "first"}));
  // Kept across the second Add to show that a replacement is written into the existing entry, so a
  // pointer from Find still points at it.
  const Model* before = replacing.Find("a");
  EXPECT_TRUE(replacing.Add("a", {2, "second"}));
  EXPECT_EQ(replacing.Get("a")->text, "second");
  EXPECT_EQ(replacing.Find("a"), before);  // replaced in place
}

TEST(RegistryTest, ASecondUniqueFieldIsCheckedAgainstEveryEntry) {
  // Builds the predicate given to Add with an entry. A match under another key refuses the entry:
  // "b" is a new key, but "a" already holds type 1.
  auto sameType = [](int type) { return [type](const Model& m) { return m.type == type; }; };
  Models<KELRefuseDuplicates> refusing;
  EXPECT_TRUE(refusing.Add("a", {1, ""}, sameType(1)));
  EXPECT_FALSE(refusing.Add("b", {1, ""}, sameType(1)));
  EXPECT_FALSE(refusing.Contains("b"));

  // Replacing an entry does not clash with the entry it replaces.
  Models<KELReplaceDuplicates> replacing;
  EXPECT_TRUE(replacing.Add("a", {1, "old"}, sameType(1)));
  EXPECT_TRUE(replacing.Add("a", {1, "new"}, sameType(1)));
  EXPECT_FALSE(replacing.Add("b", {1, ""}, sameType(1)));
  EXPECT_EQ(replacing.Get("a")->text, "new");
}

TEST(RegistryTest, FindIfAnswersTheEarliestRegistrationAndRemoveForgets) {
  Models<KELRefuseDuplicates> models;
  // Added in descending key order, so that registration order and sorted order give different
  // answers.
  for (const char* key : {"z", "m", "a"}) models.Add(key, {7, key});
  auto typeSeven = [](const Model& m) { return m.type == 7; };
  EXPECT_EQ(models.FindIf(typeSeven)->text, "z");  // not the smallest key

  EXPECT_TRUE(models.Remove("z"));
  EXPECT_FALSE(models.Remove("z"));
  EXPECT_EQ(models.Find("z"), nullptr);
  EXPECT_FALSE(models.Get("z").has_value());
  EXPECT_EQ(models.FindIf(typeSeven)->text, "m");
  EXPECT_TRUE(models.Add("z", {7, "again"}));  // a removed key may come back
  // The returning "z" joins at the end, making the order m, a, z.
  EXPECT_EQ(models.FindIf(typeSeven)->text, "m");
}

TEST(RegistryTest, RegistrationsFromManyThreadsAreAllKept) {
  Models<KELRefuseDuplicates> models;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&models, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads use separate key ranges, 0 to 199, 1000 to 1199 and so on, so the refusing
        // rule has no duplicate to drop and all 800 entries must be there.
        models.Add(std::to_string(t * 1000 + i), {i, ""});
        // Looks up keys that the first thread may be adding at that moment. Either answer is
        // right, so the result is ignored.
        models.Get(std::to_string(i));
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(models.Contains(std::to_string(t * 1000 + i)));
}

}  // namespace

}  // namespace registrytest_cpp
