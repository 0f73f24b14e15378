// Golden event texts from rows the rules engine publishes: a small domain
// (two nodes, a group with one fixed resource) is built through the calls
// the daemon's bridge makes, driven through a group coming online, its
// resource failing and a node leaving, and every batch the engine hands to
// publish_events goes the daemon's way: engine data, consumer list, filter,
// event text, and the built-in publisher's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubFilter.h"
#include "publisher/PubTarn.h"
#include "publisher/pub_msg.h"
#include "wexae.h"
#include "wexae_action.h"
#include "wexae_callbacks.h"
#include "wexae_model.h"

namespace {

constexpr const char* kAgent = "ZENOR_Agent/AGT";
constexpr const char* kResources = "ZENOR Resources";
constexpr const char* kNodes = "ZENOR Nodes";
constexpr const char* kConfig = "ZENOR Config";

// The callbacks that fill these two lists get no context pointer from the engine or the publisher,
// so the lists are globals. SetUp empties them before a test and step() after each step.
std::vector<std::string> gTexts;
std::vector<std::string> gOrders;

// Takes over the actions: each one is popped, written as one line and then deleted together with
// its state array, so the list is empty on return. With parm.i 5, id1 2, states 1 and 0 and
// constituent x, the line is "details 5 2: 1 0 [x]".
void takeOrders(WEXAQ*, PubActionList& actions) {
  while (!actions.empty()) {
    Action* a = actions.front();
    actions.pop_front();
    std::string line = "details " + std::to_string(a->parm.i) + " " + std::to_string(a->targetHndl.id1) + ":";
    for (int i = 0; i < a->automation_state_length; ++i)
      line += " " + std::to_string(a->automation_states[i]);
    line += " [" + a->actConstituent + "]";
    gOrders.push_back(line);
    delete[] a->automation_states;
    delete a;
  }
}

// The daemon's side of one batch, in the order the publisher thread runs it.
void onPublish(void* data) {
  PubData batch;
  ASSERT_EQ(batch.createQXTAccess(data), 0);
  // One row buffer serves the whole batch, so it is reset before each read; otherwise a column
  // that the next event does not set could keep the last event's value.
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubFilter filter;
  // The queue address is a dummy with no object behind it. takeOrders, installed as the actions
  // handler by SetUp, ignores its queue argument; a handler that dereferenced it would crash.
  PubTarn tarn(reinterpret_cast<WEXAQ*>(0x1));
  for (int r = 0; r < batch.getNumberRows(IXO_EVT_TABLE_EVENTS); ++r) {
    PubData::resetQXTTableRow(row);
    ASSERT_EQ(batch.getQXTTableRow(row, IXO_EVT_TABLE_EVENTS, r), 0);
    // The engine's row read as the bytes a publisher program receives.
    const auto* bytes = reinterpret_cast<const unsigned char*>(row);
    std::int32_t colNum = 0, observed = 0;
    std::memcpy(&colNum, bytes, 4);
    // The offsets are written out by hand so that a change of the row layout shows up here: 8
    // bytes of header, then 1160 bytes a column. The integer of column 26 lies at 8 + 30160 + 1152
    // = 31320, the text of column 8 at 8 + 9280 + 128 = 9416.
    std::memcpy(&observed, bytes + 8 + 26 * 1160 + 1152, 4);
    EXPECT_EQ(colNum, 83);
    EXPECT_EQ(observed, PubData::getQXTTableRowIntVal(row, 26));
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 8 + 8 * 1160 + 128),
                 PubData::getQXTTableRowStrVal(row, 8));
    EXPECT_EQ(ixo_evt_checkTableRow(row), 0);
    // Consumer row r belongs to event row r and is read into the same buffer, so this has to come
    // after the event read and before the filter and the publisher look at the row.
    batch.getQXTConsumerRow(row, IXO_EVT_TABLE_CONSUMERS, r);
    // A nonzero result drops the row: it leaves neither a text nor an order, though the layout
    // checks above have already run on it.
    if (filter.checkEventAttributes(row) != 0) continue;
    char text[kPubTextSize];
    PubData::buildEventText(row, text, 1);
    gTexts.push_back(text);
    tarn.publish(row);
  }
  PubData::deleteQXTTableRow(row);
  batch.deleteQXTAccess();
}

