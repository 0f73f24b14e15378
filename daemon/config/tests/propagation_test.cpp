// Definition changes as they propagate: a node that leaves the cluster,
// the cluster's excluded nodes, a group's allowed-node equivalency that
// empties and fills, a group's registry deletion with relationships that
// point into it, an undefinition that cascades through nested groups, and
// the member counts a fixed member leaves behind on each way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "propagation_support.h"

using cfgtest::Commit;
using cfgtest::HandleArray;

namespace {

class Propagation : public cfgtest::PropagationFixture {
 protected:
  // The commits of `type` for the entry with handle `h`.
  static std::vector<Commit> of(const std::vector<Commit>& all, std::uint32_t type,
                                const qn_resource_handle& h) {
    std::vector<Commit> out;
    for (const Commit& c : all)
      if (c.type == type && cu_rsrcs_are_same(&c.handle, &h)) out.push_back(c);
    return out;
  }
  bool listed(Lists which, ResBase* obj) {
    for (ResBase* o = core_->getFirst(which, false); o != nullptr; o = core_->getNext(which, false))
      if (o == obj) return true;
    return false;
  }
  RG* made(const char* name, ResBase* allowedNode) {
    const qn_resource_handle h = handle(cfgtest::kRGClass);
    RG* g = nullptr;
    zenor_config::createRGObj(&h, name, 0, 0, TARN_OPSTATE_OFFLINE, allowedNode, g, false);
    groups_.push_back(g);
    reg_->seed(kRegResourceGroup, *g->getRsrcHndl());
    return g;
  }
};

TEST_F(Propagation, ANodeThatLeavesIsForgottenFirstAndTakesOnlyItsOwnMembers) {
  Node* a = node("a", 1);
  Node* b = node("b", 2);
  Resource* fa = resource("fa");
  Resource* fb = resource("fb");
  Resource* fl = resource("fl", RSRC_FLOATING);
  fa->setNode(a);
  fb->setNode(b);
  a->chgResinList(CHG_ADD, RESOURCES, fa, false, true);
  b->chgResinList(CHG_ADD, RESOURCES, fb, false, true);
  Equivalency* e = equivalency("e", "Quor.Application", {fa, fb, fl});
  reg_->seed(kRegEquivalency, *e->getRsrcHndl());
  RG* s = group("s");
  Resource* src = resource("src", 0, s);
  ManagedRelationship* rel = relate(src, {fa, fb}, DEPENDSON);
  reg_->seed(kRegManagedRelationship, *rel->getRsrcHndl());
  RG* onA = made("onA", a);
  RG* excluding = made("excluding", core_->getDefaultEqu());
  HandleArray excluded({*a->getRsrcHndl(), *b->getRsrcHndl()});
  ASSERT_TRUE(excluding->setExcludedList(excluded.get()));
  excluding->updExcludedNodes();
  reg_->commit();
  queue_.items.clear();

  forget(a);
  forget(fa);  // nothing keeps it once its node has gone
  const qn_resource_handle faHandle = *fa->getRsrcHndl();
  a->TarnUpd(CHG_DELETE, static_cast<Equivalency*>(nullptr));

  ASSERT_FALSE(queue_.items.empty());
  EXPECT_EQ(queue_.items.front().selector, DELETE_NODE);
  EXPECT_EQ(queue_.items.front().obj, a);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &faHandle, false), nullptr);
  ResBasePtrList* left = e->getPtr(MBRS, false, false);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(std::vector<ResBase*>(left->begin(), left->end()), (std::vector<ResBase*>{fb, fl}));
  delete left;
  EXPECT_EQ(e->getMemberCnt(), 1);  // fb; the floating member has no constituents

  const std::vector<Commit> commits = reg_->commit();
  const auto membership = of(commits, kRegEquivalency, *e->getRsrcHndl());
  ASSERT_EQ(membership.size(), 1u);
  EXPECT_EQ(membership[0].arrayLength, 2);
  const auto target = of(commits, kRegManagedRelationship, *rel->getRsrcHndl());
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].attrs, std::vector<std::uint32_t>{kAttrTarget});
  EXPECT_EQ(target[0].arrayLength, 1);
  const auto allowed = of(commits, kRegResourceGroup, *onA->getRsrcHndl());
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].attrs, std::vector<std::uint32_t>{kAttrAllowedNode});
  const auto excl = of(commits, kRegResourceGroup, *excluding->getRsrcHndl());
  ASSERT_EQ(excl.size(), 1u);
  EXPECT_EQ(excl[0].arrayLength, 1);
  // The group allowed on the node falls back to every node.
  EXPECT_EQ(onA->getAllowedNode(), core_->getDefaultEqu());
  EXPECT_EQ(work(MODIFY_ATTRIBUTES, onA).size(), 1u);
  EXPECT_EQ(work(MODIFY_ATTRIBUTES, excluding).size(), 1u);
  excluding->setExcludedList(nullptr);
}

