// The decision step as a whole: its cost follows what changed, it is a
// function of the model (the same model in any making order gives the
// same outputs, also after a snapshot round trip), and resources that go
// leave nothing behind.
#include <string>
#include <vector>

#include "wexae_test_util.h"

namespace wexae_test {
namespace {

class DecideTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kConfig, IXO_CONFIG_REPLACE), 0);
    IxoResource* c = make("Cluster");
    IXOResourceSetVar(c, "resource/nature", 192, "Cluster resource");
    IXOResourceSetVar(c, "config/pointer", 0, "(nil) (nil) (nil) (nil) (nil) (nil)");
    IXOResourceSetVarInt(c, "flag/mode", 1);
    IXOResourceSetVarInt(c, "flag/quorum", 0);
    IXOResourceSetVarInt(c, "flag/session", 0);
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  void link(const std::vector<const char*>& roles) {
    IXOinsClearAgentSelection(e);
    IXOinsSelectAgent(e, kAgent);
    Ixo_String_Array_Structure a{static_cast<Ixo_Int>(roles.size()), roles.data()};
    ASSERT_EQ(IXOinsLinkToAgent(e, &a), 0);
  }

  void node(const std::string& n) {
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kNodes, IXO_CONFIG_UPDATE), 0);
    IxoResource* r = make(n);
    IXOResourceSetVarInt(r, "resource/nature", 32);
    IXOResourceSetVarInt(r, "status/reported", 512);
    IXOResourceSetVar(r, "config/pointer", 0, ("0x9" + std::to_string(n.size()) + " 0 0 0 0 0").c_str());
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  // A group with one floating resource on `nodes` (listed in that order),
  // made inside one update of "ZENOR Resources".
  void group(const std::string& g, const std::vector<std::string>& nodes, bool reverse = false) {
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    std::vector<std::string> order = nodes;
    if (reverse) order.assign(nodes.rbegin(), nodes.rend());
    for (const std::string& n : order) {
      IxoResource* c = make(g + "-ip/" + n);
      IXOResourceSetVarInt(c, "resource/nature", 1);
      IXOResourceSetVarInt(c, "status/reported", 4);
      IXOResourceSetVar(c, "config/pointer", 0, "0x100 0 0 0 0 0");
      link({"ClusterManager"});
      relate(g + "-ip/" + n, "RunsOn", n);
    }
    IxoResource* f = makeGroup("Move", g + "-ip");
    IXOResourceSetVarInt(f, "resource/nature", 2);
    IXOResourceSetVarInt(f, "policy/selection", 1);
    IxoResource* gr = makeGroup("Zenor", g);
    IXOResourceSetVarInt(gr, "resource/nature", 8);
    IXOResourceSetVarInt(gr, "status/desired/default", 1);
    IXOResourceSetVar(gr, "config/pointer", 0, "0x200 0 0 0 0 0");
    link({"CMObserver"});
    relate(g, "HasMember", g + "-ip");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      relate(g + "-ip", "HasMember", g + "-ip/" + nodes[i]);
      relate(g + "-ip", "Selects/" + std::to_string(i + 1), g + "-ip/" + nodes[i]);
    }
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (AgentQueueHasMoreOrders(queue) != 0) {
      AgentOrder* o = AgentQueueDequeue(queue);
      std::string line = std::string(getOrderRole(o)) + " " + std::to_string(getOrderId(o)) + " " + getOrderName(o);
      for (const auto& [n, v] : o->values) line += " " + n + "=" + std::to_string(v.number);
      out.push_back(line);
      delete_AgentOrder(o);
    }
    return out;
  }

  std::vector<std::string> evaluate() {
    EXPECT_EQ(IXOinsEvaluate(e), 0);
    return drain();
  }
};

TEST_F(DecideTest, ADecisionAfterOneChangeVisitsOnlyTheTreeThatHoldsIt) {
  node("n1");
  node("n2");
  for (int i = 0; i < 50; ++i) group("g" + std::to_string(i), {"n1", "n2"});
  evaluate();
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 200 visited in 50 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
  IXOResourceSetVarInt(IXOfindResource(e, "g7-ip/n1"), "status/reported", 512);
  const auto out = evaluate();
  // The group, its floating resource and the two constituents.
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 4 visited in 1 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(0, 15), "CMObserver 1 g7");
  // Nothing changed: nothing is visited and nothing handed out.
  EXPECT_TRUE(evaluate().empty());
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 0 visited"), std::string::npos);
}