// Builds and drives the domain. Nodes come first, because groupWithFixed looks them up by name;
// changes then gather in one open work item until evaluate() ends it and the engine works on them
// together.
class EngineDomain {
 public:
  // The agent is defined before its queue is fetched, and the callbacks are registered before the
  // first configuration goes in. Registration takes no engine handle, so it is not tied to this
  // object: two live domains would share it.
  EngineDomain() {
    e_ = new_Ixo_WEXAE();
    IXOdefineSoftwareAgent(e_, kAgent);
    queue_ = IXOgetAgentQueue(e_, kAgent);
    Ixo_DaemonCallbacks cb{};
    cb.publish_events = &onPublish;
    IXOregisterDaemonCallbacks(&cb);
    setUpCluster();
  }
  // Callbacks go first, so that nothing the engine does while it is deleted can reach onPublish.
  ~EngineDomain() {
    IXOregisterDaemonCallbacks(nullptr);
    delete_Ixo_WEXAE(e_);
    delete_AgentQueue(queue_);
  }

  void node(const std::string& n) {
    const std::string engine = n + "/Node/Quor.PeerNode";
    nodes_[n] = engine;
    // Nodes, groups and members draw from one counter: with two nodes and one group, n1 is 1, n2
    // is 2, the group 3 and its member 4.
    const unsigned id = ++ids_;
    open();
    ++token_;
    check(IXOinsUpdateConfiguration(e_, kNodes, 1));
    // The link and relationship calls below name no source resource; they work on the current
    // selection. Clearing it first keeps an earlier resource from being linked along with the new
    // one.
    IXOinsClearResourceSelection(e_);
    check(IXOinsCreateResource(e_, engine.c_str()));
    IxoResource* r = res(engine);
    var(r, "status/reported", 1, "Unknown at Config load");
    var(r, "status/observed", 1, "Unknown at Config load");
    var(r, "status/automation", 4, "Unknown at Config load");
    var(r, "resource/disallowed", 0, "Allowed at Config load");
    IXOResourceSetVarInt(r, "flag/publish", 1);
    var(r, "config/pointer", 0, pointer(id).c_str());
    for (int i = 0; i < 5; ++i) IXOResourceSetVarInt(r, ("node/mask_" + std::to_string(i)).c_str(), 0);
    var(r, "resource/nature", 32, "Node");
    link({"BasicAgent", "ClusterManager", "CMObserver"});
    check(IXOinsAddRelationship(e_, "InCluster", "Cluster"));
    var(r, "resource/mandatory", 1, "Nodes are always mandatory");
    var(r, "resource/controllable", 1, "Nodes are never controllable");
    var(r, "flag/failed", 0, "Unknown status");
    var(r, "status/reported", 512, "Online");
    var(r, "reported/unknown", 0, "Known status");
    var(r, "flag/usable", 0, "Usable");
    var(r, "status/binding", 2, "Nodes are always bound");
    var(r, "node/excluded", 0, "Included at config refresh");
    var(r, "status/desired/default", 1, "Node Nominal State: Online");
    // Slots count nodes only, from 1, and give each node its own bit for the masks built in
    // common(): n1 gets block 0, bit 1 and n2 gets block 0, bit 2.
    const unsigned slot = ++slots_;
    IXOResourceSetVarInt(r, "node/block", static_cast<Ixo_Int>(slot / 32));
    IXOResourceSetVarInt(r, "node/bit", static_cast<Ixo_Int>(1u << (slot % 32 - 1)));
    check(IXOinsCompleteConfiguration(e_));
  }

