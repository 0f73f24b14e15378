#include <gtest/gtest.h>

#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "object_doubles.h"
#include "qn_test/case_name.h"

namespace {

// Three trees: G1/T1, G2/T2, G3/T3, each with a named, valid root.
class TreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RG* groups[3] = {&g1, &g2, &g3};
    Root* roots[3] = {&t1, &t2, &t3};
    const char* names[3] = {"T1", "T2", "T3"};
    for (int i = 0; i < 3; ++i) {
      groups[i]->setRoot(roots[i]);
      roots[i]->setName(names[i]);
      roots[i]->setValid(true, false);
    }
  }
  void TearDown() override {
    for (ResBase* o : std::vector<ResBase*>{&r, &s2, &s3, &n, &e, &m, &m3})
      for (ObjChg_t k : {TGTS_OF, SRC_OF, EQUIVS, MBRS, RG_ALLOWEDNODES}) o->setPtr(k, nullptr, false, false);
    n.setPtr(RESOURCES, nullptr, false, false);
  }
  // Puts a resource into a group's tree.
  static void inGroup(Resource& res, RG& g, Root& t) {
    res.setRG(&g);
    res.setRoot(&t);
    res.setMgdRes(true);
  }
  static void dropAll(TreeList& trees) {
    for (Root* t : trees) t->decRef(false);
    trees.clear();
  }

  // The roots reach the engine through the core; the tree locks and
  // reports are handed the queue.
  TestCore core;
  ScriptedWEXAQ queue{true};
  RG g1, g2, g3;
  Root t1{&g1}, t2{&g2}, t3{&g3};
  Resource r, s2, s3;
  Node n{1, 101};
  Equivalency e;
  ManagedRelationship m, m3;
};

TEST_F(TreesTest, AResourceInAGroupGivesItsGroupsTree) {
  inGroup(r, g1, t1);
  TreeList trees;
  r.getTrees(trees, nullptr);
  ASSERT_EQ(trees, (TreeList{&t1}));
  EXPECT_EQ(t1.getRefCt(), 1u);
  g1.getTrees(trees, nullptr);  // asking again adds nothing
  EXPECT_EQ(trees.size(), 1u);
  EXPECT_EQ(t1.getRefCt(), 1u);
  dropAll(trees);
  EXPECT_EQ(t1.getRefCt(), 0u);
}

TEST_F(TreesTest, AFreeResourceGivesTheTreesOfItsEquivalencyAndRelationships) {
  r.setMgdRes(true);
  // r is a member of e, which is the allowed node of g1.
  r.chgResinList(CHG_ADD, EQUIVS, &e, false, false);
  e.chgResinList(CHG_ADD, RG_ALLOWEDNODES, &g1, false, false);
  // m (source s2 in g2) targets r, twice over through m3 from the same source.
  inGroup(s2, g2, t2);
  m.setSource(&s2);
  m3.setSource(&s2);
  r.chgResinList(CHG_ADD, TGTS_OF, &m, false, false);
  r.chgResinList(CHG_ADD, TGTS_OF, &m3, false, false);
  TreeList trees;
  r.getTrees(trees, nullptr);
  EXPECT_EQ(trees, (TreeList{&t1, &t2}));
  EXPECT_EQ(t1.getRefCt(), 1u);
  EXPECT_EQ(t2.getRefCt(), 1u);
  EXPECT_EQ(t3.getRefCt(), 0u);
  dropAll(trees);
}