TEST_F(Propagation, ExcludedNodesAreIncludedBeforeTheNewOnesAreExcluded) {
  Node* a = node("a", 1);
  Node* b = node("b", 2);
  Node* c = node("c", 3);
  core_->updExcludedNodes(new ResBasePtrList{b, c});
  queue_.items.clear();
  core_->updExcludedNodes(new ResBasePtrList{a, b});
  ASSERT_EQ(queue_.items.size(), 3u);
  EXPECT_EQ(queue_.items[0].selector, INCLUDE_NODE);
  EXPECT_EQ(queue_.items[0].obj, c);
  EXPECT_FALSE(queue_.items[0].parmB);
  EXPECT_EQ(queue_.items[1].selector, EXCLUDE_NODE);
  EXPECT_EQ(queue_.items[1].obj, a);
  EXPECT_TRUE(queue_.items[1].parmB);
  EXPECT_EQ(queue_.items[2].selector, EXCLUDE_NODE);
  EXPECT_EQ(queue_.items[2].obj, b);
  EXPECT_EQ(core_->getExcludedList(), (std::vector<Node*>{a, b}));
  // A node that leaves is excluded no more.
  core_->rmvExcludedNode(a, false);
  EXPECT_EQ(core_->getExcludedList(), std::vector<Node*>{b});
  core_->updExcludedNodes(nullptr);
  EXPECT_TRUE(core_->getExcludedList().empty());
}

TEST_F(Propagation, AnEmptiedAllowedNodeEquivalencyMakesTheGroupInvalidUntilRefilled) {
  Node* a = node("a", 1);
  Equivalency* peers = equivalency("peers", "Quor.PeerNode", {a});
  RG* g = made("g", peers);
  const int filled = g->getInvalidCt();
  EXPECT_FALSE(g->hasConfigValidity(kRowAllowedNodesEmpty));
  EXPECT_FALSE(g->holdsAllowedNodeUnit());
  ResBasePtrList* users = a->getPtr(RG_ALLOWEDNODES, false, false);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->front(), g);
  delete users;

  peers->updMbr(CHG_DELETE, a, false, true);
  EXPECT_TRUE(g->hasConfigValidity(kRowAllowedNodesEmpty));
  EXPECT_NE(g->getConfigValidity().find("Allowed node list is empty."), std::string::npos);
  EXPECT_EQ(g->getInvalidCt(), filled + 1);
  EXPECT_EQ(g->getAllowedNodes(), nullptr);
  // Again: nothing more.
  peers->updMbr(CHG_DELETE, a, false, true);
  EXPECT_EQ(g->getInvalidCt(), filled + 1);

  peers->updMbr(CHG_ADD, a, false, true);
  EXPECT_FALSE(g->hasConfigValidity(kRowAllowedNodesEmpty));
  EXPECT_EQ(g->getInvalidCt(), filled);
  ResBasePtrList* allowed = g->getAllowedNodes();
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(std::vector<ResBase*>(allowed->begin(), allowed->end()), std::vector<ResBase*>{a});
  delete allowed;
  // Setting the same node again changes nothing; with Modified the lists
  // are derived again and the group is listed once.
  g->setAllowedNode(peers, true);
  EXPECT_EQ(g->getInvalidCt(), filled);
  users = peers->getPtr(RG_ALLOWEDNODES, false, false);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(std::count(users->begin(), users->end(), g), 1);
  delete users;
}