  // A group on every node with one fixed member on `on`.
  void groupWithFixed(const std::string& g, const std::string& member, const std::string& on) {
    groupEngine_ = g + "/ResGroup/Quor.ResourceGroup";
    beginPush();
    IXOinsClearResourceSelection(e_);
    check(IXOinsCreateGroup(e_, "Zenor", groupEngine_.c_str()));
    IxoResource* r = res(groupEngine_);
    // The node names are fixed here, so both n1 and n2 must have been added before; the map's at()
    // throws for a name it does not hold. Their bits 1 and 2 combine to mask 3.
    common(r, ++ids_, 8, "Resource Group", {"n1", "n2"});
    IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
    link({"BasicAgent", "CMObserver"});
    check(IXOinsAddRelationship(e_, "InCluster", "Cluster"));
    attrs(r);
    var(r, "group/constraint", 0, "No constraint");
    var(r, "group/priority", 0, "Priority");
    var(r, "status/desired/default", 1, "Nominal State: Online");
    // The request names no resource either, so the group is selected again to be its target.
    select(groupEngine_);
    check(IXOinsAddRequest(e_, "desiredStatus", "zenor", "Nominal State: Online", 8, 0x740000, 0x100, 0, 0,
                           nullptr));
    var(r, "group/request/changed", 1, "Nominal State Online");
    endPush();

    memberEngine_ = member + "/Fixed/Quor.Test/" + on;
    beginPush();
    IXOinsClearResourceSelection(e_);
    check(IXOinsCreateResource(e_, memberEngine_.c_str()));
    IxoResource* m = res(memberEngine_);
    common(m, ++ids_, 1, "Fixed", {on});
    // The member stays unmanaged until it is linked to its node and its group; the flag is set to
    // 1 as the last change of this push.
    IXOResourceSetVarInt(m, "flag/isManagedResource", 0);
    link({"BasicAgent", "ClusterManager", "CMObserver"});
    check(IXOinsAddRelationship(e_, "RunsOn", nodes_.at(on).c_str()));
    report(m, 512, "Online", false);
    // The later report stands: the member enters the evaluation offline while its group is wanted
    // online, which gives the engine a reason to order a start.
    report(m, 4, "Offline", false);
    attrs(m);
    // Both relationships run from the group to the member, so the selection has to move from the
    // member to the group first.
    select(groupEngine_);
    check(IXOinsAddRelationship(e_, "MovePropagator", memberEngine_.c_str()));
    check(IXOinsAddRelationship(e_, "HasMember", memberEngine_.c_str()));
    IXOResourceSetVarInt(m, "flag/isManagedResource", 1);
    endPush();
  }

  // Only records the state; nothing is evaluated until evaluate() is called. The failed flag picks
  // the operational state, 8 for an error and 2 for okay, independently of the reported state.
  void reportMember(int state, const char* text, bool failed) {
    open();
    report(res(memberEngine_), state, text, failed);
  }
  void nodeDown(const std::string& n) {
    open();
    IxoResource* r = res(nodes_.at(n));
    var(r, "flag/failed", 0, "Unknown status");
    var(r, "status/reported", 4, "Offline");
    var(r, "reported/unknown", 0, "Known status");
  }

  // Opens a work item even if nothing changed, so that there is one to end. Orders to the agent
  // are thrown away, not carried out: a resource comes online only when the test reports it.
  // Callers read step() right afterwards and so rely on the batches having reached onPublish by
  // then.
  void evaluate() {
    open();
    check(IXOinsEndWorkitem(e_, nullptr, nullptr));
    inSequence_ = false;
    while (AgentQueueHasMoreOrders(queue_) != 0) delete_AgentOrder(AgentQueueDequeue(queue_));
  }

