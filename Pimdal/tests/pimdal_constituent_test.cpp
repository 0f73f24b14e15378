// An aggregate test resource with the constituents the class makes for it:
// its MoveState at READY lists the nodes whose constituent is online.
#include <algorithm>

#include "pimdal_test_fixture.h"

namespace pimdal_test {
namespace {

class Constituents : public PimdalFixture {
 protected:
  void SetUp() override {
    PimdalFixture::SetUp();
    agg_ = defineTest("web", 2, 1, 1, {u32(kAttrMoveTime, 2)});
    // The constituents of the other nodes reach the events as those nodes
    // publish them when the commit reaches them (this node publishes only
    // its own); one engine stands for every node's here.
    for (const qn_resource_handle& h : rccp_->findConstituents(agg_))
      if (cu_get_resource_node_id_1(&h) != kNode1) events_.resourceDefined(kTestClassName, h);
    rm_monitoring_data md{kDynMoveState, 0};
    RMAttributeValueResponse r;
    d().startMonitoringResource(&agg_, &md, 1, &r);
    ASSERT_TRUE(r.waitComplete(kWait));
    ASSERT_TRUE(r.getErrors().empty());
  }
  // The constituent on the node with `nodeId`.
  qn_resource_handle on(std::uint64_t nodeId) {
    for (const qn_resource_handle& h : rccp_->findConstituents(agg_))
      if (cu_get_resource_node_id_1(&h) == nodeId) return h;
    ADD_FAILURE() << "no constituent on node " << nodeId;
    return {};
  }
  void bringOnline(const qn_resource_handle& h) {
    ASSERT_EQ(online(h), nullptr);
    advance(1s);
    // The state is stored before the aggregate hears of it; the start step
    // tells it while it holds the constituent, so once no step is pending
    // the aggregate knows.
    ASSERT_TRUE(eventually(
        [&] { return rcp(h)->pendingSteps() == 0 && rcp(h)->getOpState() == TARN_OPSTATE_ONLINE; }));
  }
  qn_resource_handle agg_{};
};

TEST_F(Constituents, EachNodeHasOneThatTakesTheAggregatesName) {
  const std::vector<qn_resource_handle> cs = rccp_->findConstituents(agg_);
  ASSERT_EQ(cs.size(), 3u);
  std::vector<std::uint64_t> nodes;
  for (const qn_resource_handle& h : cs) {
    nodes.push_back(cu_get_resource_node_id_1(&h));
    TestRcp* c = rcp(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getResourceType(), 0u);
    EXPECT_EQ(c->getOpState(), TARN_OPSTATE_OFFLINE);
    EXPECT_TRUE(cu_rsrcs_are_same(c->getAggregateHandle(), &agg_));
  }
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::uint64_t>{kNode1, kNode2, kNode3}));
  // A move is the aggregate's, not a constituent's.
  EXPECT_EQ(actionMsg(on(kNode1), kActMovePrepare), kMsgNotAggregate);
}

TEST_F(Constituents, ReadyListsTheNodesWhoseConstituentIsOnline) {
  bringOnline(on(kNode1));
  bringOnline(on(kNode3));
  EXPECT_EQ(actionMsg(agg_, kActMovePrepare), 0);
  advanceAndSettle(2s, rcp(agg_));
  EXPECT_EQ(rcp(agg_)->getMoveState(), QN_MOVESTATE_READY);
  EXPECT_EQ(rcp(agg_)->getMoveNodes(), (std::vector<std::uint64_t>{kNode1, kNode3}));
}

TEST_F(Constituents, GoWithTheAggregate) {
  const std::vector<qn_resource_handle> cs = rccp_->findConstituents(agg_);
  RMUndefineResourcesResponse r;
  d().undefineResources(kTestClassName, &agg_, 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(rccp_->findRcpByHandle(&agg_), nullptr);
  for (const qn_resource_handle& h : cs) EXPECT_EQ(rccp_->findRcpByHandle(&h), nullptr);
  EXPECT_EQ(rccp_->getRcpCount(), 0u);
}

}  // namespace
}  // namespace pimdal_test