TEST_F(Propagation, AGroupsRegistryDeletionRewritesAnOutsideRelationshipOnce) {
  RG* g = made("g", core_->getDefaultEqu());
  RG* outside = made("outside", core_->getDefaultEqu());
  Resource* m1 = managed("m1", g);
  Resource* m2 = managed("m2", g);
  Resource* o = managed("o", outside);
  Resource* x = managed("x", outside);
  ManagedRelationship* into = relate(o, {m1, m2, x}, STARTAFTER);
  ManagedRelationship* from = relate(m1, {x}, STARTAFTER);
  reg_->seed(kRegManagedRelationship, *into->getRsrcHndl());
  reg_->seed(kRegManagedRelationship, *from->getRsrcHndl());
  reg_->commit();

  EXPECT_EQ(g->delfromReg(true, false, DEL_NONE, nullptr, nullptr), nullptr);
  const std::vector<Commit> commits = reg_->commit();
  ASSERT_EQ(of(commits, kRegResourceGroup, *g->getRsrcHndl()).size(), 1u);
  EXPECT_EQ(of(commits, kRegResourceGroup, *g->getRsrcHndl())[0].what, "del");
  for (Resource* m : {m1, m2}) {
    const auto c = of(commits, kRegManagedResource, m->getMgdResHndl());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].what, "del");
  }
  const auto deleted = of(commits, kRegManagedRelationship, *from->getRsrcHndl());
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].what, "del");
  const auto rewritten = of(commits, kRegManagedRelationship, *into->getRsrcHndl());
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0].what, "chg");
  EXPECT_EQ(rewritten[0].arrayLength, 1);  // x alone
  EXPECT_TRUE(of(commits, kRegManagedResource, o->getMgdResHndl()).empty());
  EXPECT_TRUE(g->isDeletedFromRegistry());
  // Deleted once: a second call stages nothing for the group.
  EXPECT_EQ(g->delfromReg(true, false, DEL_NONE, nullptr, nullptr), nullptr);
  EXPECT_TRUE(of(reg_->commit(), kRegResourceGroup, *g->getRsrcHndl()).empty());
}

TEST_F(Propagation, ANonMasterWritesNothingAndAnInternalRefusalIsReleased) {
  Equivalency* e = equivalency("e", "Quor.Application", {});
  core_->setMaster(false);
  ResBasePtrList none;
  EXPECT_EQ(e->setAttrMbrs(&none, true, true), nullptr);
  cfgtest::Error refused(e->setAttrMbrs(&none, true, false));
  EXPECT_EQ(cfgtest::code(refused), 13);
  EXPECT_NE(cfgtest::text(refused).find("2621-013"), std::string::npos);
  EXPECT_TRUE(reg_->commit().empty());
}

TEST_F(Propagation, UndefiningAGroupLeavesNoObjectLinkOrCountBehind) {
  RG* g = made("g", core_->getDefaultEqu());
  RG* n = group("n", 0, 0, g);
  Resource* m1 = resource("m1", 0, g);
  Resource* n1 = resource("n1", 0, n);
  Resource* loose = resource("loose");
  ManagedRelationship* inside = relate(m1, {n1}, DEPENDSON);
  ManagedRelationship* onto = relate(loose, {m1}, STARTAFTER);
  Root* root = g->getRoot();
  Root* nestedRoot = n->getRoot();
  for (ResBase* o : std::vector<ResBase*>{g, n, m1, n1, loose}) forget(o);

  EXPECT_TRUE(g->objUnDef(false));
  for (Lists l : {LISTRG, LISTMGDRSRC, LISTMGDREL, LISTROOT}) {
    for (ResBase* o : std::vector<ResBase*>{g, n, m1, n1, inside, root, nestedRoot})
      EXPECT_FALSE(listed(l, o)) << ZENOR::listName(l);
  }
  // The relationship onto the group lost its only target with it: it goes
  // too (its row goes in the group's removal), and its source keeps no
  // link to it (a source nothing else refers to goes with its last link).
  EXPECT_FALSE(listed(LISTMGDREL, onto));
  if (listed(LISTMGDRSRC, loose)) {
    EXPECT_EQ(loose->getSize(SRC_OF, false), 0u);
    resources_.push_back(loose);
  }
  ResBasePtrList* users = core_->getDefaultEqu()->getPtr(RG_ALLOWEDNODES, false, false);
  if (users != nullptr) {
    EXPECT_EQ(std::count(users->begin(), users->end(), g), 0);
    delete users;
  }
}