 private:
  // Accepts 4 as well as 0. The assertion returns from this helper only: the test is marked as
  // failed, but the calling method goes on with its next step.
  void check(int rc) { ASSERT_TRUE(rc == 0 || rc == 4) << rc; }
  IxoResource* res(const std::string& engine) {
    IxoResource* r = IXOfindResource(e_, engine.c_str());
    EXPECT_NE(r, nullptr) << engine;
    return r;
  }
  void var(IxoResource* r, const char* n, Ixo_Int v, const char* t = nullptr) {
    IXOResourceSetVar(r, n, v, t);
  }
  // Six fields, like the cluster's "(nil)" text, with a made-up address that differs by id: id 3
  // gives 0x10300, then 4000, 3, 0, 0 and 0.
  std::string pointer(unsigned id) {
    char b[96];
    std::snprintf(b, sizeof b, "%p %x %x %x %x %x", reinterpret_cast<void*>(0x10000ul + 0x100ul * id),
                  0x4000u, id, 0u, 0u, 0u);
    return b;
  }
  // Starts a work item only if none is open, so several node, push and report calls share one.
  // evaluate() clears the flag, and the next change starts another.
  void open() {
    if (!inSequence_) {
      IXOinsStartWorkitem(e_);
      inSequence_ = true;
    }
  }
  void select(const std::string& engine) {
    IXOinsClearResourceSelection(e_);
    const char* names[] = {engine.c_str()};
    Ixo_String_Array_Structure a{1, names};
    check(IXOinsAddByName(e_, &a));
  }
  // Changes the agent selection but leaves the resource selection alone, so callers can add
  // relationships for the same resource straight afterwards. The resource must be selected before
  // the call.
  void link(const std::vector<const char*>& roles) {
    IXOinsClearAgentSelection(e_);
    check(IXOinsSelectAgent(e_, kAgent));
    Ixo_String_Array_Structure a{static_cast<Ixo_Int>(roles.size()), roles.data()};
    check(IXOinsLinkToAgent(e_, &a));
    const char* triggers[] = {"ZenorBase", "ZenorPublish", "ZenorAutoLock"};
    Ixo_String_Array_Structure t{3, triggers};
    check(IXOinsLinkToTrigger(e_, &t));
  }
  // Runs before any node or group is added, since their InCluster relationships need the "Cluster"
  // resource to exist.
  void setUpCluster() {
    IXOinsSetClusterName(e_, "golden");
    IXOinsClearAgentSelection(e_);
    check(IXOinsSelectAgent(e_, kAgent));
    IXOinsClearResourceSelection(e_);
    check(IXOinsUpdateConfiguration(e_, kConfig, 2));
    check(IXOinsCreateResource(e_, "Cluster"));
    IxoResource* c = res("Cluster");
    var(c, "config/pointer", 0, "(nil) (nil) (nil) (nil) (nil) (nil)");
    var(c, "config/token", 1);
    var(c, "resource/nature", 192, "Cluster resource");
    var(c, "flag/mode", 0, "Initially offline");
    var(c, "flag/session", 1, "Initially out of session");
    var(c, "flag/quorum", 1, "Initially out of quorum");
    var(c, "status/reported", 512, "Online");
    var(c, "reported/unknown", 0, "Known status");
    var(c, "status/desired/default", 1, "Cluster Nominal State: Online");
    var(c, "resource/mandatory", 1, "Clusters are always mandatory");
    var(c, "resource/controllable", 1, "Clusters are never controllable");
    var(c, "status/binding", 2, "Clusters are always bound");
    const char* roles[] = {"BasicAgent", "CMObserver"};
    Ixo_String_Array_Structure a{2, roles};
    check(IXOinsLinkToAgent(e_, &a));
    const char* trig[] = {"MoveControl"};
    Ixo_String_Array_Structure t{1, trig};
    check(IXOinsLinkToTrigger(e_, &t));
    check(IXOinsCompleteConfiguration(e_));
    // The cluster is configured as offline, without session and quorum, and switched over only
    // after the configuration is complete. For quorum and session 0 is the good state, for mode it
    // is 1.
    var(c, "flag/mode", 1, "Ready to issue orders");
    var(c, "flag/quorum", 0, "Quorum achieved");
    var(c, "flag/session", 0, "In session with Tarn");
  }
  void beginPush() {
    open();
    check(IXOinsUpdateConfiguration(e_, kResources, 1));
    ++token_;
  }
  void endPush() { check(IXOinsCompleteConfiguration(e_)); }
  void common(IxoResource* r, unsigned id, Ixo_Int nature, const char* natureText,
              const std::vector<std::string>& nodes) {
    var(r, "status/reported", 1, "Unknown at Config load");
    var(r, "status/observed", 1, "Unknown at Config load");
    var(r, "status/automation", 4, "Unknown at Config load");
    std::uint32_t mask[5] = {};
    for (const std::string& n : nodes) {
      IxoResource* nr = res(nodes_.at(n));
      // Ors each node's bit into the word its block names, so the order of the nodes does not
      // matter. A member on n1 alone gets mask 1. The block must lie within the five words.
      mask[IXOResourceGetVarInt(nr, "node/block")] |=
          static_cast<std::uint32_t>(IXOResourceGetVarInt(nr, "node/bit"));
    }
    var(r, "resource/disallowed", 0, "Allowed at Config load");
    char tok[16];
    // The token is stored as a number and as hexadecimal text: 10 would read "a".
    std::snprintf(tok, sizeof tok, "%lx", static_cast<long>(token_));
    var(r, "config/token", token_, tok);
    IXOResourceSetVarInt(r, "flag/publish", 1);
    var(r, "config/pointer", 0, pointer(id).c_str());
    for (int i = 0; i < 5; ++i)
      IXOResourceSetVarInt(r, ("node/mask_" + std::to_string(i)).c_str(), static_cast<Ixo_Int>(mask[i]));
    var(r, "resource/nature", nature, natureText);
    IXOResourceSetVarInt(r, "flag/color", 0);
    IXOResourceSetVarInt(r, "resource/storage", 0);
  }
  void attrs(IxoResource* r) {
    var(r, "resource/mandatory", 1, "Mandatory");
    var(r, "resource/controllable", 0, "Controllable");
    IXOResourceSetVarInt(r, "resource/order", 0);
    var(r, "policy/selection", 0, "Selection policy set");
    var(r, "recovery/policy", 0, "AutomaticRecovery");
  }
  void report(IxoResource* r, Ixo_Int state, const char* text, bool failed) {
    var(r, "flag/failed", 0, "Unknown status");
    var(r, "status/reported", state, text);
    var(r, "reported/unknown", 0, "Known status");
    var(r, "status/operational", failed ? 8 : 2, failed ? "Error" : "Okay");
  }

