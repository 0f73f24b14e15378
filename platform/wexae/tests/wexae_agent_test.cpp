// The software agent, its queue and orders, agent and trigger links, the
// daemon's callbacks and the Action record.
#include <cstdio>

#include "wexae_action.h"
#include "wexae_callbacks.h"
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

// The fixture has already defined kAgent and fetched its queue, so defining it again is
// IXO_RC_NOTHING. "IxoGlobals" is refused as an agent name; the engine has a resource of that
// name.
TEST_F(EngineTest, TheAgentIsDefinedOnceAndItsQueueStaysTheSame) {
  EXPECT_EQ(IXOdefineSoftwareAgent(e, kAgent), IXO_RC_NOTHING);
  EXPECT_EQ(IXOdefineSoftwareAgent(e, "IxoGlobals"), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOdefineSoftwareAgent(e, ""), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOgetAgentQueue(e, kAgent), queue);
  EXPECT_EQ(IXOgetAgentQueue(e, "other"), nullptr);
  ASSERT_TRUE(e->enqueueOrder(nullptr, "BasicAgent", 8, "x", {}));
  // The reinit drops the queued order but keeps the AgentQueue object, so a pointer fetched
  // earlier stays valid. The two remaining resources are the agent and IxoGlobals.
  ASSERT_EQ(Ixo_WEXAE_reinit(e), 0);
  EXPECT_EQ(IXOgetAgentQueue(e), queue);
  EXPECT_EQ(AgentQueueHasMoreOrders(queue), 0);
  EXPECT_NE(IXOfindResource(e, kAgent), nullptr);
  EXPECT_NE(IXOfindResource(e, "IxoGlobals"), nullptr);
  EXPECT_EQ(e->model->resources.size(), 2u);
}

TEST_F(EngineTest, OrdersCarryTheResourcesConfigPointer) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* app = make("app");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  IXOResourceSetVar(app, "config/pointer", 0, "0x55aa 0 1 2 3 4");
  // Null as the agent reaches the fixture's queue. The caller passes only flag/failed;
  // config/pointer is added from the resource's own variable. The next order is made with a bare
  // name instead of a resource and so carries no config/pointer.
  ASSERT_TRUE(e->enqueueOrder(nullptr, "ClusterManager", 1, app, {{"flag/failed", {0, std::nullopt}}}));
  ASSERT_TRUE(e->enqueueOrder(nullptr, "CMObserver", 4, "Cluster", {{"flag/mode", {2, "Delayed"}}}));
  EXPECT_FALSE(e->enqueueOrder("nobody", "CMObserver", 4, "Cluster", {}));

  // A yes or no, not a count: two orders are waiting here and the answer is 1.
  ASSERT_EQ(AgentQueueHasMoreOrders(queue), 1);
  AgentOrder* o = AgentQueueDequeue(queue);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(getOrderRole(o), "ClusterManager");
  EXPECT_EQ(getOrderId(o), 1u);
  EXPECT_STREQ(getOrderName(o), "app");
  Ixo_Int n = -1;
  const char* text = "unset";
  EXPECT_EQ(find_inAgentOrder(o, "config/pointer", &n, &text), 0);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(text, "0x55aa 0 1 2 3 4");
  // A value without text sets the text output to null, replacing the pointer from the lookup
  // before.
  EXPECT_EQ(find_inAgentOrder(o, "flag/failed", &n, &text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(find_inAgentOrder(o, "request/reset/node", &n, &text), IXO_RC_UNKNOWN_NAME);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(text, nullptr);
  // A dequeued order belongs to the caller, who must delete it.
  delete_AgentOrder(o);

  o = AgentQueueDequeue(queue);
  EXPECT_STREQ(getOrderName(o), "Cluster");
  EXPECT_EQ(find_inAgentOrder(o, "config/pointer", &n, nullptr), IXO_RC_UNKNOWN_NAME);
  delete_AgentOrder(o);
  EXPECT_EQ(AgentQueueHasMoreOrders(queue), 0);
  EXPECT_EQ(AgentQueueDequeue(queue), nullptr);
}

// Deleting the instance empties the queue but leaves it usable: it reports no orders and dequeues
// null. The caller still has to delete the queue.
TEST(AgentQueueLife, TheQueueOutlivesTheInstance) {
  Ixo_WEXAE* e = new_Ixo_WEXAE();
  ASSERT_EQ(IXOdefineSoftwareAgent(e, kAgent), 0);
  AgentQueue* q = IXOgetAgentQueue(e);
  e->enqueueOrder(nullptr, "BasicAgent", 8, "x", {});
  delete_Ixo_WEXAE(e);
  EXPECT_EQ(AgentQueueHasMoreOrders(q), 0);
  EXPECT_EQ(AgentQueueDequeue(q), nullptr);
  delete_AgentQueue(q);
}

TEST_F(EngineTest, LinksGoToTheSelectedSoftwareAgentAndTriggers) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  makeGroup("Zenor", "web");
  IxoResource* app = make("app");
  Names roles{"BasicAgent", "ClusterManager", "CMObserver"};
  Names triggers{"ZenorBase", "ZenorPublish", "ZenorAutoLock"};
  EXPECT_EQ(IXOinsLinkToAgent(e, roles.get()), IXO_RC_BAD_STATE);  // no agent selected
  ASSERT_EQ(IXOinsSelectAgent(e, "web"), 0);
  EXPECT_EQ(IXOinsLinkToAgent(e, roles.get()), IXO_RC_BAD_STATE);  // a group is no software agent
  ASSERT_EQ(IXOinsSelectAgent(e, kAgent), 0);
  ASSERT_EQ(IXOinsLinkToAgent(e, roles.get()), 0);
  ASSERT_EQ(IXOinsLinkToTrigger(e, triggers.get()), 0);
  // The failed selection leaves an agent selected: the first clear below returns 0, and only the
  // second has nothing to clear.
  EXPECT_EQ(IXOinsSelectAgent(e, "app"), IXO_RC_UNKNOWN_NAME);  // a plain resource
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_EQ(app->agentLinks.size(), 3u);
  EXPECT_EQ(app->agentLinks.count({kAgent, "ClusterManager"}), 1u);
  EXPECT_EQ(app->triggers, (std::set<std::string>{"ZenorAutoLock", "ZenorBase", "ZenorPublish"}));
  EXPECT_EQ(IXOinsClearAgentSelection(e), 0);
  EXPECT_EQ(IXOinsClearAgentSelection(e), IXO_RC_NOTHING);
}

