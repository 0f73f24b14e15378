// The engine work of trees, nodes and resources as the queue runs it: tree
// changes and deletions reach the engine, a condemned tree goes once the
// engine let it go, a refused tree stays undefined; node exclusion and
// attribute changes; resource attribute changes (also a group's through its
// companion), dirty bits and automation resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "queued_fixture.h"

namespace {

constexpr char kWeb[] = "web/ResGroup/Quor.ResourceGroup";
constexpr char kApache[] = "apache/Fixed/Unknown/n1";
constexpr char kN1[] = "n1/Node/Quor.PeerNode";
constexpr char kN2[] = "n2/Node/Quor.PeerNode";

// Two nodes and the tree "web" with apache on n1, all in the engine, and
// the queue's thread running.
class ObjectWorkTest : public wexa_test::QueuedFixture {
 protected:
  void SetUp() override {
    QueuedFixture::SetUp();
    n1 = node("n1");
    n2 = node("n2");
    web = group("web", {n1, n2});
    apache = fixed(web, "apache", n1);
    root = web->getRoot();
  }
  void start(StartUpState state = StartUpState{}) {
    ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {root}, state));
    ASSERT_TRUE(root->isDefined());
    ASSERT_NO_FATAL_FAILURE(startThread());
  }
  // One invalid unit left in the tree.
  void invalidate() {
    root->incInvalidCnt(1 - root->getInvalidCt(), false);
    ASSERT_FALSE(root->isValid());
  }
  // The comments of the requests on `res`.
  std::vector<std::string> requestComments(const char* res) {
    std::vector<std::string> out;
    IXOforEachRequest(
        find(res),
        [](IxoRequest* q, void* c) {
          static_cast<std::vector<std::string>*>(c)->push_back(IXORequestGetComment(q));
          return 1;
        },
        &out);
    return out;
  }

  Node* n1 = nullptr;
  Node* n2 = nullptr;
  RG* web = nullptr;
  Resource* apache = nullptr;
  Root* root = nullptr;
};

// ---- trees ----

TEST_F(ObjectWorkTest, AChangedTreeIsPushedAgainAndAnUnchangedOneIsNot) {
  start();
  fixed(web, "probe", n2);
  const int pushes = host.count("Sync_Config: Updating resource configuration");
  work(root, CHANGE_TREE);  // not marked changed: nothing to push
  EXPECT_EQ(host.count("Sync_Config: Updating resource configuration"), pushes);
  EXPECT_EQ(find("probe/Fixed/Unknown/n2"), nullptr);

  root->setChanged();
  work(root, CHANGE_TREE);
  EXPECT_NE(find("probe/Fixed/Unknown/n2"), nullptr);
  EXPECT_FALSE(root->isChanged());
  EXPECT_TRUE(root->isDefined());
}

TEST_F(ObjectWorkTest, AnInvalidTreeLeavesTheEngineAndACondemnedOneIsThenDeleted) {
  start();
  invalidate();
  work(root, DELETE_TREE);
  EXPECT_EQ(find(kWeb), nullptr);
  EXPECT_EQ(find(kApache), nullptr);
  EXPECT_FALSE(root->isDefined());
  EXPECT_TRUE(gpGlobalTable.contains(root));

  // Condemned now that the engine let it go: it is deleted after the drain.
  web->setRoot(nullptr);
  root->lock();
  root->markDeleted();
  root->unlock();
  work(root, DELETE_TREE);
  EXPECT_FALSE(gpGlobalTable.contains(root));
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(ObjectWorkTest, AnInvalidTreeThatWasNeverDefinedIsLeftAlone) {
  invalidate();
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {root}));
  ASSERT_NO_FATAL_FAILURE(startThread());
  // The start-up pass left it out; its deletion asks nothing of the engine.
  const int before = host.count("BeginSequence: Complete");
  work(root, DELETE_TREE);
  EXPECT_EQ(host.count("BeginSequence: Complete"), before);
  EXPECT_FALSE(root->isDefined());
}

