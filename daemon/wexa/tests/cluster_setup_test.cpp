// The engine's cluster resource: its set-up, its flags and a three-node
// start against the real engine in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/wexa/ClusterVariables.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/wexa/WexaQueue.h"
#include "wexa_test_support.h"
#include "wexae.h"
#include "wexae_links.h"
#include "qn_test/case_print.h"

namespace {

// Each test gets a fresh queue, bridge and engine, with no cluster resource until
// INITIALIZE_CLUSTER or startEngine creates it.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    host.deckPath = std::string(QN_BUILT_DECK_DIR) + "/ZENOR_LOGIC.QXT";
    queue.createBridge();
    // The cluster is empty here, so a delayed stop would complete at the
    // close of its own sequence; these tests look at the flag before that.
    queue.bridge()->orders().setStopCheck([](long) {});
    queue.activate(1);
  }
  Ixo_WEXAE* engine() { return queue.bridge()->engine(); }
  // Looked up again on each call, so it gives null before the set-up and needs no refreshing after
  // it.
  IxoResource* cluster() { return IXOfindResource(engine(), "Cluster"); }
  Ixo_Int number(const char* var) { return IXOResourceGetVarInt(cluster(), var); }
  // A variable without text reads as an empty string, so a comparison cannot crash on null, but it
  // also cannot tell missing text from empty text.
  std::string text(const char* var) {
    const char* t = IXOResourceGetVarStr(cluster(), var);
    return t != nullptr ? t : "";
  }
  // Declared before queue because queue is constructed from it; members are destroyed in reverse,
  // so the host also outlives the queue.
  wexa_test::RecordingHost host;
  WexaQueue queue{host};
};

TEST_F(ClusterTest, SetUpMakesTheClusterWithItsVariablesAgentsAndTrigger) {
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0), RC_OK);
  ASSERT_NE(cluster(), nullptr);
  // Compares names in table order, so a variable that is added, dropped or moved shows up here.
  std::vector<std::string> order;
  for (const ClusterVariable& v : clusterSetUpVariables()) order.emplace_back(v.name);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "config/pointer", "config/token", "resource/nature", "flag/mode", "flag/session",
                       "flag/quorum", "status/reported", "reported/unknown", "status/desired/default",
                       "resource/mandatory", "resource/controllable", "status/binding"}));
  for (const ClusterVariable& v : clusterSetUpVariables()) {
    // Entries marked kFromToken have no fixed number in the table, so there is nothing to compare
    // them with.
    if (v.number != kFromToken) {
      EXPECT_EQ(number(v.name), v.number) << v.name;
    }
  }
  EXPECT_EQ(text("resource/nature"), "Cluster resource");
  EXPECT_EQ(text("status/binding"), "Clusters are always bound");
  bool isCluster = false;
  // The cluster has no object behind its pointer text, so the result is null; isCluster is what
  // tells this from a pointer that leads nowhere.
  EXPECT_EQ(WexaBridge::resolveConfigPointer(text("config/pointer").c_str(), &isCluster), nullptr);
  EXPECT_TRUE(isCluster);
  // 0x1F98 with code 3.1.0.0: bit 2 added.
  EXPECT_EQ(number("attribute/code/version"), 0x9A);
  // The flags word is split by byte: 0x98 goes to the code version and 0x1F comes here. The bit
  // added for the code level touches the low byte only.
  EXPECT_EQ(number("attribute/tracing/level"), 0x1F);

  std::vector<std::string> links;
  IXOResourceForEachAgentLink(
      cluster(),
      [](const char* agent, const char* role, void* c) {
        // The callback captures nothing, so the vector arrives through the context pointer.
        // Returning 1 keeps the walk going, which the two links expected below depend on.
        static_cast<std::vector<std::string>*>(c)->push_back(std::string(agent) + ":" + role);
        return 1;
      },
      &links);
  EXPECT_EQ(links, (std::vector<std::string>{"ZENOR_Agent/AGT:BasicAgent", "ZENOR_Agent/AGT:CMObserver"}));
  std::vector<std::string> triggers;
  IXOResourceForEachTrigger(
      cluster(),
      [](const char* t, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back(t);
        return 1;
      },
      &triggers);
  EXPECT_EQ(triggers, std::vector<std::string>{"MoveControl"});
}

