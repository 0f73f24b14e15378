// The simulation: what a run records against what a real run of the same
// step gives, and what the live engine looks like afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaSimulation.h"
#include "qn/thread_annotations.h"
#include "wexae.h"
#include "wexae_callbacks.h"
#include "wexae_dump.h"
#include "wexae_model.h"

namespace {

// A simulated run is compared with the same event carried out for real, and the engine's model
// text is compared before and after the run. SimulationTest builds two groups over two nodes and
// reports a running configuration. A test then passes startSimulation a list of events, which a
// successful run replaces with the orders it recorded. Because realNodeDown changes the live
// engine, it comes after the check that the simulation left the model unchanged.
struct Order {
  std::string name;
  unsigned id;
  bool operator==(const Order&) const = default;
};

// The engine's callbacks are plain functions, so their counters live at file scope, and a test
// sets them to zero before it counts.
int published = 0, engineRequests = 0;
void countPublish(void*) { ++published; }
void countRequest(void*, IxoResource*, unsigned, unsigned, const char*, unsigned) { ++engineRequests; }

class SimulationTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    // The process id and the test name keep the snapshot files of parallel test runs apart.
    snapshot_ = "/tmp/qn-sim-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A collocated group with a floating resource, nominally online, and
    // its constituent on alpha reported online: a running configuration.
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
    bridge.setQuorum(true, false);
    bridge.setSession(true);
    bridge.startWEXA();
    bridge.reportState(alpha, NODE_UP);
    bridge.reportState(beta, NODE_UP);
    ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
    RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
    add(web, aggregate("ip", RSRC_FLOATING, {alpha, beta}));
    bridge.defineResource(web);
    // Nominally offline, so that an order to bring its member online can be traced to a request.
    db = group("db", 1, TARN_OPSTATE_OFFLINE, {alpha, beta});
    add(db, aggregate("disk", RSRC_FLOATING, {alpha, beta}));
    bridge.defineResource(db);
    push();
    for (auto& r : resources_) {
      // An aggregate has no node of its own, so states are reported for the constituents alone: ip
      // on alpha is online, while ip on beta and disk on both nodes are offline.
      if (r->getNode() == nullptr) continue;
      ASSERT_EQ(bridge.beginSequence(), RC_OK);
      bridge.reportState(r.get(), r->getNode() == alpha && std::string(r->getNameConst()) == "ip"
                                      ? TARN_OPSTATE_ONLINE
                                      : TARN_OPSTATE_OFFLINE);
      ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
    }
  }
  void TearDown() override {
    std::remove(snapshot_.c_str());
    MirrorFixture::TearDown();
  }
  std::string dump() QN_NO_THREAD_SAFETY_ANALYSIS {
    // The engine lock is held while the model is written out, so the text shows one consistent
    // state.
    IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
    std::string text;
    IXOwriteModelText(bridge.engine(), &text);
    IxoLockRelease(bridge.engineLock());
    return text;
  }
  WexaSimulation simulation() {
    WexaSimulation s(bridge);
    s.snapshotPath = snapshot_;
    // Turns the class and name of an entry into a daemon object. The two nodes and the group db
    // are known here, and the rest gives null, which makes the run drop the entry. The function
    // captures the fixture, so the simulation must not outlive it.
    s.findObject = [this](const std::string& cls, const std::string& name, const std::string&) -> ResBase* {
      if (cls == "Quor.PeerNode") return name == "alpha" ? alpha : name == "beta" ? beta : nullptr;
      if (cls == "Quor.ResourceGroup" && name == "db") return db;
      return nullptr;
    };
    return s;
  }
  // The same event for real: one work item, its evaluation, the orders it
  // leaves in the agent queue.
  std::vector<Order> realNodeDown(Node* node) QN_NO_THREAD_SAFETY_ANALYSIS {
    // Held from the start of the work item until the agent queue is empty, so the orders collected
    // are those of this one evaluation.
    IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
    Ixo_WEXAE* e = bridge.engine();
    IXOinsStartWorkitem(e);
    bridge.reportState(node, NODE_DOWN);
    IXOinsEndWorkitem(e, nullptr, nullptr);
    std::vector<Order> orders;
    AgentQueue* q = IXOgetAgentQueue(e, WexaBridge::kAgentName);
    // The dequeued order belongs to the caller and is deleted after its name and id are copied,
    // whatever its role. Orders of roles other than ClusterManager are taken off the queue but not
    // returned.
    while (AgentOrder* o = AgentQueueDequeue(q)) {
      if (std::string(getOrderRole(o)) == "ClusterManager")
        orders.push_back({getOrderName(o), getOrderId(o)});
      delete_AgentOrder(o);
    }
    IxoLockRelease(bridge.engineLock());
    return orders;
  }
  std::string snapshot_;
  RG* db = nullptr;
};

// Translates an order id of the agent queue into the action code a simulation entry carries. For
// example, ids 2 and 4 both become 7, the code that the node failures below also use.
unsigned codeOf(unsigned id) { return id == 1 ? 6 : (id == 2 || id == 4) ? 7 : 0; }

