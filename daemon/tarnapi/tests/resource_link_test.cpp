// The face a managed resource shows the Tarn client layer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/TarnResource.h"
#include "../../objects/tests/object_doubles.h"

namespace {

// Changes a resource through the link tarnLinkOf returns and reads the result back from the
// resource, so a link with a state of its own would fail. The later tests cover ownership of
// errors passed in and how a cleanup list counts as changed.
TEST(ResourceLink, OneLinkPerResourceThatForwardsToIt) {
  Resource r(RSRC_FLOATING);
  r.setName("app1");
  TarnResource* link = tarnLinkOf(&r);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(tarnLinkOf(&r), link);
  EXPECT_EQ(link->asObject(), &r);
  EXPECT_STREQ(link->getNameConst(), "app1");
  // The manual variant is folded on the way in: the resource reports plain ONLINE.
  link->setState(TARN_OPSTATE_ONLINE_MANUAL);
  EXPECT_EQ(r.getResState(), TARN_OPSTATE_ONLINE);
  TimeoutInputs t;
  t.start = 60;
  t.monitorPeriod = 10;
  t.monitorTimeout = 30;
  link->initTimeoutValues(t);
  // 35 is none of the inputs 60, 10 and 30, so both checks pin derived values.
  EXPECT_EQ(link->getRegistrationTO(), 35u);
  EXPECT_EQ(r.getTimeOuts().offline, 35u);
  link->setHealthState(5);
  EXPECT_EQ(r.getHealthState(), 5u);
  link->setRegistered(true);
  EXPECT_TRUE(r.getRegistered());
  EXPECT_FALSE(link->hasNode());
  EXPECT_EQ(tarnLinkOf(nullptr), nullptr);
}

TEST(ResourceLink, ErrorsAreCopiedAndCleanupListsTakenFromArrays) {
  Resource r(RSRC_CONCURRENT);
  TarnResource* link = tarnLinkOf(&r);
  cu_error_t* e = cu_pkg_error_1(17, "", "cat", 1, 1, "text");
  ASSERT_NE(e, nullptr);
  link->setError(e);
  ASSERT_NE(r.getError(), nullptr);
  // A distinct pointer lets the caller release its own error next.
  EXPECT_NE(r.getError(), e);
  cu_rel_error_1(e);
  link->setError(nullptr);
  EXPECT_EQ(r.getError(), nullptr);

  qn_resource_handle h = {1, 2, 3, 4, 5};
  auto* a = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
  a->element_count = 1;
  // The element only points at the local h, so freeing the array later leaves the handle alone.
  a->elements[0].rh = &h;
  EXPECT_TRUE(link->setCleanupList(a));
  // The result tells whether the list changed, so repeating the same handles gives false.
  EXPECT_FALSE(link->setCleanupList(a));
  std::free(a);
}

TEST(ResourceLink, ChangedCleanupListIsMarkedAndQueuedForTheEngine) {
  TestCore core;
  {
    // The inner scope destroys the resource while core still exists.
    Resource r(RSRC_FLOATING);
    TarnResource* link = tarnLinkOf(&r);
    qn_resource_handle h = {1, 2, 3, 4, 6};
    auto* a = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
    a->element_count = 1;
    a->elements[0].rh = &h;
    EXPECT_TRUE(link->setCleanupList(a));
    EXPECT_EQ(r.getModified(), 2048);
    EXPECT_EQ(core.queued(), std::vector<int>{MODIFY_ATTRIBUTES});
    // Clearing the mark exposes any new marking by the second call; the queue keeps its one entry.
    r.setModified(0);
    EXPECT_FALSE(link->setCleanupList(a));  // unchanged: nothing for the engine
    EXPECT_EQ(r.getModified(), 0);
    EXPECT_EQ(core.queued().size(), 1u);
    std::free(a);
  }
}

}  // namespace
