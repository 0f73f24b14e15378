// A changed equivalency definition: what changes, and the validity that
// follows a new minimum at once.
#include <gtest/gtest.h>

#include <string>

#include "morvane/objects/Equivalency.h"

namespace {

// Three members meet the minimum of 1, so the invalid count starts at 0. A minimum of 5 is above 3
// and adds one unit; 4 is still above 3 and adds none; 3 takes the unit back.
TEST(EquivalencyChange, ANewMinimumMovesTheValidityAcrossTheMemberCount) {
  Equivalency e(1);
  e.incMembCnt(3, false);
  ASSERT_EQ(e.getInvalidCt(), 0);
  EXPECT_TRUE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ANY, 5, nullptr));
  EXPECT_EQ(e.getMinimum(), 5u);
  EXPECT_EQ(e.getInvalidCt(), 1);
  // Still above the count: no second unit.
  EXPECT_TRUE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ANY, 4, nullptr));
  EXPECT_EQ(e.getInvalidCt(), 1);
  // A minimum equal to the member count is met: the unit goes at 3 and need not wait for a lower
  // value.
  EXPECT_TRUE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ANY, 3, nullptr));
  EXPECT_EQ(e.getInvalidCt(), 0);
  EXPECT_TRUE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ANY, 1, nullptr));
  EXPECT_EQ(e.getInvalidCt(), 0);
}

TEST(EquivalencyChange, OnlyWhatDiffersCountsAsAChange) {
  Equivalency e(2, ORDERED);
  e.setName("nodes");
  e.setMbrClass("Quor.PeerNode");
  EXPECT_FALSE(e.changeEqObj("nodes", "Quor.PeerNode", nullptr, nullptr, ORDERED, 2, nullptr));
  // Null texts and a minimum of 0 mean "leave as it is": 0 differs from the 2 held here, yet
  // nothing counts as changed.
  EXPECT_FALSE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ORDERED, 0, nullptr));
  EXPECT_TRUE(e.changeEqObj("peers", nullptr, nullptr, nullptr, ORDERED, 2, nullptr));
  EXPECT_STREQ(e.getNameConst(), "peers");
  EXPECT_TRUE(e.changeEqObj(nullptr, nullptr, nullptr, nullptr, ANY, 2, nullptr));
  EXPECT_EQ(e.getPolicy(), ANY);
  EXPECT_EQ(e.getMbrClass(), "Quor.PeerNode");
}

}  // namespace
