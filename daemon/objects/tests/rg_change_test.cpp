// A changed definition applied to a group object: what is given changes,
// what is not given stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"

namespace {

TEST(RGChange, OnlyTheGivenValuesChange) {
  RG g;
  g.setName("before");
  // A Change starts with its values not given, and only those assigned here may reach the group.
  // Member location and nominal state must therefore keep their defaults, 0 and OFFLINE.
  RG::Change first;
  first.name = "after";
  first.priority = 12u;
  g.changeRGObj(first);
  EXPECT_STREQ("after", g.getNameConst());
  EXPECT_EQ(12u, g.getPriority());
  EXPECT_EQ(0u, g.getMbrLoc());
  EXPECT_EQ(TARN_OPSTATE_OFFLINE, g.getNominalState());

  // A fresh Change, so name and priority are not given this time: "after" and 12 from the first
  // change must survive.
  RG::Change second;
  second.memberLocation = 1u;
  second.desiredState = TARN_OPSTATE_ONLINE;
  g.changeRGObj(second);
  EXPECT_STREQ("after", g.getNameConst());
  EXPECT_EQ(12u, g.getPriority());
  EXPECT_EQ(1u, g.getMbrLoc());
  EXPECT_EQ(TARN_OPSTATE_ONLINE, g.getNominalState());
}

TEST(RGChange, AGivenRequestListReplacesTheStoredOne) {
  RG g;
  g.setName("requests");
  request r(REQ_ONLINE, 1, kSrcOperator, false);
  r.token = {7, {8, 9}};
  qn_array_t* list = toRequestsValue({r});
  ASSERT_NE(list, nullptr);
  RG::Change change;
  change.requests = list;
  g.changeRGObj(change);
  qn_value_t v{};
  v.array = list;
  // The list is freed before the stored requests are read. The group must hold its own copy by
  // then, since changeRGObj takes no ownership of the caller's array.
  RMFreeValue(QN_SD_PTR_ARRAY, &v);
  RequestList stored = g.copyRequests();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(7u, stored.front().token.nodeID);
  // Not given: the list stays.
  g.changeRGObj(RG::Change{});
  EXPECT_EQ(1u, g.copyRequests().size());
}

}  // namespace