TEST_F(SimulationTest, ANodeFailureRecordsTheOrdersARealRunGivesAndLeavesTheEngineAsItWas) {
  const std::string before = dump();
  std::list<SimulationEntry> entries;
  // An entry names its object as class, name and a last part separated by colons, followed by the
  // step and the action.
  entries.emplace_back("Quor.PeerNode:alpha:x", 1, 7);
  entries.emplace_back("Quor.Nothing:nobody:x", 1, 7);  // names no object: dropped
  entries.emplace_back("no colon at all", 1, 7);
  WexaSimulation sim = simulation();
  // The list is input and output in one: the events go in, and the recorded orders stand in it
  // afterwards.
  ASSERT_EQ(sim.startSimulation(&entries, false), RC_OK);
  EXPECT_FALSE(sim.passLimitReached());
  EXPECT_EQ(WexaSimulation::simulationMode.load(), 0u);
  EXPECT_EQ(dump(), before);

  const std::vector<Order> real = realNodeDown(alpha);
  ASSERT_FALSE(real.empty()) << "a node failure in a running configuration gives orders";
  // The simulation may go on to further passes while the real run is a single evaluation, so its
  // list may be longer. The real orders must be its beginning, in the same order and at step 1.
  ASSERT_GE(entries.size(), real.size());
  auto it = entries.begin();
  for (const Order& o : real) {
    EXPECT_EQ(std::string(it->name), o.name);
    EXPECT_EQ(it->stepnumber, 1u);
    EXPECT_EQ(it->action, codeOf(o.id)) << o.name;
    ++it;
  }
}

TEST_F(SimulationTest, ARunPublishesNothingAndCarriesOutNothing) {
  // Registration holds for the engine as a whole, so the former callbacks are kept and put back at
  // the end.
  const Ixo_DaemonCallbacks saved = IXOgetDaemonCallbacks();
  Ixo_DaemonCallbacks counting = saved;
  counting.publish_events = countPublish;
  counting.notify_new_request = countRequest;
  IXOregisterDaemonCallbacks(&counting);
  // Set to zero after registering, so nothing from the set-up is counted.
  published = engineRequests = 0;
  std::list<SimulationEntry> entries;
  entries.emplace_back("Quor.PeerNode:alpha:x", 1, 7);
  entries.emplace_back("Quor.PeerNode:beta:x", 2, 7);
  WexaSimulation sim = simulation();
  ASSERT_EQ(sim.startSimulation(&entries, false), RC_OK);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(engineRequests, 0);
  EXPECT_EQ(IXOgetDaemonCallbacks().publish_events, countPublish);  // given back after the run
  // Nothing was left behind for the daemon to carry out.
  EXPECT_EQ(AgentQueueHasMoreOrders(IXOgetAgentQueue(bridge.engine(), WexaBridge::kAgentName)), 0);
  // The same event for real does reach the callbacks.
  EXPECT_FALSE(realNodeDown(alpha).empty());
  // The counterpart to the zeros above: the same counters do move when the event is real.
  EXPECT_GT(published + engineRequests, 0);
  IXOregisterDaemonCallbacks(&saved);
}

TEST_F(SimulationTest, AFailedSnapshotLeavesTheLiveEngineAndTheListAsTheyWere) {
  const std::string before = dump();
  std::list<SimulationEntry> entries;
  entries.emplace_back("Quor.PeerNode:alpha:x", 1, 7);
  // Makes the snapshot fail, so the run has to give up before it touches the live engine or the
  // list.
  bridge.engine()->failNextSnapshot = true;
  WexaSimulation sim = simulation();
  EXPECT_EQ(sim.startSimulation(&entries, false), RC_NOGO);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries.front().name, "Quor.PeerNode:alpha:x");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(WexaSimulation::simulationMode.load(), 0u);
  // The engine is not left frozen: the next real change lands.
  EXPECT_FALSE(realNodeDown(alpha).empty());
  EXPECT_NE(dump(), before);
}

TEST_F(SimulationTest, AnOperatorsOnlineRequestOnAGroupOrdersItsMembersOnline) {
  const std::string before = dump();
  std::list<SimulationEntry> entries;
  entries.emplace_back("Quor.ResourceGroup:db:x", 1, 0, 1, "operator");
  WexaSimulation sim = simulation();
  ASSERT_EQ(sim.startSimulation(&entries, false), RC_OK);
  bool online = false;
  // A starts-with test, so the constituent on either node counts; the choice of node is left to
  // the engine.
  for (const SimulationEntry& e : entries)
    if (std::string(e.name).rfind("disk/Fixed/", 0) == 0 && e.action == 6) online = true;
  EXPECT_TRUE(online);
  EXPECT_EQ(dump(), before);
}

TEST_F(SimulationTest, ARunCutShortByThePassLimitStillRestores) {
  const std::string before = dump();
  std::list<SimulationEntry> entries;
  entries.emplace_back("Quor.PeerNode:alpha:x", 1, 7);
  // A second event at step 3 gives the run more to do than the one pass allowed below.
  entries.emplace_back("Quor.PeerNode:beta:x", 3, 7);
  WexaSimulation sim = simulation();
  sim.maxPasses = 1;
  ASSERT_EQ(sim.startSimulation(&entries, false), RC_OK);
  EXPECT_TRUE(sim.passLimitReached());
  EXPECT_EQ(sim.passes(), 1u);
  EXPECT_FALSE(entries.empty());  // the orders of the one pass
  EXPECT_EQ(WexaSimulation::simulationMode.load(), 0u);
  EXPECT_EQ(dump(), before);
  // The cut-off run must not leave orders in the queue that the daemon would then carry out.
  EXPECT_EQ(AgentQueueHasMoreOrders(IXOgetAgentQueue(bridge.engine(), WexaBridge::kAgentName)), 0);
}

TEST_F(SimulationTest, AnEmptyRunEndsAndRestores) {
  const std::string before = dump();
  std::list<SimulationEntry> entries;
  WexaSimulation sim = simulation();
  ASSERT_EQ(sim.startSimulation(&entries, false), RC_OK);
  EXPECT_TRUE(entries.empty());
  // With no events the run has to find its end by itself, within two passes.
  EXPECT_LE(sim.passes(), 2u);
  EXPECT_EQ(dump(), before);
}

}  // namespace