TEST_F(EngineTest, GroupPolicies) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* g = makeGroup("Server", "srv");
  IxoResource* app = make("app");
  ASSERT_EQ(IXOsetGroupPolicy(g, 1, 3), 0);
  ASSERT_EQ(IXOsetGroupMemberPolicy(e, g, "app", 3200, 500), 0);
  // Both calls fail for lack of a match: app is no group, and nobody is no resource.
  EXPECT_EQ(IXOsetGroupPolicy(app, 1, 3), IXO_RC_UNKNOWN_NAME);
  EXPECT_EQ(IXOsetGroupMemberPolicy(e, g, "nobody", 3200, 500), IXO_RC_UNKNOWN_NAME);
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_EQ(g->groupPolicyValue, 3);
  EXPECT_EQ(g->memberPolicies.at("app").first, 3200);
}

TEST_F(EngineTest, ClusterName) {
  EXPECT_EQ(IXOinsSetClusterName(e, "cl"), 0);
  EXPECT_EQ(IXOinsSetClusterName(e, "cl"), IXO_RC_NOTHING);
  EXPECT_EQ(IXOinsSetClusterName(e, ""), IXO_RC_BAD_ARGUMENT);
  // The refused empty name leaves the earlier one in place.
  EXPECT_EQ(e->model->clusterName, "cl");
}

// ---- The daemon's callbacks -------------------------------------------

struct Seen {
  std::vector<std::string> traces;
  void* object = nullptr;
  unsigned priority = 0;
  std::string source;
};
// The lambdas below capture nothing and so reach the running test's record only through this
// pointer.
Seen* gSeen = nullptr;

class CallbackTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    gSeen = &seen;
    // Starts with all callbacks null, so those not set here count as not registered.
    Ixo_DaemonCallbacks cb{};
    cb.trace = [](unsigned, unsigned level, const char* text) {
      gSeen->traces.push_back(std::to_string(level) + " " + text);
    };
    cb.notify_new_request = [](void* object, IxoResource*, unsigned priority, unsigned, const char* source,
                               unsigned) {
      gSeen->object = object;
      gSeen->priority = priority;
      gSeen->source = source;
    };
    IXOregisterDaemonCallbacks(&cb);
  }
  void TearDown() override {
    // Callbacks go first: one that ran after gSeen is null, such as during the base teardown,
    // would dereference a null pointer.
    IXOregisterDaemonCallbacks(nullptr);
    gSeen = nullptr;
    EngineTest::TearDown();
  }
  Seen seen;
};

TEST_F(CallbackTest, TheTraceLevelFiltersTheEnginesTrace) {
  IXOinsEvaluate(e);
  EXPECT_TRUE(seen.traces.empty());
  IXOsetTraceLevel(e, 2);
  IXOinsEvaluate(e);
  ASSERT_EQ(seen.traces.size(), 1u);
  // The leading 2 is the trace level put in front by the lambda; the second 2 is the evaluation
  // number. The evaluation that was filtered out above still counted as number 1.
  EXPECT_EQ(seen.traces[0],
            "2 Evaluation 2: 0 changed resources, 0 visited in 0 components, 0 orders, 0 observations");
  EXPECT_EQ(IXOgetDaemonCallbacks().publish_events, nullptr);
  wexae::callPublish(nullptr);  // not registered: nothing happens
}

TEST_F(CallbackTest, AnEngineMadeRequestNamesTheDaemonObject) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* web = makeGroup("Zenor", "web");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  int object = 0;
  char pointer[64];
  // Writes the address followed by five hexadecimal numbers, the form from which the notification
  // takes its object pointer back.
  std::snprintf(pointer, sizeof pointer, "%p %x %x %x %x %x", static_cast<void*>(&object), 1u, 2u, 3u, 4u,
                5u);
  IXOResourceSetVar(web, "config/pointer", 0, pointer);
  wexae::callNotifyNewRequest(web, 0x3780000, 1, "zenor", 0);
  EXPECT_EQ(seen.object, &object);
  EXPECT_EQ(seen.priority, 0x3780000u);
  EXPECT_EQ(seen.source, "zenor");
  IXOResourceSetVar(web, "config/pointer", 0, "garbage");
  wexae::callNotifyNewRequest(web, 1, 1, "zenor", 0);
  // The earlier call left &object here, so null shows that the callback ran again and that text
  // without an address gives a null object.
  EXPECT_EQ(seen.object, nullptr);
}

// ---- Action ---------------------------------------------------------

TEST(ActionRecord, StartsEmpty) {
  Action a(ACT_NONE, nullptr);
  EXPECT_EQ(a.requestedAction, ACT_NONE);
  EXPECT_EQ(a.target, nullptr);
  EXPECT_EQ(a.parm.i, 0);
  EXPECT_EQ(a.targetHndl.header | a.targetHndl.id1 | a.targetHndl.id4, 0u);
  EXPECT_EQ(a.reject_state, 127);
  EXPECT_EQ(a.automation_states, nullptr);
  EXPECT_TRUE(a.supporters.empty());
  EXPECT_TRUE(a.actConstituent.empty());
  // Setting a bit through i shows up in ms, so the two members of parm share storage.
  a.parm.i |= 1;
  EXPECT_EQ(a.parm.ms, 1u);
}

TEST(ActionRecord, KindNames) {
  EXPECT_STREQ(ActTypeString[ACT_SEND_ONLINE], "ACT_SEND_ONLINE");
  EXPECT_STREQ(ActTypeString[ACT_SEND_CLEANUP_RESET], "ACT_SEND_CLEANUP_RESET");
  EXPECT_STREQ(ActTypeName(ACT_UPDATE_AUTOMATION_DETAILS), "ACT_UPDATE_AUTOMATION_DETAILS");
  // ActTypeName also takes numbers that name no kind, negative ones included, while ActTypeString
  // is indexed directly and must be given a valid kind.
  EXPECT_STREQ(ActTypeName(12), "ACT_UNKNOWN");
  EXPECT_STREQ(ActTypeName(-1), "ACT_UNKNOWN");
}

}  // namespace
}  // namespace wexae_test