TEST_F(ClusterTest, OlderCodeKeepsTheFlagsAsTheyAre) {
  host.activeCode = 0x3000000;
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0), RC_OK);
  EXPECT_EQ(number("attribute/code/version"), 0x98);
  // The same split applies to flags set later: 0x0207 gives 0x07 for the code version and 0x02 for
  // the tracing level.
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<SET_OPERATIONAL_FLAGS>{0x0207u}, 0), RC_OK);
  EXPECT_EQ(number("attribute/code/version"), 0x07);
  EXPECT_EQ(number("attribute/tracing/level"), 0x02);
}

// One call and the state it must leave in a single cluster variable, which holds a number and a
// text side by side.
struct FlagCase {
  const char* what;
  std::function<int(WexaQueue&)> call;
  const char* var;
  Ixo_Int number;
  const char* text;
};

// Prints the fields that identify a case; call is left out because a std::function has no readable
// form.
void PrintTo(const FlagCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "var", c.var, "number", c.number, "text", c.text);
}

class ClusterFlagTest : public ClusterTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ClusterFlagTest, FlagsReachTheCluster) {
  // Every case starts from a newly set-up cluster, so no case relies on the state another one
  // left.
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0), RC_OK);
  EXPECT_EQ(GetParam().call(queue), RC_OK);
  EXPECT_EQ(number(GetParam().var), GetParam().number);
  EXPECT_EQ(text(GetParam().var), GetParam().text);
}

// The numbers do not share one meaning: for quorum and session 0 is the good state, while for
// flag/mode 0 means stopped.
INSTANTIATE_TEST_SUITE_P(
    Flags, ClusterFlagTest,
    ::testing::Values(
        FlagCase{"start", [](WexaQueue& q) { return q.invokeWEXA(WexaArgs<START_WEXA>{}, 0); }, "flag/mode",
                 1, "Ready to issue orders"},
        FlagCase{"delayed stop", [](WexaQueue& q) { return q.invokeWEXA(WexaArgs<STOP_WEXA>{true}, 0); },
                 "flag/mode", 2, "Delayed Shutdown started"},
        FlagCase{"stop", [](WexaQueue& q) { return q.invokeWEXA(WexaArgs<STOP_WEXA>{false}, 0); },
                 "flag/mode", 0, "Stopped"},
        FlagCase{"quorum",
                 [](WexaQueue& q) {
                   // With quorum held the result is 0 even though the second argument is true.
                   return q.invokeWEXA(WexaArgs<SET_QUORUM>{true, true}, 0);
                 },
                 "flag/quorum", 0, "Quorum achieved"},
        FlagCase{"quorum pending",
                 [](WexaQueue& q) {
                   // When quorum is lost, the second argument decides: true gives 3, a pending
                   // loss, and false in the next case gives 1.
                   return q.invokeWEXA(WexaArgs<SET_QUORUM>{false, true}, 0);
                 },
                 "flag/quorum", 3, "Quorum lost, pending"},
        FlagCase{"quorum lost",
                 [](WexaQueue& q) {
                   return q.invokeWEXA(WexaArgs<SET_QUORUM>{false, false}, 0);
                 },
                 "flag/quorum", 1, "Quorum lost"},
        FlagCase{"session", [](WexaQueue& q) { return q.invokeWEXA(WexaArgs<SET_SESSION>{true}, 0); },
                 "flag/session", 0, "In session with Tarn"},
        FlagCase{"session lost", [](WexaQueue& q) { return q.invokeWEXA(WexaArgs<SET_SESSION>{false}, 0); },
                 "flag/session", 1, "Out of session with Tarn"},
        FlagCase{"publishers",
                 [](WexaQueue& q) {
                   return q.invokeWEXA(WexaArgs<SET_PUBLISHER>{"Tarn TP", true}, 0);
                 },
                 "flag/publish", 2, "Tarn TP"},
        FlagCase{"no publishers",
                 [](WexaQueue& q) {
                   // A null name is shown as NONE. The number is 2 with and without a publisher,
                   // so only the text tells the two cases apart.
                   return q.invokeWEXA(WexaArgs<SET_PUBLISHER>{nullptr, false}, 0);
                 },
                 "flag/publish", 2, "NONE"}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(ClusterTest, ADelayedStopCompletesOnlyFromModeTwo) {
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 0), RC_OK);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<STOP_WEXA>{true}, 0), RC_OK);
  // checkStopComplete changes the cluster's variables, so it is called inside an open sequence
  // that the test closes itself.
  ASSERT_EQ(queue.bridge()->beginSequence(), RC_OK);
  // Passing 1 must leave the delayed stop pending. The mode is still 2 at this point only because
  // SetUp replaced the stop check with one that does nothing.
  queue.bridge()->checkStopComplete(1);
  EXPECT_EQ(number("flag/mode"), 2);
  queue.bridge()->checkStopComplete(2);
  EXPECT_EQ(number("flag/mode"), 0);
  // Mode 0 is also what an immediate stop leaves; the text shows that the stop came by the delayed
  // route.
  EXPECT_EQ(text("flag/mode"), "Delayed Stop completed");
  ASSERT_EQ(queue.bridge()->endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
}

