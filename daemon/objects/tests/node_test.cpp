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
    gpUpdCtl = &pools_;
    gpWEXAQ = &queue_;
    baseNodes_ = Node::getSubscriberCt();
    baseProviders_ = Node::getProviderCt();
  }
  void TearDown() override {
    gpWEXAQ = nullptr;
    gpUpdCtl = nullptr;
  }
  int reports(int selector) {
    int n = 0;
    for (int q : queue_.queued) n += q == selector;
    return n;
  }
  UpdCtl pools_;
  ScriptedWEXAQ queue_{true};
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
