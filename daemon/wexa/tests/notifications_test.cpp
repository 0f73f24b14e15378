// Session and node changes told to the resources of a node: lost actions go
// back to the engine as lost, time-outs stop, reporting stops and resumes,
// and a resumed report reaches the engine's variables.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaNotifications.h"
#include "wexae_action.h"

namespace {

// A resource whose running time-outs a test counts.
class TimedResource : public Resource {
 public:
  explicit TimedResource(std::uint32_t type) : Resource(type) {}
  // Each override only records its own word and returns true, as if a time-out had been running. A
  // test can then check which kinds were stopped, and in which order, without a real timer.
  bool cancelMaxTO() override { return note("max"); }
  bool cancelOnlineTO() override { return note("online"); }
  bool cancelPendingTO() override { return note("pending"); }
  bool cancelOfflineTO() override { return note("offline"); }
  std::vector<std::string> cancelled;

 private:
  bool note(const char* what) {
    cancelled.emplace_back(what);
    return true;
  }
};

// The actions a test puts in flight, taken once.
class Keeper : public ActionsInFlight {
 public:
  // The out parameters are left as they were when nothing is in flight for the resource, so the
  // caller must set them beforehand. Erasing the entry hands both actions over: from then on the
  // taker must free them, and a second call finds nothing.
  void take(Resource* r, Action** action, Action** reset) override {
    auto it = inFlight.find(r);
    if (it == inFlight.end()) return;
    *action = it->second.first;
    *reset = it->second.second;
    inFlight.erase(it);
  }
  std::map<Resource*, std::pair<Action*, Action*>> inFlight;
};

// The bridge itself, inside the open sequence.
class BridgeEngine : public NotificationEngine {
 public:
  explicit BridgeEngine(WexaBridge& b) : bridge(b) {}
  // Takes ownership of the action. The kind is copied into the record before the delete, since the
  // tests compare it long after the action is gone.
  void returnAction(Action* action, int result) override {
    returned.emplace_back(action->requestedAction, result);
    delete action;
  }
  // Counts the call and then passes it to the real bridge, so a test can check both that a report
  // was made and what it left in the engine's variables.
  void reportState(Resource* r, tarn_opstate_t state) override {
    ++reports;
    bridge.reportState(r, state);
  }
  WexaBridge& bridge;
  std::vector<std::pair<ActType, int>> returned;
  int reports = 0;
};

class NotificationTest : public wexa_test::WebFixture {
 protected:
  // The base set-up comes first because the node and resource used here come from it. Marking the
  // resource in use is what makes the engine count as knowing it; the tests of unknown resources
  // leave this call out.
  void SetUp() override {
    WebFixture::SetUp();
    apache->inUse(true);
    alpha->chgResinList(CHG_ADD, RESOURCES, apache, false, true);
    setActionsInFlight(&keeper);
  }
  // The global hook is cleared first, since it points at a member of this fixture. Actions no one
  // took are freed here, and the resources leave the node's list before their owner destroys them,
  // so the node keeps no dangling pointers. The base goes last because it still provides the node.
  void TearDown() override {
    setActionsInFlight(nullptr);
    for (auto& [r, pair] : keeper.inFlight) {
      delete pair.first;
      delete pair.second;
    }
    alpha->chgResinList(CHG_REMOVE, RESOURCES, apache, false, true);
    for (auto& t : timed) alpha->chgResinList(CHG_REMOVE, RESOURCES, t.get(), false, true);
    WebFixture::TearDown();
  }
  // A null name leaves the resource unnamed, which is how a test makes an uninitialised entry. The
  // fixture keeps ownership; the node's list holds only the raw pointer until TearDown removes it.
  TimedResource* timedOn(Node* node, std::uint32_t type, const char* name) {
    timed.push_back(std::make_unique<TimedResource>(type));
    TimedResource* r = timed.back().get();
    if (name != nullptr) r->setName(name);
    r->setNode(node);
    node->chgResinList(CHG_ADD, RESOURCES, r, false, true);
    return r;
  }