TEST_F(DecideTest, RelationshipsWidenTheDecisionToTheTreesTheyTie) {
  node("n1");
  for (int i = 0; i < 6; ++i) group("g" + std::to_string(i), {"n1"});
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  relate("g1", "StartsAfter", "g0");
  relate("g2", "StartsAfter", "g1");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  evaluate();
  IXOResourceSetVarInt(IXOfindResource(e, "g0-ip/n1"), "status/reported", 512);
  evaluate();
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 9 visited in 1 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
}

TEST_F(DecideTest, TheMakingOrderDoesNotChangeTheDecision) {
  auto build = [&](bool reverse) {
    node("n1");
    node("n2");
    if (reverse) {
      for (int i = 4; i >= 0; --i) group("g" + std::to_string(i), {"n1", "n2"}, true);
    } else {
      for (int i = 0; i < 5; ++i) group("g" + std::to_string(i), {"n1", "n2"});
    }
    std::vector<std::string> all = evaluate();
    IXOResourceSetVarInt(IXOfindResource(e, "n1"), "status/reported", 4);
    for (const std::string& l : evaluate()) all.push_back(l);
    return all;
  };
  const auto forward = build(false);
  TearDown();  // a second engine, made the other way round
  SetUp();
  const auto backward = build(true);
  EXPECT_EQ(forward, backward);
  EXPECT_FALSE(forward.empty());
}

TEST_F(DecideTest, AModelBroughtBackFromASnapshotDecidesAsTheOriginal) {
  node("n1");
  node("n2");
  group("web", {"n1", "n2"});
  evaluate();
  IXOResourceSetVarInt(IXOfindResource(e, "web-ip/n1"), "status/reported", 512);
  evaluate();
  IXOResourceSetVarInt(IXOfindResource(e, "n1"), "status/reported", 4);
  ASSERT_LE(IXOsimulationRecordSnapshot(e, nullptr), IXO_RC_NOTHING);
  const auto live = evaluate();
  ASSERT_LE(IXOsimulationRestore(e, nullptr), IXO_RC_NOTHING);
  drain();
  const auto restored = evaluate();
  IXOsimulationPersistencyCompletion(e);
  // The restored model has no decision counters: its first decision looks at
  // everything, and so sends the summaries again; the orders are the same.
  auto orders = [](const std::vector<std::string>& v) {
    std::vector<std::string> o;
    for (const std::string& l : v) {
      if (l.rfind("ClusterManager", 0) == 0) o.push_back(l);
    }
    return o;
  };
  EXPECT_EQ(orders(live), orders(restored));
  ASSERT_EQ(orders(live).size(), 1u);
  EXPECT_EQ(orders(live)[0].substr(0, 31), "ClusterManager 1 web-ip/n2 conf");
}

TEST_F(DecideTest, ResourcesThatGoLeaveNothingBehind) {
  node("n1");
  group("web", {"n1"});
  IXOResourceSetVarInt(IXOfindResource(e, "web-ip/n1"), "status/reported", 512);
  evaluate();
  // A replace that makes nothing again deletes the whole tree.
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_EQ(IXOfindResource(e, "web"), nullptr);
  const auto out = evaluate();
  // The node is empty now.
  EXPECT_EQ(IXOResourceGetVarInt(IXOfindResource(e, "n1"), "%bd:nodeEmpty"), 2);
  EXPECT_EQ(IXOResourceGetVarInt(IXOfindResource(e, "Cluster"), "%bd:clusterEmpty"), 2);
  bool clusterEmpty = false;
  for (const std::string& l : out) clusterEmpty = clusterEmpty || l.rfind("CMObserver 4 Cluster", 0) == 0;
  EXPECT_TRUE(clusterEmpty);
}

}  // namespace
}  // namespace wexae_test