TEST_F(ObjectWorkTest, APendingDeactivationIsWithdrawnByTheTreesNextWork) {
  start();
  ASSERT_EQ(queue->invokeWEXA(WexaArgs<DEACTIVATE_TREE>{root}, 1), RC_OK);
  std::vector<std::string> comments = requestComments(kWeb);
  ASSERT_EQ(std::count(comments.begin(), comments.end(), "Deactivate Tree"), 1);
  root->setDeactivatePending(true);
  work(root, CHANGE_TREE);
  EXPECT_FALSE(root->isDeactivatePending());
  comments = requestComments(kWeb);
  EXPECT_EQ(std::count(comments.begin(), comments.end(), "Deactivate Tree"), 0);
}

TEST_F(ObjectWorkTest, ATreeTheEngineRefusesStaysUndefined) {
  // Both names become "a?b" in the engine: the second tree is refused.
  RG* first = group("a?b", {n1});
  fixed(first, "one", n1);
  RG* second = group("a/b", {n1});
  fixed(second, "two", n1);
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {root, first->getRoot(), second->getRoot()}));
  EXPECT_TRUE(first->getRoot()->isDefined());
  EXPECT_FALSE(second->getRoot()->isDefined());
  EXPECT_NE(find("one/Fixed/Unknown/n1"), nullptr);
  EXPECT_EQ(find("two/Fixed/Unknown/n1"), nullptr);
  // Its next work asks again, and is refused again.
  ASSERT_NO_FATAL_FAILURE(startThread());
  work(second->getRoot(), DEFINE_TREE);
  EXPECT_FALSE(second->getRoot()->isDefined());
  EXPECT_TRUE(first->getRoot()->isDefined());
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(ObjectWorkTest, ALockedTreeIsNotWorkedOn) {
  start();
  fixed(web, "probe", n2);
  root->mustLock();
  root->setChanged();
  work(root, CHANGE_TREE);
  EXPECT_EQ(find("probe/Fixed/Unknown/n2"), nullptr);
  EXPECT_TRUE(root->isChanged());
  root->unLock();
}

// ---- nodes ----

TEST_F(ObjectWorkTest, ANodeExcludedBeforeTheEngineStartedIsExcludedByTheStartUpPass) {
  n2->setExcluded(true, false);
  start();
  EXPECT_EQ(var(kN2, "node/excluded"), 1);
  EXPECT_EQ(var(kN1, "node/excluded"), 0);
  EXPECT_TRUE(n2->getReportedExcluded());
}

TEST_F(ObjectWorkTest, NodeExclusionReachesTheEngineOnAChangeOrWhenAskedToRepeatIt) {
  start();
  const auto told = [&] { return host.count("Node excluded") + host.count("Node no longer excluded"); };
  const auto exclusion = [&](int selector, bool excluded, bool always) {
    work(n1, selector, [&](WorkBlock& w) {
      w.parm.b = excluded;
      w.parm3.b = always;
    });
  };
  int before = told();
  exclusion(EXCLUDE_NODE, true, false);
  EXPECT_EQ(var(kN1, "node/excluded"), 1);
  EXPECT_TRUE(n1->getExcluded());
  EXPECT_EQ(told() - before, 1);
  exclusion(EXCLUDE_NODE, true, false);  // unchanged: the engine has it
  EXPECT_EQ(told() - before, 1);
  exclusion(INCLUDE_NODE, false, false);
  EXPECT_EQ(var(kN1, "node/excluded"), 0);
  EXPECT_FALSE(n1->getExcluded());
  EXPECT_EQ(told() - before, 2);
  exclusion(INCLUDE_NODE, false, true);  // unchanged, but asked for
  EXPECT_EQ(told() - before, 3);
  EXPECT_EQ(var(kN1, "node/excluded"), 0);
}

