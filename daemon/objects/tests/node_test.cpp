// Node joins and leaves, the shared counters, providers and exclusion.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Node.h"
#include "object_doubles.h"

namespace {

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseNodes_ = Node::getSubscriberCt();
    baseProviders_ = Node::getProviderCt();
  }
  int reports(int selector) { return core_.queuedCount(selector); }
  TestCore core_;
  int baseNodes_ = 0;
  int baseProviders_ = 0;
};

TEST_F(NodeTest, JoinCountsOnceAndLeaveUncountsOnce) {
  Node n("node1", 1, 101, nullptr, false, 1);
  n.nodeJoin();
  n.nodeJoin();
  EXPECT_EQ(Node::getSubscriberCt(), baseNodes_ + 1);
  EXPECT_EQ(n.getState(), NODE_UP);
  EXPECT_TRUE(n.isSubscriber());
  n.nodeLeave();
  n.nodeLeave();
  EXPECT_EQ(Node::getSubscriberCt(), baseNodes_);
  EXPECT_EQ(n.getState(), NODE_DOWN);
  EXPECT_FALSE(n.isSubscriber());
  // A node created up but never joined is not counted away by a leave.
  Node m("node2", 2, 102, nullptr, true, 1);
  m.nodeLeave();
  EXPECT_EQ(Node::getSubscriberCt(), baseNodes_);
}

TEST_F(NodeTest, LeaveOfAKnownNodeReportsAgainEveryTime) {
  Node n("node1", 1, 101, nullptr, true, 1);
  n.inUse(true);
  n.nodeJoin();
  n.nodeLeave();
  n.nodeLeave();
  EXPECT_EQ(reports(SUSPEND_NODE), 2);
  EXPECT_EQ(reports(REPORT_STATE), 3);
  n.inUse(false);
}

TEST_F(NodeTest, ProviderCountedOnceAndExclusionFlagsApart) {
  Node n("node1", 1, 101, nullptr, true, 1);
  n.setProvider(true);
  n.setProvider(true);
  EXPECT_EQ(Node::getProviderCt(), baseProviders_ + 1);
  n.setProvider(false);
  EXPECT_EQ(Node::getProviderCt(), baseProviders_);
  n.setExcluded(true, false);
  EXPECT_FALSE(n.checkExcluded(true));
  EXPECT_TRUE(n.checkExcluded(false));
  n.setExcluded(true, true);
  EXPECT_TRUE(n.checkExcluded(true));
}

TEST_F(NodeTest, LongNamesAreKeptWhole) {
  std::string name(300, 'n');
  Node n(name.c_str(), 1, 101, nullptr, true, 1);
  EXPECT_EQ(std::string(n.getNameConst()), name);
}

TEST_F(NodeTest, UnchangedUsabilityOnAKnownNodeOnlyMovesTheOldValue) {
  Node n("node1", 1, 101, nullptr, true, 3);
  n.inUse(true);
  n.updateOpUsabilityState(3);
  EXPECT_EQ(n.getOldOpUsabilityState(), 3u);
  EXPECT_EQ(reports(REPORT_NODE_USABILITY_STATE), 0);
  n.updateOpUsabilityState(4);
  EXPECT_EQ(n.getOpUsabilityState(), 4u);
  EXPECT_EQ(reports(REPORT_NODE_USABILITY_STATE), 1);
  n.inUse(false);
}

// A usability change of a node in use queues one report carrying the new
// value; until the engine has run it, later changes only move the value
// and queue nothing; once it has, the next change queues again. A node the
// engine does not know reports nothing.
TEST_F(NodeTest, AUsabilityChangeQueuesItsReportOnlyWhenOneIsDue) {
  struct Step {
    const char* what;
    bool inUse;
    bool reportDone;  // the engine ran the queued report before this step
    std::uint32_t value;
    bool queues;
  };
  const Step steps[] = {
      {"unknown to the engine", false, false, 2, false},
      {"known: a change", true, false, 3, true},
      {"a change while the report is due", true, false, 4, false},
      {"after the report ran", true, true, 5, true},
      {"the same value again", true, true, 5, false},
  };
  Node n("node1", 1, 101, nullptr, true, 1);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    n.inUse(s.inUse);
    if (s.reportDone) n.usabilityReportDone(n.getOpUsabilityState());
    core_.clear();
    n.updateOpUsabilityState(s.value);
    EXPECT_EQ(n.getOpUsabilityState(), s.value);
    const std::vector<TestCore::Work> work = core_.engineWork();
    ASSERT_EQ(work.size(), s.queues ? 1u : 0u);
    if (s.queues) {
      EXPECT_EQ(work[0].owner, static_cast<WorkOwner*>(&n));
      EXPECT_EQ(work[0].reason, REPORT_NODE_USABILITY_STATE);
      EXPECT_EQ(work[0].parm.ms, s.value);
      EXPECT_FALSE(work[0].locked);
    }
  }
  n.inUse(false);
}

// The leave of a node the engine knows asks the engine to suspend it (the
// flag set) before it reports its state, while the cluster keeps no
// usability state.
TEST_F(NodeTest, ALeaveQueuesSuspendWithItsFlagThenTheState) {
  Node n("node1", 1, 101, nullptr, true, 1);
  n.inUse(true);
  n.nodeJoin();
  core_.clear();
  n.nodeLeave();
  const std::vector<TestCore::Work> work = core_.engineWork();
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0].reason, SUSPEND_NODE);
  EXPECT_TRUE(work[0].parm.b);
  EXPECT_EQ(work[1].reason, REPORT_STATE);
  EXPECT_FALSE(work[1].parm.b);
  n.inUse(false);
}

TEST_F(NodeTest, PreventJoinHoldsOffAJoinUntilAllowed) {
  Node n("node1", 1, 101, nullptr, true, 1);
  if (!n.preventJoin())
    n.allowJoin();
  else
    ADD_FAILURE() << "a join was in progress";
  n.setJoining(true);
  EXPECT_TRUE(n.preventJoin());
  n.setJoining(false);
}

// Joins, leaves and provider changes of many nodes on many threads leave
// both counters exact.
TEST_F(NodeTest, ConcurrentJoinsAndLeavesKeepTheCountersExact) {
  constexpr int kNodes = 8;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back(std::make_unique<Node>("n", i + 1, 100 + i, nullptr, false, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Node& n = *nodes[(t + r) % kNodes];
        n.nodeJoin();
        n.setProvider(true);
        if ((r + t) % 3 != 0) {
          n.nodeLeave();
          n.setProvider(false);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int up = 0, providers = 0;
  for (auto& n : nodes) {
    up += n->isSubscriber() ? 1 : 0;
    providers += n->isProvider() ? 1 : 0;
  }
  EXPECT_EQ(Node::getSubscriberCt(), baseNodes_ + up);
  EXPECT_EQ(Node::getProviderCt(), baseProviders_ + providers);
  for (auto& n : nodes) {
    n->nodeLeave();
    n->setProvider(false);
  }
  EXPECT_EQ(Node::getSubscriberCt(), baseNodes_);
  EXPECT_EQ(Node::getProviderCt(), baseProviders_);
}

}  // namespace
