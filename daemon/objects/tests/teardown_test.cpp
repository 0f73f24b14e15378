// A managed resource that goes leaves no pointer to itself behind.
#include <gtest/gtest.h>

#include "Node.h"
#include "RG.h"
#include "Resource.h"
#include "Root.h"

namespace {

bool listed(ResBase& owner, ObjChg_t list, ResBase* item) {
  bool found = false;
  if (ResBasePtrList* copy = owner.getPtr(list, false, false)) {
    for (ResBase* o : *copy) found = found || o == item;
    delete copy;
  }
  return found;
}

TEST(Teardown, FixedResourceLeavesItsNodesList) {
  Node n("node1", 1, 101, nullptr, false, 1);
  auto* r = new Resource(RSRC_FIXED);
  r->setNode(&n);
  n.chgResinList(CHG_ADD, RESOURCES, r, false, false);
  ASSERT_TRUE(listed(n, RESOURCES, r));
  delete r;
  EXPECT_FALSE(listed(n, RESOURCES, r));
}

TEST(Teardown, ConstituentsNoLongerNameTheAggregate) {
  Resource constituent(RSRC_FIXED);
  auto* aggregate = new Resource(RSRC_FLOATING);
  aggregate->chgResinList(CHG_ADD, MBRS, &constituent, false, false);
  constituent.setAggregate(aggregate);
  delete aggregate;
  EXPECT_EQ(constituent.getAggregate(), nullptr);
}

TEST(Teardown, CompanionAndGroupForgetEachOtherWhicheverGoesFirst) {
  {
    RG g("g", nullptr, 0, 0, TARN_OPSTATE_ONLINE);
    Resource* companion = g.getRGToRsrc(false);
    ASSERT_NE(companion, nullptr);
    delete companion;
    EXPECT_EQ(g.getRGToRsrc(false), nullptr);
    Root* root = g.getRoot();
    g.setRoot(nullptr);
    delete root;
  }
  auto* g = new RG("h", nullptr, 0, 0, TARN_OPSTATE_ONLINE);
  Resource* companion = g->getRGToRsrc(false);
  Root* root = g->getRoot();
  g->setRoot(nullptr);
  delete root;
  delete g;
  EXPECT_EQ(companion->RsrcToRG(), nullptr);
  delete companion;
}

}  // namespace