TEST_F(ClusterTest, AThreeNodeDomainStartsWithItsNodesInSlots) {
  std::vector<std::unique_ptr<Node>> owned;
  std::vector<Node*> nodes;
  for (const char* n : {"alpha", "beta", "gamma"}) {
    // The size is read before the new node is added, so alpha, beta and gamma are numbered 1, 2
    // and 3.
    owned.push_back(std::make_unique<Node>(static_cast<std::uint32_t>(owned.size() + 1), owned.size() + 1));
    owned.back()->setName(n);
    nodes.push_back(owned.back().get());
  }
  // No INITIALIZE_CLUSTER or START_WEXA is sent by the test: startEngine has to load the deck,
  // create the cluster and nodes, and reach mode 1 by itself.
  EXPECT_EQ(startEngine(queue, nodes, true), RC_OK);
  EXPECT_TRUE(queue.validDeck());
  EXPECT_TRUE(host.deckLoaded.load());
  EXPECT_EQ(number("flag/mode"), 1);
  for (int i = 0; i < 3; ++i) {
    IxoResource* r =
        IXOfindResource(engine(), (std::string(nodes[i]->getNameConst()) + "/Node/Quor.PeerNode").c_str());
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(IXOResourceGetVarInt(r, "node/block"), 0);
    // Bits count from 0 and slots from 1: gamma, at i = 2, has bit value 4 and slot 3. All three
    // nodes share block 0.
    EXPECT_EQ(IXOResourceGetVarInt(r, "node/bit"), 1 << i);
    EXPECT_EQ(IXOResourceGetVarInt(r, "resource/nature"), 32);
    // The pointer text stored in the engine must lead back to the very Node object passed in, not
    // to an equal one.
    EXPECT_EQ(WexaBridge::resolveConfigPointer(IXOResourceGetVarStr(r, "config/pointer")), nodes[i]);
    EXPECT_EQ(queue.bridge()->nodeSlotOf(nodes[i]), i + 1);
  }
  EXPECT_TRUE(host.fatalCodes().empty());
  // Depth 0 means each lock taken during the start was released again; a leftover level would keep
  // other threads out of the engine.
  EXPECT_EQ(queue.bridge()->engineLock()->getDepth(), 0u);
}

}  // namespace