TEST_F(TreesTest, ANodeGivesEveryTreeOnceWithOneReference) {
  // g1 allows n; r (in g2) runs on n; n is in e, which g1 also uses; m3
  // (source s3 in g3) targets n.
  n.chgResinList(CHG_ADD, RG_ALLOWEDNODES, &g1, false, false);
  inGroup(r, g2, t2);
  n.chgResinList(CHG_ADD, RESOURCES, &r, false, false);
  n.chgResinList(CHG_ADD, EQUIVS, &e, false, false);
  e.chgResinList(CHG_ADD, RG_ALLOWEDNODES, &g1, false, false);
  inGroup(s3, g3, t3);
  m3.setSource(&s3);
  n.chgResinList(CHG_ADD, TGTS_OF, &m3, false, false);
  TreeList trees;
  n.getTrees(trees, nullptr);
  EXPECT_EQ(trees, (TreeList{&t1, &t2, &t3}));
  for (Root* t : {&t1, &t2, &t3}) EXPECT_EQ(t->getRefCt(), 1u) << t->getNameConst();
  dropAll(trees);
}

// A refused lock and a failed lock both leave no lock and no reference.
class RefusedLock : public TreesTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedLock, LeavesNothingBehind) {
  t1.setDefined(true);
  t2.setDefined(true);
  TreeList trees;
  for (Root* t : {&t1, &t2, &t3}) Root::addTree(trees, t);
  queue.codes[LOCK_TREES] = GetParam();
  EXPECT_FALSE(lockTrees(queue, trees, false));
  for (Root* t : {&t1, &t2, &t3}) {
    EXPECT_FALSE(t->isLock()) << t->getNameConst();
    EXPECT_EQ(t->getRefCt(), 1u) << t->getNameConst();  // the list's only
  }
  EXPECT_EQ(queue.calls, (std::vector<int>{LOCK_TREES}));
  EXPECT_TRUE(core.calls().empty());
  dropAll(trees);
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedLock, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return qn_test::caseName("code", i.param);
                         });

TEST_F(TreesTest, UndefinedTreesAreNotLockedInTheEngine) {
  TreeList trees;
  Root::addTree(trees, &t1);
  Root::addTree(trees, &t2);
  EXPECT_TRUE(lockTrees(queue, trees, false));
  EXPECT_TRUE(queue.calls.empty());
  EXPECT_FALSE(t1.isLock());
  EXPECT_EQ(t1.getRefCt(), 1u);
  dropAll(trees);
}

TEST_F(TreesTest, ALockedCommandDefinesNewTreesFirstAndBalancesItsReferences) {
  t1.setDefined(true);
  t2.setDefined(true);
  TreeList trees;
  for (Root* t : {&t1, &t2, &t3}) Root::addTree(trees, t);
  ASSERT_TRUE(lockTrees(queue, trees, false));
  for (Root* t : {&t1, &t2, &t3}) {
    EXPECT_TRUE(t->isLock());
    EXPECT_EQ(t->getRefCt(), 2u);  // the list's and the lock's
  }
  informTrees(queue, trees, true);
  EXPECT_TRUE(trees.empty());
  EXPECT_EQ(queue.calls, (std::vector<int>{LOCK_TREES}));
  EXPECT_EQ(core.calls(), (std::vector<int>{DEFINE_TREE, UNLOCK_TREE, UNLOCK_TREE}));
  EXPECT_EQ(core.queued(), (std::vector<int>{CHANGE_TREE, CHANGE_TREE}));
  for (Root* t : {&t1, &t2, &t3}) {
    EXPECT_FALSE(t->isLock());
    EXPECT_EQ(t->getRefCt(), 0u) << t->getNameConst();
  }
  EXPECT_TRUE(t3.isDefined());
}

TEST_F(TreesTest, WithoutTheEngineQueueTreesAreLockedHereAndReleasedByTheReport) {
  queue.startQueue();  // failed: not enabled
  ASSERT_FALSE(queue.enabled());
  core.engineOn.store(false);
  t1.setDefined(true);
  TreeList trees;
  Root::addTree(trees, &t1);
  Root::addTree(trees, &t2);
  EXPECT_TRUE(lockTrees(queue, trees, true));
  EXPECT_TRUE(t1.isLock());
  EXPECT_TRUE(t2.isLock());
  EXPECT_TRUE(t2.isDisabled());
  informTrees(queue, trees, true);
  EXPECT_TRUE(trees.empty());
  EXPECT_TRUE(queue.calls.empty());
  EXPECT_TRUE(core.calls().empty());
  EXPECT_TRUE(core.queued().empty());
  for (Root* t : {&t1, &t2}) {
    EXPECT_FALSE(t->isLock());
    EXPECT_EQ(t->getRefCt(), 0u);
  }
}

