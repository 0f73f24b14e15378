// The decision step as a whole: its cost follows what changed, it is a
// function of the model (the same model in any making order gives the
// same outputs, also after a snapshot round trip), and resources that go
// leave nothing behind.
#include <string>
#include <vector>

#include "wexae_decide.h"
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
      std::string line =
          std::string(getOrderRole(o)) + " " + std::to_string(getOrderId(o)) + " " + getOrderName(o);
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

  wexae::decide::Cache& cache() { return *e->model->decideCache; }

  // Three groups chained by start order over two nodes, brought to rest,
  // then n1 lost and brought back, with every decision's outputs and the
  // engine variables of every resource at the end. `fresh`: every decision
  // builds its components anew.
  std::vector<std::string> chainStory(bool fresh) {
    node("n1");
    node("n2");
    for (int i = 0; i < 3; ++i) group("g" + std::to_string(i), {"n1", "n2"});
    chain();
    std::vector<std::string> all;
    auto step = [&] {
      if (fresh && e->model->decideCache) {
        cache().components.clear();
        cache().componentOf.clear();
      }
      for (std::string& l : evaluate()) all.push_back(std::move(l));
      all.push_back("--");
    };
    auto answer = [&] {
      // The daemon's answer to each online order: the constituent runs.
      for (const std::string& l : all) {
        if (l.rfind("ClusterManager 1 ", 0) != 0) continue;
        const std::string name = l.substr(17, l.find(' ', 17) - 17);
        if (IxoResource* r = IXOfindResource(e, name.c_str()))
          IXOResourceSetVarInt(r, "status/reported", 512);
      }
    };
    step();
    for (int i = 0; i < 4; ++i) {
      answer();
      step();
    }
    IXOResourceSetVarInt(IXOfindResource(e, "n1"), "status/reported", 4);
    step();
    answer();
    step();
    IXOResourceSetVarInt(IXOfindResource(e, "n1"), "status/reported", 512);
    step();
    for (const char* r : {"g0", "g1", "g2", "g0-ip", "g1-ip", "g2-ip", "g0-ip/n1", "g0-ip/n2", "g2-ip/n2"}) {
      for (const char* v : {"status/observed", "status/binding", "status/desired", "flag/chosen",
                            "status/compound", "status/automation"}) {
        all.push_back(std::string(r) + " " + v + "=" +
                      std::to_string(IXOResourceGetVarInt(IXOfindResource(e, r), v)));
      }
    }
    return all;
  }

  // g1 starts after g0, g2 after g1 (where there is a g2).
  void chain() {
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    EXPECT_EQ(relate("g1", "StartsAfter", "g0"), 0);
    if (IXOfindResource(e, "g2") != nullptr) {
      EXPECT_EQ(relate("g2", "StartsAfter", "g1"), 0);
    }
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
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

TEST_F(DecideTest, KeptComponentsDecideAsComponentsBuiltAnew) {
  const auto fresh = chainStory(true);
  const std::size_t builtFresh = cache().componentsBuilt;
  TearDown();
  SetUp();
  const auto kept = chainStory(false);
  EXPECT_EQ(kept, fresh);
  // The story orders starts in chain order, a failover and a stop.
  std::size_t orders = 0;
  for (const std::string& l : fresh) orders += l.rfind("ClusterManager ", 0) == 0 ? 1 : 0;
  EXPECT_GE(orders, 6u);
  // The kept run built its one component once and then only reused it.
  EXPECT_EQ(cache().componentsBuilt, 1u);
  EXPECT_GT(cache().componentsReused, 5u);
  EXPECT_GT(builtFresh, 5u);
}

TEST_F(DecideTest, AChangeOfShapeDropsTheKeptComponents) {
  node("n1");
  group("g0", {"n1"});
  group("g1", {"n1"});
  evaluate();
  EXPECT_EQ(cache().components.size(), 2u);
  // A relationship made later ties the two trees: the next decision that
  // looks at one looks at both.
  ASSERT_NO_FATAL_FAILURE(chain());
  IXOResourceSetVarInt(IXOfindResource(e, "g0-ip/n1"), "status/reported", 512);
  evaluate();
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 6 visited in 1 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
  EXPECT_EQ(cache().components.size(), 1u);
  // A state report is no change of shape: the component stays.
  const std::size_t built = cache().componentsBuilt;
  IXOResourceSetVarInt(IXOfindResource(e, "g1-ip/n1"), "status/reported", 512);
  evaluate();
  EXPECT_EQ(cache().componentsBuilt, built);
}

// The bridge's replace push makes every tree again, or keeps the trees it
// knows are unchanged: neither is a change of shape, so the kept components
// stay and the nodes are not looked at again. A tree made again with a new
// relationship is one, and the next decision sees the trees it now ties.
TEST_F(DecideTest, AReplaceKeepsTheComponentsOfTreesMadeAgainOrKeptUnchanged) {
  node("n1");
  node("n2");
  auto push = [&](bool keepG1, bool tie) {
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
    group("g0", {"n1", "n2"});
    if (keepG1) {
      for (const char* r : {"g1", "g1-ip", "g1-ip/n1", "g1-ip/n2"})
        EXPECT_EQ(IXOinsKeepResource(e, r), 0) << r;
    } else {
      group("g1", {"n1", "n2"});
    }
    group("g2", {"n1", "n2"});
    if (tie) {
      ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
      EXPECT_EQ(relate("g2", "StartsAfter", "g0"), 0);
      ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    }
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  };
  push(false, false);
  evaluate();
  ASSERT_EQ(cache().components.size(), 3u);
  const std::uint64_t shape = e->model->shapeGeneration;
  const std::size_t built = cache().componentsBuilt;

  push(false, false);
  EXPECT_EQ(e->model->shapeGeneration, shape);
  EXPECT_TRUE(evaluate().empty());
  push(true, false);
  EXPECT_NE(IXOfindResource(e, "g1-ip/n2"), nullptr);
  EXPECT_EQ(e->model->shapeGeneration, shape);
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(cache().componentsBuilt, built);
  // Only what was made again was looked at, never g1 nor the nodes' trees.
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 8 visited in 2 components"), std::string::npos)
      << IXOgetLastBinderLog(e);

  push(true, true);
  EXPECT_NE(e->model->shapeGeneration, shape);
  evaluate();
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 8 visited in 1 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
  EXPECT_EQ(cache().components.size(), 1u);

  // Keeping needs an open replace of the resource's configuration.
  EXPECT_EQ(IXOinsKeepResource(e, "g1"), IXO_RC_BAD_STATE);
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  EXPECT_EQ(IXOinsKeepResource(e, "g1"), IXO_RC_BAD_STATE);
  EXPECT_EQ(IXOinsKeepResource(e, "nothing"), IXO_RC_UNKNOWN_NAME);
  EXPECT_EQ(IXOinsKeepResource(e, ""), IXO_RC_BAD_ARGUMENT);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
}

// After a run to rest in which every decision looked at every tree, the
// first single failure costs what its own trees cost: it visits them alone
// and builds nothing (the kept components are reused).
TEST_F(DecideTest, TheFirstFailureAfterRestTouchesOnlyItsOwnTrees) {
  node("n1");
  node("n2");
  for (int i = 0; i < 30; ++i) group("g" + std::to_string(i), {"n1", "n2"});
  for (int round = 0; round < 3; ++round) {
    for (const std::string& l : evaluate()) {
      if (l.rfind("ClusterManager 1 ", 0) != 0) continue;
      const std::string name = l.substr(17, l.find(' ', 17) - 17);
      IXOResourceSetVarInt(IXOfindResource(e, name.c_str()), "status/reported", 512);
    }
  }
  EXPECT_TRUE(evaluate().empty());  // at rest
  const std::size_t built = cache().componentsBuilt;
  const std::string victim =
      IXOResourceGetVarInt(IXOfindResource(e, "g7-ip/n1"), "flag/chosen") == 1 ? "g7-ip/n1" : "g7-ip/n2";
  IXOResourceSetVarInt(IXOfindResource(e, victim.c_str()), "status/reported", 8);
  evaluate();
  EXPECT_NE(std::string(IXOgetLastBinderLog(e)).find(" 4 visited in 1 components"), std::string::npos)
      << IXOgetLastBinderLog(e);
  EXPECT_EQ(cache().componentsBuilt, built);
  // Its orders went out through the room the earlier decisions left, which
  // is kept, empty, for the next one.
  EXPECT_TRUE(cache().outRoom.empty());
  EXPECT_GT(cache().outRoom.capacity(), 0u);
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

// A node that goes while resources still stand on it: what the decisions
// kept of it goes with it, and the next decisions neither look at it nor
// name it.
TEST_F(DecideTest, ANodeThatGoesUnderItsResourcesLeavesNothingOfItBehind) {
  node("n1");
  node("n2");
  group("web", {"n1", "n2"});
  IXOResourceSetVarInt(IXOfindResource(e, "web-ip/n1"), "status/reported", 512);
  evaluate();
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kNodes, IXO_CONFIG_UPDATE), 0);
  ASSERT_EQ(select({"n1"}), 0);
  ASSERT_EQ(IXOinsDeleteResource(e), 0);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  ASSERT_EQ(IXOfindResource(e, "n1"), nullptr);
  // The resource that stood on it stops and changes again.
  IXOResourceSetVarInt(IXOfindResource(e, "web-ip/n1"), "status/reported", 4);
  std::vector<std::string> out = evaluate();
  IXOResourceSetVarInt(IXOfindResource(e, "web-ip/n1"), "status/reported", 1);
  for (std::string& l : evaluate()) out.push_back(std::move(l));
  for (const std::string& l : out) EXPECT_EQ(l.find(" n1 "), std::string::npos) << l;
}

}  // namespace
}  // namespace wexae_test