TEST_F(ObjectWorkTest, AnExclusionTheEngineRefusedIsNotRecordedAndTheNextWorkRepeatsIt) {
  start();
  const auto exclude = [&] { work(n1, EXCLUDE_NODE, [](WorkBlock& w) { w.parm.b = true; }); };
  const int before = host.count("Node excluded");
  queue->setStarted(false);  // every engine call is refused now
  exclude();
  EXPECT_TRUE(n1->getExcluded());
  EXPECT_FALSE(n1->getReportedExcluded());
  EXPECT_EQ(var(kN1, "node/excluded"), 0);
  queue->setStarted(true);
  exclude();  // the same exclusion: told all the same
  EXPECT_EQ(host.count("Node excluded") - before, 1);
  EXPECT_TRUE(n1->getReportedExcluded());
  EXPECT_EQ(var(kN1, "node/excluded"), 1);
}

TEST_F(ObjectWorkTest, ANodeTheEngineDoesNotKnowKeepsItsExclusionForItsDefinition) {
  Node* n3 = node("n3");
  start();
  ASSERT_FALSE(n3->isTouched());
  const int before = host.count("Node excluded");
  work(n3, EXCLUDE_NODE, [](WorkBlock& w) { w.parm.b = true; });
  EXPECT_TRUE(n3->getExcluded());
  EXPECT_FALSE(n3->getReportedExcluded());
  EXPECT_EQ(host.count("Node excluded"), before);
}

TEST_F(ObjectWorkTest, ANodesAttributeChangeReachesTheEngineAndItsMaskIsCleared) {
  start();
  const int before = host.count("MODIFY ATTR what");
  n1->setModified(kAttrGeneral);
  work(n1, MODIFY_ATTRIBUTES);
  EXPECT_EQ(host.count("MODIFY ATTR what") - before, 1);
  EXPECT_EQ(n1->getModified(), 0);
}

// ---- resources ----

TEST_F(ObjectWorkTest, AnAttributeChangeOfAResourceTheEngineDoesNotHoldKeepsItsMask) {
  start();
  Resource loose(RSRC_FIXED);
  loose.setName("loose");
  loose.setNode(n1);
  const int before = host.count("MODIFY ATTR what");
  loose.setModified(kAttrGeneral);
  work(&loose, MODIFY_ATTRIBUTES);
  EXPECT_EQ(loose.getModified(), kAttrGeneral);
  EXPECT_EQ(host.count("MODIFY ATTR what"), before);

  apache->setModified(kAttrGeneral);
  work(apache, MODIFY_ATTRIBUTES);
  EXPECT_EQ(apache->getModified(), 0);
  EXPECT_EQ(host.count("MODIFY ATTR what") - before, 1);
}

TEST_F(ObjectWorkTest, AGroupsCompanionPassesItsAttributeChangeOnAsTheGroups) {
  start();
  Resource* companion = web->getRGToRsrc(false);
  ASSERT_NE(companion, nullptr);
  ASSERT_FALSE(companion->isTouched());
  const int before = host.count(std::string("ModifyAttrRG: Processing: ") + kWeb);
  companion->setModified(kAttrGroup);
  work(companion, MODIFY_ATTRIBUTES);
  EXPECT_EQ(host.count(std::string("ModifyAttrRG: Processing: ") + kWeb) - before, 1);
  EXPECT_EQ(companion->getModified(), 0);
}

TEST_F(ObjectWorkTest, DirtyBitAndAutomationResetWorkReachTheResourcesEngineVariables) {
  start();
  work(apache, FLIP_DIRTY_BIT, [](WorkBlock& w) { w.parm.ms = 1; });
  EXPECT_EQ(var(kApache, "flag/cleanup"), 0x20000001);
  IXOResourceSetVarInt(find(kApache), "status/automation", 64);
  work(apache, RESET_AUTOMATION_STATE, [](WorkBlock& w) { w.parm.ms = 0; });
  EXPECT_EQ(var(kApache, "status/automation"), 4);
  EXPECT_EQ(var(kApache, "order/automation/outstanding"), 1);
}

}  // namespace
