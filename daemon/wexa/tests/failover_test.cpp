// A failed constituent, reported into the real engine, makes the engine
// order its group's floating resource online elsewhere; the engine's group
// observations publish the group's state through the observer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaObserver.h"
#include "morvane/wexa/WexaTreeCommands.h"
#include "wexae_callbacks.h"

namespace {

// Web is allowed on both nodes, and its floating member ip has one constituent on each. SetUp
// leaves no sequence open, so a test opens its own, through report() or by hand. With keepOrders
// set the bridge writes the engine's orders down instead of passing them on, so a constituent
// changes state here when a test reports it, not because an order was given.
class FailoverTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
    ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
    // aggregate() stores ip first and then one constituent per node in the order given: index 0 is
    // ip, 1 its constituent on alpha, 2 the one on beta. A resource made before ip would shift
    // these.
    onAlpha = resources_[1].get();
    onBeta = resources_[2].get();
    add(web, ip);
    bridge.keepOrders = true;
    bridge.observer = &observer;
    bridge.defineResource(web);
    push();
    // The domain as the daemon has it once running: started, in quorum and
    // in session, both nodes up.
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
    EXPECT_EQ(bridge.startWEXA(), RC_OK);
    EXPECT_EQ(bridge.setQuorum(true, false), RC_OK);
    EXPECT_EQ(bridge.setSession(true), RC_OK);
    EXPECT_EQ(bridge.reportState(alpha, NODE_UP), RC_OK);
    EXPECT_EQ(bridge.reportState(beta, NODE_UP), RC_OK);
    ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  }
  // One sequence with the reports; answers the orders it left.
  std::vector<std::string> report(std::vector<std::pair<Resource*, tarn_opstate_t>> states) {
    // Orders of earlier sequences are dropped first, so a check that an order is absent speaks of
    // this sequence alone.
    bridge.seenOrders.clear();
    EXPECT_EQ(bridge.beginSequence(), RC_OK);
    for (auto [r, s] : states) EXPECT_EQ(bridge.reportState(r, s), RC_OK) << bridge.errorText();
    EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
    return bridge.seenOrders;
  }
  static bool has(const std::vector<std::string>& orders, const std::string& order) {
    return std::find(orders.begin(), orders.end(), order) != orders.end();
  }
  static std::string all(const std::vector<std::string>& orders) {
    std::string out;
    for (const std::string& o : orders) out += o + "\n";
    return out;
  }

  // Refers to the bridge, a member of the base class, and so is built after it and destroyed
  // before it.
  WexaObserver observer{bridge};
  RG* web = nullptr;
  Resource* ip = nullptr;
  Resource* onAlpha = nullptr;
  Resource* onBeta = nullptr;
};

// Each report is a sequence of its own: alpha's failure brings the order for beta, and web is not
// online again until beta's constituent is itself reported online.
TEST_F(FailoverTest, AFailedConstituentMovesTheGroupToTheOtherNode) {
  std::vector<std::string> orders = report({{onAlpha, TARN_OPSTATE_ONLINE}, {onBeta, TARN_OPSTATE_OFFLINE}});
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE) << all(orders);

  orders = report({{onAlpha, TARN_OPSTATE_FAILED_OFFLINE}});
  EXPECT_TRUE(has(orders, "ClusterManager 1 ip/Fixed/Unknown/beta")) << all(orders);
  EXPECT_FALSE(has(orders, "ClusterManager 1 ip/Fixed/Unknown/alpha")) << all(orders);
  EXPECT_NE(web->getRGState(), TARN_OPSTATE_ONLINE) << all(orders);

  orders = report({{onBeta, TARN_OPSTATE_ONLINE}});
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE) << all(orders);
}

TEST_F(FailoverTest, AMoveRequestTakesTheGroupOffItsNode) {
  std::vector<std::string> orders = report({{onAlpha, TARN_OPSTATE_ONLINE}, {onBeta, TARN_OPSTATE_OFFLINE}});
  ASSERT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE) << all(orders);

  bridge.seenOrders.clear();
  // Opened by hand because the request has to be made, and the exclusion mark read, before the
  // sequence ends.
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  request move(REQ_MOVE, 1, kSrcOperator, true);
  // The node to leave, not the one to go to: alpha is excluded and beta later gets the online
  // order.
  move.nodes = {alpha};
  RequestList list{move};
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, web, 0x40, &list), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(lockNameOf(alpha), "node/move/excluded"), 1);
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
  orders = bridge.seenOrders;
  EXPECT_TRUE(has(orders, "ClusterManager 2 ip/Fixed/Unknown/alpha")) << all(orders);

  // Second half of the move: the online order for beta is looked for once alpha has reported
  // offline.
  orders = report({{onAlpha, TARN_OPSTATE_OFFLINE}});
  EXPECT_TRUE(has(orders, "ClusterManager 1 ip/Fixed/Unknown/beta")) << all(orders);
  orders = report({{onBeta, TARN_OPSTATE_ONLINE}});
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE) << all(orders);
  // The node left behind is no longer marked for the move.
  EXPECT_EQ(var(lockNameOf(alpha), "node/move/excluded"), 0);
}

TEST_F(FailoverTest, AResetOfTheTreeResetsTheFailedMemberInOneEvaluation) {
  report({{onAlpha, TARN_OPSTATE_ONLINE}, {onBeta, TARN_OPSTATE_OFFLINE}});
  report({{onAlpha, TARN_OPSTATE_FAILED_OFFLINE}});
  // The failure's own orders are cleared, so the order found below comes from the reset.
  bridge.seenOrders.clear();
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(resetResource(bridge, web, alpha), RC_OK) << bridge.errorText();
  // The orders of the reset's one evaluation wait in the agent queue for
  // the end of the sequence; the request itself is gone already.
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
  const std::vector<std::string> orders = bridge.seenOrders;
  EXPECT_TRUE(has(orders, "ClusterManager 4 ip/Fixed/Unknown/alpha")) << all(orders);
}

TEST_F(FailoverTest, WithRecoveryPolicyOneAFailureLocksTheGroupInsteadOfMovingIt) {
  web->setRecoveryPolicy(1);
  ip->setRecoveryPolicy(1);
  bridge.changeResource(web);
  report({{onAlpha, TARN_OPSTATE_ONLINE}, {onBeta, TARN_OPSTATE_OFFLINE}});
  // The engine calls the daemon back while report() runs, so the global bridge pointer and the
  // callback table are switched for that one call. Both are put back before the checks; otherwise
  // a later test in this process would meet a bridge that is gone.
  ZENOR_WEXA* saved = gpWEXA;
  gpWEXA = &bridge;
  const Ixo_DaemonCallbacks before = IXOgetDaemonCallbacks();
  registerEngineRequests();
  const std::vector<std::string> orders = report({{onAlpha, TARN_OPSTATE_FAILED_OFFLINE}});
  IXOregisterDaemonCallbacks(&before);
  gpWEXA = saved;
  EXPECT_FALSE(has(orders, "ClusterManager 1 ip/Fixed/Unknown/beta")) << all(orders);
  const std::vector<int> entries = host.systemLogEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), kSysLogFailureLock), entries.end());
  EXPECT_GE(host.count("web LockedByFailureOf "), 1);
}

}  // namespace