  Keeper keeper;
  BridgeEngine engine{bridge};
  std::vector<std::unique_ptr<TimedResource>> timed;
};

TEST_F(NotificationTest, ARegainedSessionReportsAChangedStateToTheEngineOnce) {
  apache->setState(TARN_OPSTATE_ONLINE);
  // The variable starts at 4 so that the report shows as a change to 512. The report also brings
  // the stored engine state up to date, which is why the second notification finds no difference
  // and leaves the count at 1.
  IXOResourceSetVarInt(find(kApache), "status/reported", 4);
  notifyResources(alpha, SESSION_GAINED, engine);
  EXPECT_EQ(engine.reports, 1);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(kApache, "status/reported"), 512);
  EXPECT_EQ(apache->getEngineState(), TARN_OPSTATE_ONLINE);
  EXPECT_TRUE(apache->getReport());

  // The engine has this state already: nothing more to tell.
  notifyResources(alpha, NODE_JOINED, engine);
  EXPECT_EQ(engine.reports, 1);
}

TEST_F(NotificationTest, AResourceTheEngineDoesNotKnowIsNotReported) {
  TimedResource* fresh = timedOn(alpha, RSRC_FIXED, "fresh");
  fresh->setState(TARN_OPSTATE_ONLINE);
  fresh->setReport(false);
  notifyResource(fresh, SESSION_GAINED, engine);
  EXPECT_EQ(engine.reports, 0);
  EXPECT_TRUE(fresh->getReport());
}

TEST_F(NotificationTest, ALostSessionGivesTheActionsBackAsLostAndStopsTheTimeOuts) {
  TimedResource* db = timedOn(alpha, RSRC_FIXED, "db");
  db->inUse(true);
  // The pair is the action and its reset, and they come back in that order with the same result
  // code. The offline time-out is missing from the expected list because a lost session stops just
  // the other three.
  keeper.inFlight[db] = {new Action(ACT_SEND_ONLINE, db), new Action(ACT_SEND_RESET, db)};
  notifyResources(alpha, SESSION_FAILURE, engine);
  EXPECT_EQ(engine.returned, (std::vector<std::pair<ActType, int>>{{ACT_SEND_ONLINE, kLostSessionRc},
                                                                   {ACT_SEND_RESET, kLostSessionRc}}));
  EXPECT_EQ(db->cancelled, (std::vector<std::string>{"max", "online", "pending"}));
  EXPECT_FALSE(db->getReport());
  EXPECT_FALSE(apache->getReport());
  EXPECT_TRUE(keeper.inFlight.empty());
}

TEST_F(NotificationTest, ALostSessionDropsTheActionOfAResourceTheEngineDoesNotKnow) {
  TimedResource* db = timedOn(alpha, RSRC_FIXED, "db");
  keeper.inFlight[db] = {new Action(ACT_SEND_OFFLINE, db), nullptr};
  notifyResource(db, SESSION_FAILURE, engine);
  EXPECT_TRUE(engine.returned.empty());
  EXPECT_TRUE(keeper.inFlight.empty());  // taken and freed, not left behind
  EXPECT_EQ(db->cancelled.size(), 3u);
}

TEST_F(NotificationTest, ANodeFailureStopsOnlyTheFixedResourcesReports) {
  TimedResource* floating = timedOn(alpha, RSRC_FLOATING, "float");
  TimedResource* concurrent = timedOn(alpha, RSRC_CONCURRENT, "conc");
  notifyResources(alpha, NODE_FAILURE, engine);
  EXPECT_FALSE(apache->getReport());
  EXPECT_TRUE(floating->getReport());
  EXPECT_TRUE(concurrent->getReport());
  // Reporting is switched on again so that the second event has to stop it by itself; otherwise
  // the flag left by the first one would hide a missing case.
  apache->setReport(true);
  notifyResources(alpha, NODE_UNDEFINED, engine);
  EXPECT_FALSE(apache->getReport());
  EXPECT_TRUE(floating->cancelled.empty());
}

TEST_F(NotificationTest, AnUninitialisedEntryIsSkippedAndTheOthersAreTold) {
  // The unnamed resource joins the node's list before the named one, so the test also shows that
  // skipping an entry does not end the walk.
  TimedResource* unnamed = timedOn(alpha, RSRC_FIXED, nullptr);
  TimedResource* named = timedOn(alpha, RSRC_FIXED, "named");
  named->inUse(true);
  notifyResources(alpha, SESSION_FAILURE, engine);
  EXPECT_TRUE(unnamed->cancelled.empty());
  EXPECT_EQ(named->cancelled.size(), 3u);
  EXPECT_TRUE(unnamed->getReport());
}

}  // namespace