  Ixo_WEXAE* e_ = nullptr;
  AgentQueue* queue_ = nullptr;
  std::map<std::string, std::string> nodes_;
  std::string groupEngine_, memberEngine_;
  unsigned ids_ = 0, slots_ = 0;
  // Starts at the cluster's own token. Each node and each push adds one, so after two nodes the
  // group carries 4 and its member 5.
  Ixo_Int token_ = 1;
  bool inSequence_ = false;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

class PubEngineTest : public testing::Test {
 protected:
  // Handler and trace switch are global settings, so TearDown puts them back. The lists are
  // emptied before the test body creates its domain, which means that rows published during the
  // build count towards the first step.
  void SetUp() override {
    publisher_setStdoutTrace(false);
    PubTarn::setActionsHandler(&takeOrders);
    gTexts.clear();
    gOrders.clear();
  }
  void TearDown() override {
    PubTarn::setActionsHandler(nullptr);
    publisher_setStdoutTrace(true);
  }
  // What one step published.
  std::string step() {
    // Texts come first and orders after them, whatever their order in time, so a golden file does
    // not show how the two interleaved.
    std::string out = joined(gTexts) + joined(gOrders);
    gTexts.clear();
    gOrders.clear();
    return out;
  }
};

// The golden file holds, under each step, the event texts of the rows
// that passed the filter and the details orders of the built-in publisher.
// QN_GOLDEN_UPDATE=1 writes the file back with what the run produced, for
// review.
void compareGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(QN_PUB_GOLDEN_DIR) + "/" + name;
  // Only the exact value 1 updates. The run then returns without comparing, so it cannot fail on a
  // difference.
  if (const char* update = std::getenv("QN_GOLDEN_UPDATE"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << path;
}

TEST_F(PubEngineTest, GroupComesOnlineThenItsResourceFails) {
  EngineDomain d;
  d.node("n1");
  d.node("n2");
  d.groupWithFixed("web", "app", "n1");
  std::string got = "# the group is defined and its resource ordered online\n";
  d.evaluate();
  got += step();
  got += "# the resource reports online: the group is online\n";
  d.reportMember(512, "Online", false);
  d.evaluate();
  got += step();
  got += "# the resource fails\n";
  d.reportMember(8, "Failed Offline", true);
  d.evaluate();
  got += step();
  compareGolden("group-online-resource-fails.txt", got);
}

TEST_F(PubEngineTest, GroupComesOnlineThenItsNodeLeaves) {
  EngineDomain d;
  d.node("n1");
  d.node("n2");
  d.groupWithFixed("web", "app", "n1");
  d.evaluate();
  d.reportMember(512, "Online", false);
  d.evaluate();
  // The result is dropped on purpose: build and online events are cleared away, and the golden
  // file holds just what the node's leaving causes.
  step();
  std::string got = "# the resource's node leaves the domain\n";
  // The member itself reports nothing here; its last report is still online, so whatever is
  // published about it follows from the node's change alone.
  d.nodeDown("n1");
  d.evaluate();
  got += step();
  compareGolden("group-online-node-leaves.txt", got);
}

}  // namespace
