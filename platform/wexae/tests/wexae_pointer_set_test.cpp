// The decision step's set of pointers.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "wexae_pointer_set.h"

namespace wexae_test {
namespace {

TEST(PointerSet, HoldsEachPointerOnceThroughGrowingAndClearing) {
  // Neighbouring addresses (the set's usual members lie in one arena) and
  // enough of them to grow the room several times.
  std::vector<long> storage(5000);
  wexae::decide::PointerSet set;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < storage.size(); i += 2) ASSERT_TRUE(set.insert(&storage[i])) << i;
    for (std::size_t i = 0; i < storage.size(); i += 2) EXPECT_FALSE(set.insert(&storage[i])) << i;
    EXPECT_EQ(set.size(), storage.size() / 2);
    for (std::size_t i = 0; i < storage.size(); ++i) {
      EXPECT_EQ(set.count(&storage[i]), i % 2 == 0 ? 1u : 0u) << i;
    }
    set.clear();
    EXPECT_TRUE(set.empty());
    for (std::size_t i = 0; i < storage.size(); ++i) EXPECT_EQ(set.count(&storage[i]), 0u) << i;
  }
  EXPECT_EQ(wexae::decide::PointerSet().count(&storage[0]), 0u);
}

}  // namespace
}  // namespace wexae_test