// A fixed member leaves each container with the count it found, whichever
// way it goes.
TEST_F(Propagation, AFixedMemberLeavesTheCountAsItFoundIt) {
  RG* g1 = group("g1");
  RG* g2 = group("g2");
  Resource* keep = resource("keep", 0, g1);
  const int g1Count = g1->getMemberCnt();
  const int g2Count = g2->getMemberCnt();

  Resource* moving = resource("moving", 0, g1);
  ASSERT_TRUE(moving->switchRG(g2));
  EXPECT_EQ(g1->getMemberCnt(), g1Count);
  EXPECT_EQ(g2->getMemberCnt(), g2Count + 1);

  Resource* undefined = resource("undefined", 0, g2);
  forget(undefined);
  undefined->objUnDef(false, DEL_NONE);
  EXPECT_EQ(g2->getMemberCnt(), g2Count + 1);

  Equivalency* e = equivalency("e", "Quor.Application", {keep});
  const int eCount = e->getMemberCnt();
  Resource* f = resource("f");
  e->updMbr(CHG_ADD, f, false, true);
  e->updMbr(CHG_DELETE, f, false, true);
  EXPECT_EQ(e->getMemberCnt(), eCount);
  e->updMbr(CHG_DELETE, f, false, true);  // not there: nothing
  EXPECT_EQ(e->getMemberCnt(), eCount);
  // An aggregate without constituents never counted, in or out.
  Resource* empty = resource("empty", RSRC_FLOATING);
  e->updMbr(CHG_ADD, empty, false, true);
  e->updMbr(CHG_REMOVE, empty, false, true);
  e->updMbr(CHG_REMOVE, empty, false, true);
  EXPECT_EQ(e->getMemberCnt(), eCount);
  // A replaced member list: the one that leaves takes its unit.
  e->updMbrs(new ResBasePtrList{keep, f}, cfgtest::kAppClass);
  EXPECT_EQ(e->getMemberCnt(), eCount + 1);
  // f, which nothing else refers to, goes with its last link.
  forget(f);
  const qn_resource_handle fh = *f->getRsrcHndl();
  e->updMbrs(new ResBasePtrList{keep}, cfgtest::kAppClass);
  EXPECT_EQ(e->getMemberCnt(), eCount);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &fh, false), nullptr);
  empty->chgResinList(CHG_REMOVE, EQUIVS, e, false, true);
}

}  // namespace

namespace {

// The cluster-wide settings: each change tells the engine once, and only
// what changed.
TEST_F(Propagation, SettingChangesQueueTheirEngineWorkOnlyWhenTheyChange) {
  core_->updAutomation(true);
  core_->updAutomation(true);
  EXPECT_EQ(work(START_WEXA).size(), 1u);
  EXPECT_EQ(core_->getAutomation(), 1u);
  core_->updAutomation(false);
  EXPECT_EQ(work(STOP_WEXA).size(), 1u);

  core_->setEnablePublishers("pubA");
  core_->updEnablePublishers("pubA");
  EXPECT_TRUE(work(SET_PUBLISHER).empty());
  core_->updEnablePublishers("pubB");
  EXPECT_EQ(work(SET_PUBLISHER).size(), 1u);
  EXPECT_EQ(core_->getEnablePublishers(), "pubA");  // the caller stores it

  const std::uint32_t stored = core_->getOperationalFlags();
  int token = 0;
  auto* checking = reinterpret_cast<UpdObj*>(&token);
  EXPECT_TRUE(core_->updOperationalFlags(stored ^ 0xCu, checking));
  EXPECT_EQ(core_->getOperationalFlags(), stored);
  EXPECT_TRUE(work(SET_OPERATIONAL_FLAGS).empty());
  core_->setWEXAAutomation(true);
  EXPECT_FALSE(core_->updOperationalFlags(stored ^ 0x10u, nullptr));
  EXPECT_EQ(core_->getOperationalFlags(), stored ^ 0x10u);
  EXPECT_EQ(work(SET_OPERATIONAL_FLAGS).size(), 1u);
  core_->setWEXAAutomation(false);
  core_->updOperationalFlags(stored, nullptr);
  EXPECT_EQ(work(SET_OPERATIONAL_FLAGS).size(), 1u);
}

TEST_F(Propagation, AForcedExclusionOfANodeTheEngineDoesNotKnowNeedsNoEngine) {
  Node* n = node("n", 1);
  EXPECT_FALSE(core_->TarnUpd(CHG_DELETE, static_cast<Node*>(nullptr)));
  EXPECT_TRUE(core_->TarnUpd(CHG_DELETE, n));
  EXPECT_TRUE(n->checkExcluded(true));
  EXPECT_TRUE(core_->TarnUpd(CHG_ADD, n));
  EXPECT_FALSE(n->checkExcluded(true));
  // A node the engine knows: the engine's refusal leaves it as it was.
  n->inUse(true);
  EXPECT_FALSE(core_->TarnUpd(CHG_DELETE, n));
  EXPECT_FALSE(n->checkExcluded(true));
  // Not excluded: nothing to include.
  EXPECT_TRUE(core_->TarnUpd(CHG_ADD, n));
  n->inUse(false);
}

}  // namespace
