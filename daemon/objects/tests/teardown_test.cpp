// A managed resource that goes leaves no pointer to itself behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"

namespace {

// Links managed objects to each other, destroys one side, and asks the survivor whether it still
// points there. The links are list entries, back pointers and an equivalency's invalid members,
// the last also looked up by resource handle. The final test runs that lookup on a second thread
// while the member is being deleted.
bool listed(ResBase& owner, ObjChg_t list, ResBase* item) {
  bool found = false;
  // The returned list is the caller's to delete; a null list counts as not listed.
  if (ResBasePtrList* copy = owner.getPtr(list, false, false)) {
    // Only addresses are compared, so the item may already be freed.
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

// An aggregate undefined takes its constituents along when nothing else
// refers to them: they leave their nodes' lists as they go.
TEST(Teardown, AnUndefinedAggregateTakesItsConstituents) {
  Node n1("node1", 1, 101, nullptr, false, 1);
  Node n2("node2", 2, 102, nullptr, false, 1);
  auto* aggregate = new Resource(RSRC_FLOATING);
  aggregate->setMgdRes(true);
  Resource* constituents[2] = {new Resource(RSRC_FIXED), new Resource(RSRC_FIXED)};
  Node* nodes[2] = {&n1, &n2};
  for (int i = 0; i < 2; ++i) {
    constituents[i]->setNode(nodes[i]);
    nodes[i]->chgResinList(CHG_ADD, RESOURCES, constituents[i], false, false);
    constituents[i]->ResSwitch(aggregate);
  }
  // The test deletes neither the aggregate nor the constituents: undefining has to do that, and
  // the pointers are only compared afterwards.
  EXPECT_TRUE(aggregate->objUnDef(false, DEL_NONE));
  EXPECT_FALSE(listed(n1, RESOURCES, constituents[0]));
  EXPECT_FALSE(listed(n2, RESOURCES, constituents[1]));
}

TEST(Teardown, CompanionAndGroupForgetEachOtherWhicheverGoesFirst) {
  {
    RG g("g", nullptr, 0, 0, TARN_OPSTATE_ONLINE);
    Resource* companion = g.getRGToRsrc(false);
    ASSERT_NE(companion, nullptr);
    delete companion;
    EXPECT_EQ(g.getRGToRsrc(false), nullptr);
    Root* root = g.getRoot();
    // Cleared before the root is deleted, so that g holds no stale pointer when its destructor
    // runs at the end of the block.
    g.setRoot(nullptr);
    delete root;
  }
  // The opposite order: g lives on the heap so that it can go first, and the surviving companion
  // is then deleted by the test.
  auto* g = new RG("h", nullptr, 0, 0, TARN_OPSTATE_ONLINE);
  Resource* companion = g->getRGToRsrc(false);
  Root* root = g->getRoot();
  g->setRoot(nullptr);
  delete root;
  delete g;
  EXPECT_EQ(companion->RsrcToRG(), nullptr);
  delete companion;
}

// ---- invalid members of an equivalency ----

TEST(Teardown, InvalidMemberThatGoesLeavesTheEquivalencysList) {
  Equivalency e;
  const qn_resource_handle h = {0x00050001, 7, 8, 9, 10};
  auto* r = new Resource(RSRC_FIXED);
  r->setRsrcHndl(&h);
  ResBase::addInvalidMember(&e, r);
  ResBase* found = ResBase::findInvalidMbrByRH(&e, &h);
  ASSERT_EQ(found, r);
  // The lookup took this one reference and adding took none: 0 after the add, 1 after the find, 0
  // again after decRef.
  EXPECT_EQ(r->getRefCt(), 1u);
  r->decRef(false);
  delete r;
  EXPECT_EQ(ResBase::findInvalidMbrByRH(&e, &h), nullptr);
  EXPECT_FALSE(e.hasPtr(INVALID_RES, false));
}

TEST(Teardown, EquivalencyThatGoesLeavesItsInvalidMembersLists) {
  Resource r(RSRC_FIXED);
  auto* e = new Equivalency;
  ResBase::addInvalidMember(e, &r);
  // One addInvalidMember call links both ways, so the member lists the equivalency too.
  ASSERT_TRUE(listed(r, EQUIV_INVALID_RES, e));
  delete e;
  EXPECT_EQ(r.getSize(EQUIV_INVALID_RES, false), 0u);
}

TEST(Teardown, InvalidMemberLookupRacingTheMembersEndFindsItOrNothing) {
  Equivalency e;
  const qn_resource_handle h = {0x00050001, 7, 8, 9, 11};
  auto* r = new Resource(RSRC_FIXED);
  r->setRsrcHndl(&h);
  ResBase::addInvalidMember(&e, r);
  r->markDeleted();  // a marked object hands out no new reference
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread finder([&] {
    started = true;
    while (!stop.load()) {
      if (ResBase* f = ResBase::findInvalidMbrByRH(&e, &h)) f->decRef(false);
    }
  });
  while (!started.load()) std::this_thread::yield();
  delete r;
  // Set only after the delete, so lookups go on during and after the destructor.
  stop = true;
  // The finder captures e, h and the flags by reference and must end before they do.
  finder.join();
  EXPECT_EQ(ResBase::findInvalidMbrByRH(&e, &h), nullptr);
}

}  // namespace