TEST_F(TreesTest, AnEngineUnlockLeavesNoReferenceWhateverTheReport) {
  // A defined tree with nothing to report (not changed) is unlocked too.
  t1.setDefined(true);
  TreeList trees;
  Root::addTree(trees, &t1);
  ASSERT_TRUE(lockTrees(queue, trees, false));
  informTrees(queue, trees, false);
  EXPECT_FALSE(t1.isLock());
  EXPECT_EQ(t1.getRefCt(), 0u);
  EXPECT_EQ(queue.calls, (std::vector<int>{LOCK_TREES}));
  EXPECT_EQ(core.calls(), (std::vector<int>{UNLOCK_TREE}));
}

TEST_F(TreesTest, AMarkedRootStillDefinedToTheEngineIsKept) {
  auto* g = new RG();
  auto* root = new Root(g);
  root->setName("T9");
  root->setDefined(true);
  EXPECT_FALSE(root->deleteSelf());
  EXPECT_TRUE(root->isDeleted());
  root->setDefined(false);
  EXPECT_TRUE(root->deleteMe(false));  // the base no longer points back: gone
  core.runDeletes();                   // (left to the engine queue to delete)
  delete g;
}

}  // namespace

namespace {

TEST_F(TreesTest, AReportOffTheEngineThreadOnlyQueuesWork) {
  t1.setDefined(true);
  t1.setChanged();
  EXPECT_FALSE(t2.informWEXA(true));  // new tree
  EXPECT_FALSE(t1.informWEXA(true));  // changed tree
  EXPECT_TRUE(core.calls().empty());
  EXPECT_EQ(core.queued(), (std::vector<int>{DEFINE_TREE, CHANGE_TREE}));
  EXPECT_FALSE(t2.isDefined());  // the queued work defines it
}

}  // namespace

#include <thread>

#include "qn/clock.h"

namespace {

std::atomic<bool> gDeckLoaded{false};
std::atomic<int> gDeckChecks{0};

// A new tree waits for the logic deck before it is defined, without holding
// treeLock, and is defined after 22 seconds even when the deck never comes.
class DeckWait : public TreesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeckWait, HoldsNoTreeLock) {
  const bool deckComes = GetParam();
  qn::ScopedVirtualClock clock;
  gDeckLoaded.store(false);
  gDeckChecks.store(0);
  setLogicDeckCheck([] {
    gDeckChecks.fetch_add(1);
    return gDeckLoaded.load();
  });
  TreeList trees;
  Root::addTree(trees, &t1);
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    informTrees(queue, trees, true);
    done.store(true);
  });
  int advanced = 0;
  while (!done.load()) {
    // After check n the reporter sleeps before check n+1.
    if (gDeckChecks.load() <= advanced || clock->waiters() == 0) {
      std::this_thread::yield();
      continue;
    }
    // The reporter sleeps between two checks of the deck: treeLock is free.
    EXPECT_EQ(treeLock->lock(), 0);
    treeLock->unlock();
    if (deckComes && advanced == 4) gDeckLoaded.store(true);
    clock->advance(std::chrono::seconds(Root::kDeckWaitSeconds));
    ++advanced;
  }
  reporter.join();
  setLogicDeckCheck(nullptr);
  EXPECT_EQ(advanced, deckComes ? 5 : Root::kDeckChecks);
  EXPECT_EQ(gDeckChecks.load(), deckComes ? 6 : Root::kDeckChecks);
  EXPECT_EQ(core.calls(), (std::vector<int>{DEFINE_TREE}));
  EXPECT_TRUE(t1.isDefined());
  EXPECT_EQ(t1.getRefCt(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Deck, DeckWait, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "DeckComes" : "DeckNeverComes");
                         });

}  // namespace
