// The engine's observations into the daemon: a group's published state,
// lock, busy and move status; empty nodes and cluster; confirmations; the
// cluster's summary state; node exclusion by whole node names; disconnects.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "mirror_fixture.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/Worker.h"
#include "morvane/wexa/WexaObserver.h"
#include "wexae_model.h"
#include "qn_test/case_print.h"
// A group's observation as its fields (found by argument lookup, so beside
// the type's own namespace).
void PrintTo(const GroupObservation& o, std::ostream* os) {
  qn_test::printFields(os, "hasObserved", o.hasObserved, "hasBinding", o.hasBinding, "hasDesired",
                       o.hasDesired, "hasPhase", o.hasPhase, "observed", o.observed, "binding", o.binding,
                       "desired", o.desired, "phase", o.phase, "busy", o.busy, "lock", o.lock, "automation",
                       o.automation, "desiredDefault", o.desiredDefault, "nullElement", o.nullElement,
                       "token", o.token);
}

namespace {

constexpr char kClusterPointer[] = "(nil) 0 0 0 0 0";

using Values = std::map<std::string, wexae::OrderValue>;

// Makes a value with a number and no text. Some observations need the text, so this also serves to
// build a variable that is present but has none.
wexae::OrderValue n(Ixo_Int v) { return wexae::OrderValue{v, std::nullopt}; }
wexae::OrderValue t(Ixo_Int v, const char* text) { return wexae::OrderValue{v, std::string(text)}; }

class ObservationTest : public wexa_test::WebFixture {
 protected:
  // An observation about `obj` (null: the cluster) named `name`.
  AgentOrder order(unsigned id, ResBase* obj, const std::string& name, Values values) {
    // Builds what the engine would hand over for one object. The reference is written after the
    // values are moved in, so it replaces one the caller may have passed; a test that wants a bad
    // or missing reference must change the finished order. The temporary string behind c_str()
    // lives until the end of the statement, and t() copies it.
    AgentOrder o;
    o.role = "CMObserver";
    o.id = id;
    o.name = name;
    o.values = std::move(values);
    o.values["config/pointer"] =
        t(0, obj != nullptr ? WexaBridge::configPointerText(obj).c_str() : kClusterPointer);
    return o;
  }
  // A complete Update of the group.
  Values groupUpdate(Ixo_Int observed, Ixo_Int binding, Ixo_Int desired) {
    // The three arguments decide the group's state, and the rest is neutral: unlocked, not busy,
    // and move phase 1, which is published as move status 2. Tests overwrite or erase single
    // entries, so each one differs from a complete update in just what it is about.
    return Values{
        {"status/observed", n(observed)}, {"status/binding", n(binding)}, {"status/desired", n(desired)},
        {"order/move/phase", n(1)},       {"lock/status", n(0)},          {"request/busy", n(0)}};
  }

  WexaObserver observer{bridge};
};

// ---- the published group state ---------------------------------------------

struct GroupCase {
  // One row of the state table: an observation and the verdict expected for it. When valid is
  // false the state and the simulation code are not compared, so their values in such a row mean
  // nothing.
  const char* what;
  GroupObservation in;
  bool valid;
  tarn_opstate_t state;
  int simulationCode;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "in", c.in, "valid", c.valid, "state", c.state, "simulationCode",
                       c.simulationCode);
}

GroupObservation obs(std::int32_t observed, std::int32_t binding, std::int32_t desired) {
  GroupObservation o;
  o.observed = observed;
  o.binding = binding;
  o.desired = desired;
  return o;
}
// Changes fields that obs() leaves at their defaults, such as the automation mode. It works on a
// copy and returns it, so it can stand inside a table row; the plain function pointer means that
// the lambda cannot capture.
GroupObservation with(GroupObservation o, void (*f)(GroupObservation&)) {
  f(o);
  return o;
}

class GroupStateTable : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupStateTable, TheObservationGivesTheGroupsState) {
  const GroupCase& c = GetParam();
  const GroupVerdict v = groupStateOf(c.in);
  EXPECT_EQ(v.valid, c.valid) << c.what;
  if (!c.valid) return;
  EXPECT_EQ(v.state, c.state) << c.what;
  EXPECT_EQ(v.simulationCode, c.simulationCode) << c.what;
}

// The same observed value gives different states depending on binding and desired state. Observed
// 4 with binding 0x10 is FAILED_OFFLINE when desired is 1 but plain OFFLINE when it is 2. With
// desiredDefault at 1, the row with desired 2 gives FAILED_OFFLINE again, as if online were
// wanted. Binding 0x202 gives the same result as 2, so the extra bit must be ignored. Observed
// 0x8000 and desired 3 are refused rather than mapped to a state.
INSTANTIATE_TEST_SUITE_P(
    Rows, GroupStateTable,
    ::testing::Values(
        GroupCase{"online bound", obs(0x200, 2, 1), true, TARN_OPSTATE_ONLINE, 6},
        GroupCase{"degraded bound", obs(0x400, 2, 1), true, TARN_OPSTATE_ONLINE, 6},
        GroupCase{"online sacrificial", obs(0x200, 0x20, 1), true, TARN_OPSTATE_PENDING_OFFLINE, 6},
        GroupCase{"online unbound", obs(0x200, 1, 1), true, TARN_OPSTATE_PENDING_ONLINE, 6},
        GroupCase{"online with the config bit", obs(0x200, 0x202, 1), true, TARN_OPSTATE_ONLINE, 6},
        GroupCase{"offline sacrificed", obs(4, 0x10, 1), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline loop protection counts as sacrificed", obs(4, 0x100, 1), true,
                  TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline unbindable", obs(4, 8, 1), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline negative binding", obs(4, -5, 1), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline unbound", obs(4, 1, 1), true, TARN_OPSTATE_OFFLINE, 7},
        GroupCase{"offline waiting", obs(4, 0x40, 1), true, TARN_OPSTATE_PENDING_ONLINE, 7},
        GroupCase{"unknown", obs(1, 0, 1), true, TARN_OPSTATE_UNKNOWN, 7},
        GroupCase{"node gone", obs(2, 0, 1), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"failed", obs(8, 0, 1), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"pending online", obs(0x100, 0, 1), true, TARN_OPSTATE_PENDING_ONLINE, 6},
        GroupCase{"stuck", obs(0x800, 0, 1), true, TARN_OPSTATE_STUCK_ONLINE, 6},
        GroupCase{"pending offline", obs(0x1000, 0, 1), true, TARN_OPSTATE_PENDING_OFFLINE, 6},
        GroupCase{"ineligible", obs(0x4000, 0, 1), true, TARN_OPSTATE_INELIGIBLE, 5},
        GroupCase{"invalid observed", obs(0x8000, 2, 1), false, TARN_OPSTATE_UNKNOWN, 0},
        GroupCase{"manual was online is unknown",
                  with(obs(0x2000, 1, 1), [](GroupObservation& o) { o.automation = 1; }), true,
                  TARN_OPSTATE_UNKNOWN, 7},
        GroupCase{"manual online counts as bound",
                  with(obs(0x200, 1, 1), [](GroupObservation& o) { o.automation = 1; }), true,
                  TARN_OPSTATE_ONLINE, 6},
        GroupCase{"null element unbound offline is pending online",
                  with(obs(4, 1, 1), [](GroupObservation& o) { o.nullElement = true; }), true,
                  TARN_OPSTATE_PENDING_ONLINE, 6},
        GroupCase{"offline desired sacrificed", obs(4, 0x10, 2), true, TARN_OPSTATE_OFFLINE, 7},
        GroupCase{"offline desired bound counts as unbound", obs(4, 2, 2), true, TARN_OPSTATE_OFFLINE, 7},
        GroupCase{"offline desired unbindable", obs(4, 8, 2), true, TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline desired waiting", obs(4, 0x40, 2), true, TARN_OPSTATE_PENDING_OFFLINE, 7},
        GroupCase{"offline desired online", obs(0x200, 2, 2), true, TARN_OPSTATE_PENDING_OFFLINE, 6},
        GroupCase{"force offline was online", obs(0x2000, 2, 4), true, TARN_OPSTATE_PENDING_OFFLINE, 6},
        GroupCase{"offline desired stuck", obs(0x800, 2, 2), true, TARN_OPSTATE_STUCK_ONLINE, 6},
        GroupCase{"no desired state, offline", obs(4, 1, 0), true, TARN_OPSTATE_OFFLINE, 7},
        GroupCase{"offline desired by default online",
                  with(obs(4, 0x10, 2), [](GroupObservation& o) { o.desiredDefault = 1; }), true,
                  TARN_OPSTATE_FAILED_OFFLINE, 5},
        GroupCase{"offline desired invalid observed", obs(0x8000, 1, 2), false, TARN_OPSTATE_UNKNOWN, 0},
        GroupCase{"invalid desired", obs(4, 1, 3), false, TARN_OPSTATE_UNKNOWN, 0}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

// Phases are single bits, with 0 as a valid phase of its own, and several share one status: 0x10
// and 0x20 both give 32, and 0x40, 0x80 and 0x100 all give 64. The status cannot be computed by
// shifting, since 0x400 goes back to 16, the status of phase 8. A value with two bits, such as 3,
// is invalid, and so is 0x800, the bit after the last one listed.
TEST(MoveStatusTable, EachPhaseHasItsStatus) {
  const std::pair<std::int32_t, std::uint32_t> rows[] = {{0, 1},     {1, 2},      {2, 4},       {4, 8},
                                                         {8, 16},    {0x10, 32},  {0x20, 32},   {0x40, 64},
                                                         {0x80, 64}, {0x100, 64}, {0x200, 128}, {0x400, 16}};
  for (const auto& [phase, status] : rows) {
    const MoveVerdict m = moveStatusOf(phase);
    EXPECT_TRUE(m.valid) << phase;
    EXPECT_EQ(m.status, status) << phase;
  }
  EXPECT_FALSE(moveStatusOf(3).valid);
  EXPECT_FALSE(moveStatusOf(0x800).valid);
}

// A plain substring search would find "n1" inside "n10" and "xn1" and so hit the wrong node.
// Blanks separate the names, and leading, trailing or repeated ones do not matter. A null list and
// an empty name both give no match.
TEST(NodeTokens, OnlyWholeNamesMatch) {
  EXPECT_TRUE(containsToken("n1", "n1"));
  EXPECT_TRUE(containsToken("n10 n1", "n1"));
  EXPECT_TRUE(containsToken("  n2  n1 ", "n1"));
  EXPECT_FALSE(containsToken("n10 n11", "n1"));
  EXPECT_FALSE(containsToken("xn1", "n1"));
  EXPECT_FALSE(containsToken("", "n1"));
  EXPECT_FALSE(containsToken(nullptr, "n1"));
  EXPECT_FALSE(containsToken("n1", ""));
}

// Follows one complete update into every published field. Busy is a yes or no, so 3 counts as
// busy; move phase 0x10 becomes status 32; and the token text is read as hexadecimal words, "a"
// giving 0xA and "d" giving 0xD. The false result means that no further evaluation is asked for.
TEST_F(ObservationTest, AGroupUpdatePublishesStateLockBusyAndMove) {
  Values v = groupUpdate(0x200, 2, 1);
  v["lock/status"] = n(1);
  v["request/busy"] = n(3);
  v["order/move/phase"] = n(0x10);
  v["request/desiredMove/token"] = t(0, "a b c d");
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  EXPECT_FALSE(observer.processObservation(&o));
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(web->getRGLockStatus(), 1u);
  EXPECT_TRUE(web->getIsBusy());
  const RG::MoveStatus m = web->getRGMoveStatus();
  EXPECT_EQ(m.status, 32u);
  EXPECT_EQ(m.token[0], 0xAu);
  EXPECT_EQ(m.token[3], 0xDu);
  EXPECT_GE(host.count("   ResGroup is Online"), 1);
}

// What the sink publishes (the group's OpState and LockState) is the
// update's own lock, not the one before it.
TEST_F(ObservationTest, TheGroupStateSinkSeesTheLockOfTheSameUpdate) {
  // The sink is a plain function without captures, so the value it sees has to go into a static.
  // It starts at -1, which no lock status here gives, so a sink that was never called cannot pass
  // for one that saw lock 0.
  static std::atomic<int> seen{-1};
  WexaObserver::setGroupStateSink(
      [](RG* g, tarn_opstate_t) { seen.store(static_cast<int>(g->getRGLockStatus())); });
  Values v = groupUpdate(0x200, 2, 1);
  v["lock/status"] = n(1);
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  observer.processObservation(&o);
  // The sink is set on the class and not on this observer, so it would stay in force for the tests
  // that follow if it were not taken out.
  WexaObserver::setGroupStateSink(nullptr);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(ObservationTest, AGroupUpdateWithLockTwoOrNoBusyPublishesUnlockedAndIdle) {
  // The group starts busy so that the missing variable has something to clear. Leaving out the
  // busy variable is no error, unlike a missing move phase: the return code stays RC_OK and the
  // group counts as idle. Lock value 2 is published as 0.
  web->setIsBusy(true);
  Values v = groupUpdate(4, 1, 2);
  v["lock/status"] = n(2);
  v.erase("request/busy");
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  observer.processObservation(&o);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(web->getRGLockStatus(), 0u);
  EXPECT_FALSE(web->getIsBusy());
  EXPECT_EQ(web->getRGMoveStatus().status, 2u);
}

TEST_F(ObservationTest, AMissingMovePhaseIsAnErrorAndStillPublishesNotSupported) {
  Values v = groupUpdate(0x200, 2, 1);
  // The state is still published when the move phase is missing; only the move status falls back
  // to 1, the value phase 0 would give. The error is reported all the same, so RC_SNO does not
  // mean that nothing was published.
  v.erase("order/move/phase");
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  observer.processObservation(&o);
  EXPECT_EQ(bridge.rc(), RC_SNO);
  EXPECT_NE(std::string(bridge.errorText()).find("4775"), std::string::npos);
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(web->getRGMoveStatus().status, 1u);
}

TEST_F(ObservationTest, AnInvalidObservedStateStillPublishesLockBusyAndMove) {
  // A known state is set beforehand, since the group must keep it when the observed value 0x8000
  // cannot be mapped. The busy flag still changes, so one bad variable does not hold back the rest
  // of the update.
  web->setRGState(TARN_OPSTATE_PENDING_ONLINE);
  Values v = groupUpdate(0x8000, 2, 1);
  v["request/busy"] = n(1);
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  observer.processObservation(&o);
  EXPECT_EQ(bridge.rc(), RC_SNO);
  EXPECT_NE(std::string(bridge.errorText()).find("5162"), std::string::npos);
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_PENDING_ONLINE);
  EXPECT_TRUE(web->getIsBusy());
}

// Observed 4 with binding 0x10 and desired 1 would publish FAILED_OFFLINE. While simulating, the
// group keeps its state and only the verdict's simulation code, 5, is added to the observer's
// list.
TEST_F(ObservationTest, WhileSimulatingAGroupStateIsRecordedNotPublished) {
  observer.setSimulating(true);
  AgentOrder o = order(OBS_UPDATE, web, kWeb, groupUpdate(4, 0x10, 1));
  observer.processObservation(&o);
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_UNKNOWN);
  EXPECT_EQ(observer.simulationCodes(), std::vector<int>{5});
}

// ---- observations that lack what they need -----------------------------------

struct MissingCase {
  // One incomplete or misdirected observation. The omitted entry "-" matches no variable, so the
  // order stays complete and the error comes from the kind of object or the id. The place is a
  // number that must appear in the error text, which tells apart failures that share the same
  // return code.
  const char* what;
  unsigned id;
  bool cluster;
  const char* omitted;  // a variable left out of the complete observation
  WEXA_RC rc;
  const char* place;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "id", c.id, "cluster", c.cluster, "omitted", c.omitted, "rc", c.rc,
                       "place", c.place);
}

class MissingVariable : public ObservationTest, public ::testing::WithParamInterface<MissingCase> {};

// Builds a complete observation for the id, spoils it as the row says, and checks that it is
// reported and has no effect on the daemon. A new observation kind needs its own case in the
// switch below, or its rows would run with no variables but the reference.
TEST_P(MissingVariable, IsLoggedAndSkipped) {
  const MissingCase& c = GetParam();
  const char* name = c.cluster ? "Cluster" : "alpha/Node/Quor.PeerNode";
  Values v;
  switch (c.id) {
    case OBS_UPDATE:
      v = groupUpdate(0x200, 2, 1);
      break;
    case OBS_NODE_EMPTY:
      v = {{"node/excluded", n(1)}, {"flag/mode", n(0)}};
      break;
    case OBS_CLUSTER_EMPTY:
    case OBS_CLUSTER_UPDATE:
      v = {{"flag/mode", n(1)}};
      break;
    case OBS_CONFIRM:
      v = {{"flag/confirm", t(1, "flag/x")}};
      break;
    case OBS_SET_EXCLUDE_FLAG:
      v = {{"request/excluded/nodelist", t(1, "alpha")}};
      break;
    default:
      break;
  }
  // The cast gives both branches one common type, because a group pointer and a node pointer do
  // not convert to each other. Updates concern the group, cluster rows have no object, and
  // everything else is sent for the node.
  ResBase* obj = c.cluster ? nullptr : (c.id == OBS_UPDATE ? static_cast<ResBase*>(web) : alpha);
  AgentOrder o = order(c.id, obj, c.id == OBS_UPDATE ? kWeb : name, v);
  if (std::string(c.omitted) == "config/pointer") o.values.erase("config/pointer");
  // "garbled pointer" is an instruction to this test and not the name of a variable: the reference
  // stays present but cannot be parsed. The erase that follows finds nothing to remove for it.
  if (std::string(c.omitted) == "garbled pointer") o.values["config/pointer"] = t(0, "zz");
  o.values.erase(c.omitted);
  // The complete update would publish ONLINE, so a different state is set first. Finding it
  // unchanged afterwards proves that the update was skipped as a whole.
  web->setRGState(TARN_OPSTATE_PENDING_OFFLINE);
  EXPECT_FALSE(observer.processObservation(&o)) << c.what;
  EXPECT_EQ(bridge.rc(), c.rc) << c.what;
  EXPECT_NE(std::string(bridge.errorText()).find(c.place), std::string::npos) << bridge.errorText();
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_PENDING_OFFLINE) << c.what;
  EXPECT_TRUE(host.emptyNodes.empty());
  EXPECT_TRUE(host.emptyClusters.empty());
  EXPECT_TRUE(host.clusterStates.empty());
  EXPECT_TRUE(host.fatalCodes().empty());
}

// The rows cover two kinds of failure. Some observations lack a variable they need; others arrive
// for the wrong kind of object, such as an empty node reported for the cluster, and fail although
// their variables are all there. The last row uses an id the observer does not handle, which must
// also end in an error and not in silence.
INSTANTIATE_TEST_SUITE_P(
    Rows, MissingVariable,
    ::testing::Values(
        MissingCase{"no reference", OBS_UPDATE, false, "config/pointer", RC_SNO, "5589"},
        MissingCase{"garbled reference", OBS_UPDATE, false, "garbled pointer", RC_SNO, "5609"},
        MissingCase{"group without observed", OBS_UPDATE, false, "status/observed", RC_SNO, "4710"},
        MissingCase{"group without binding", OBS_UPDATE, false, "status/binding", RC_SNO, "4719"},
        MissingCase{"group without desired", OBS_UPDATE, false, "status/desired", RC_SNO, "4733"},
        MissingCase{"node empty for the cluster", OBS_NODE_EMPTY, true, "-", RC_SNO, "5698"},
        MissingCase{"node empty without excluded", OBS_NODE_EMPTY, false, "node/excluded", RC_SNO, "5707"},
        MissingCase{"node empty without mode", OBS_NODE_EMPTY, false, "flag/mode", RC_SNO, "5722"},
        MissingCase{"cluster empty for a node", OBS_CLUSTER_EMPTY, false, "-", RC_SNO, "5739"},
        MissingCase{"cluster empty without mode", OBS_CLUSTER_EMPTY, true, "flag/mode", RC_SNO, "5748"},
        MissingCase{"confirm without its variable", OBS_CONFIRM, false, "flag/confirm", RC_SNO, "5833"},
        MissingCase{"cluster update for a node", OBS_CLUSTER_UPDATE, false, "-", RC_SNO, "5771"},
        MissingCase{"cluster update without mode", OBS_CLUSTER_UPDATE, true, "flag/mode", RC_SNO, "5780"},
        MissingCase{"exclude without the list", OBS_SET_EXCLUDE_FLAG, false, "request/excluded/nodelist",
                    RC_SNO, "5859"},
        MissingCase{"disconnect of the cluster", OBS_DISCONNECT, true, "-", RC_SNO, "5917"},
        MissingCase{"unknown id", 0x80, false, "-", RC_SNO, "5948"}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(ObservationTest, AnObservationOfAnObjectThatIsGoneIsSkippedWithoutStoppingTheDaemon) {
  // The last character is replaced by one that is sure to differ: 7 becomes 8, and anything else
  // becomes 7. The text still parses but no longer fits the live object, which gives RC_NOGO,
  // where a missing or unreadable reference gives RC_SNO.
  std::string pointer = WexaBridge::configPointerText(web);
  pointer.back() = pointer.back() == '7' ? '8' : '7';  // another object at the same address
  AgentOrder o = order(OBS_UPDATE, web, kWeb, groupUpdate(0x200, 2, 1));
  o.values["config/pointer"] = t(0, pointer.c_str());
  EXPECT_FALSE(observer.processObservation(&o));
  EXPECT_EQ(bridge.rc(), RC_NOGO);
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_UNKNOWN);
}

TEST_F(ObservationTest, AnActionOrdersFailedFlagIsNotNeededByAnObservation) {
  // "flag/failed" belongs to the action orders; an observation without it
  // is complete.
  Values v = groupUpdate(0x200, 2, 1);
  v.erase("flag/failed");
  AgentOrder o = order(OBS_UPDATE, web, kWeb, v);
  observer.processObservation(&o);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_ONLINE);
}

// ---- nodes, cluster, confirmation, exclusion, disconnect ---------------------

TEST_F(ObservationTest, AFixedResourceWhoseNodeIsGoneIsRecordedIneligibleOnTheEngineTimerWorker) {
  // The change is made on the worker's thread, not inside processObservation, so both globals must
  // be set before the observation is sent.
  UpdCtl pools;
  Worker worker;
  gpUpdCtl = &pools;
  gpEngineTimerWorkerThread = &worker;
  AgentOrder o = order(OBS_UPDATE, apache, kApache, {{"status/observed", n(2)}});
  EXPECT_FALSE(observer.processObservation(&o));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The state arrives some time after the call returned, so the test polls for it. The 20 seconds
  // are only an upper limit that lets a lost job fail the test instead of hanging it.
  while (apache->getEngineState() != TARN_OPSTATE_INELIGIBLE && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(apache->getEngineState(), TARN_OPSTATE_INELIGIBLE);
  EXPECT_EQ(apache->getResState(), TARN_OPSTATE_UNKNOWN);
  // The worker is stopped and joined before the globals are cleared, so no job can still be using
  // them, or these two local objects, once the test moves on.
  worker.stopAndJoin();
  gpEngineTimerWorkerThread = nullptr;
  gpUpdCtl = nullptr;

  // Any other observed state of a fixed resource changes nothing.
  apache->setReportedState(TARN_OPSTATE_ONLINE, 998, TARN_OPSTATE_UNKNOWN);
  // The engine state was put back to ONLINE just above, away from the INELIGIBLE of the first
  // half, so a wrong second change would show. By now the worker is gone and its global is null,
  // so this observation must be handled without it.
  AgentOrder online = order(OBS_UPDATE, apache, kApache, {{"status/observed", n(0x200)}});
  EXPECT_FALSE(observer.processObservation(&online));
  EXPECT_EQ(apache->getEngineState(), TARN_OPSTATE_ONLINE);
}

TEST_F(ObservationTest, AnEmptyNodeAndAnEmptyClusterReachTheDaemon) {
  AgentOrder node = order(OBS_NODE_EMPTY, alpha, "alpha/Node/Quor.PeerNode",
                          {{"node/excluded", n(1)}, {"flag/mode", n(1)}});
  EXPECT_FALSE(observer.processObservation(&node));
  ASSERT_EQ(host.emptyNodes.size(), 1u);
  EXPECT_EQ(host.emptyNodes[0].node, alpha);
  EXPECT_TRUE(host.emptyNodes[0].excluded);
  EXPECT_EQ(host.emptyNodes[0].mode, 1);

  // The order's values are a copy, so the engine's own variable has to be set as well. Its fall
  // from 2 to 0 shows that handling the observation writes back to the engine and does not only
  // tell the daemon.
  IXOResourceSetVarInt(find("Cluster"), "flag/mode", 2);
  AgentOrder cluster = order(OBS_CLUSTER_EMPTY, nullptr, "Cluster", {{"flag/mode", n(2)}});
  EXPECT_FALSE(observer.processObservation(&cluster));
  EXPECT_EQ(host.emptyClusters, std::vector<unsigned long>{0});
  EXPECT_EQ(var("Cluster", "flag/mode"), 0);  // the delayed stop completed
}

TEST_F(ObservationTest, NodeAndClusterObservationsDoNothingWhileSimulating) {
  // Both orders are complete and would reach the host in normal running, as the neighbouring tests
  // show, so the empty lists are due to the simulation alone.
  observer.setSimulating(true);
  AgentOrder node = order(OBS_NODE_EMPTY, alpha, "alpha/Node/Quor.PeerNode",
                          {{"node/excluded", n(1)}, {"flag/mode", n(1)}});
  AgentOrder cluster = order(OBS_CLUSTER_UPDATE, nullptr, "Cluster", {{"flag/mode", n(1)}});
  observer.processObservation(&node);
  observer.processObservation(&cluster);
  EXPECT_TRUE(host.emptyNodes.empty());
  EXPECT_TRUE(host.clusterStates.empty());
}

// Each flag counts only at its own value, and not merely when it is not zero. The invalid
// reference counts at 1 and automating at 2, so the third order, which has these two the other way
// round, gives 0. The second order has all four at the values that count and gives 0x170. Flags
// left out, as in the first order, add nothing and are no error.
TEST_F(ObservationTest, TheClusterStateComesFromTheFourEngineFlags) {
  AgentOrder none = order(OBS_CLUSTER_UPDATE, nullptr, "Cluster", {{"flag/mode", n(1)}});
  observer.processObservation(&none);
  AgentOrder all = order(OBS_CLUSTER_UPDATE, nullptr, "Cluster",
                         {{"flag/mode", n(1)},
                          {"%bd:clusterEmpty", n(2)},
                          {"%bd:hasInvalidReference", n(1)},
                          {"%bd:isAutomatingResources", n(2)},
                          {"%bd:hasUninitializedResources", n(1)}});
  observer.processObservation(&all);
  AgentOrder other =
      order(OBS_CLUSTER_UPDATE, nullptr, "Cluster",
            {{"flag/mode", n(1)}, {"%bd:hasInvalidReference", n(2)}, {"%bd:isAutomatingResources", n(1)}});
  observer.processObservation(&other);
  EXPECT_EQ(host.clusterStates, (std::vector<std::uint32_t>{0, 0x170, 0}));
}

TEST_F(ObservationTest, AConfirmationSetsTheVariableItNamesAndAsksForAnotherEvaluation) {
  // The text of the variable names what to set and its number is the value, so "flag/confirmed"
  // becomes 5. The true result tells the caller to evaluate again, since the engine's variables
  // have just changed.
  AgentOrder o = order(OBS_CONFIRM, apache, kApache, {{"flag/confirm", t(5, "flag/confirmed")}});
  EXPECT_TRUE(observer.processObservation(&o));
  EXPECT_EQ(var(kApache, "flag/confirmed"), 5);
}

struct ExcludeCase {
  const char* what;
  const char* list;  // null: a number without text
  Ixo_Int flag;
};

void PrintTo(const ExcludeCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "list", c.list, "flag", c.flag);
}

class ExcludeFlag : public ObservationTest, public ::testing::WithParamInterface<ExcludeCase> {};

// The flag starts at 7, so writing 0 can be told from not writing at all. Another evaluation is
// asked for only when the flag becomes 1. A list variable without text is valid and means not
// excluded, whereas leaving the variable out altogether is an error.
TEST_P(ExcludeFlag, TheResourcesNodeMustBeOneOfTheNamesListed) {
  const ExcludeCase& c = GetParam();
  IXOResourceSetVarInt(find(kApache), "resource/excluded", 7);
  AgentOrder o = order(OBS_SET_EXCLUDE_FLAG, apache, kApache,
                       {{"request/excluded/nodelist", c.list != nullptr ? t(1, c.list) : n(0)}});
  EXPECT_EQ(observer.processObservation(&o), c.flag == 1) << c.what;
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(kApache, "resource/excluded"), c.flag) << c.what;
}

// The "longer name" row holds the node's name twice as a part of other names, once with a
// character after it and once with one before it. Both must fail to match, or a node would be
// excluded because of another one's name.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExcludeFlag,
    ::testing::Values(ExcludeCase{"its node alone", "alpha/Node/Quor.PeerNode", 1},
                      ExcludeCase{"its node among others", "beta/Node/Quor.PeerNode alpha/Node/Quor.PeerNode",
                                  1},
                      ExcludeCase{"a longer name", "alpha/Node/Quor.PeerNode1 xalpha/Node/Quor.PeerNode", 0},
                      ExcludeCase{"another node", "beta/Node/Quor.PeerNode", 0},
                      ExcludeCase{"no list text", nullptr, 0}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

// The observer remembers disconnected objects from one beginDrain to the next, so the order of
// steps matters here. With the nature 0x401 the disconnect leaves the resource out of that record,
// while the group's is recorded, queued as a changed state and marked as deleted in the bridge.
TEST_F(ObservationTest, ADisconnectDropsTheObjectForTheRestOfTheDrain) {
  observer.beginDrain();
  AgentOrder cleanup = order(OBS_DISCONNECT, apache, kApache, {{"resource/nature", n(0x401)}});
  EXPECT_FALSE(observer.processObservation(&cleanup));
  EXPECT_FALSE(observer.isDisconnected(apache));

  AgentOrder o = order(OBS_DISCONNECT, web, kWeb, {});
  EXPECT_FALSE(observer.processObservation(&o));
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_TRUE(observer.isDisconnected(web));
  ASSERT_EQ(observer.changedStateReplications().size(), 1u);
  EXPECT_EQ(observer.changedStateReplications()[0].rsrcHndl.id1, ResBase::getRsrcHndl(web)->id1);
  EXPECT_EQ(bridge.pendingOf(web), WexaBridge::Deleted);

  // Later observations of the same object in this drain are dropped.
  AgentOrder update = order(OBS_UPDATE, web, kWeb, groupUpdate(0x200, 2, 1));
  EXPECT_FALSE(observer.processObservation(&update));
  EXPECT_EQ(web->getRGState(), TARN_OPSTATE_UNKNOWN);
  // Sending the same disconnect again must not add a second entry, so the list still has one.
  EXPECT_FALSE(observer.processObservation(&o));
  EXPECT_EQ(observer.disconnectedResources().size(), 1u);

  // Unlike the disconnect list, the cleanup list keeps repeats: marking the resource twice gives
  // two entries. A caller that counts them must allow for this. Both records are emptied by the
  // next beginDrain.
  observer.markInCleanup(apache);
  observer.markInCleanup(apache);
  EXPECT_EQ(observer.cleanupResources().size(), 2u);
  observer.beginDrain();
  EXPECT_FALSE(observer.isDisconnected(web));
  EXPECT_FALSE(observer.isInCleanup(apache));
}

}  // namespace

namespace {

// Both failure marks are set on one member, so its name appears twice in the text: by itself for
// the resource failure and after "NodeHosting" for the node failure. Gathering also resets the
// marks to 0, which is why the second call on the same group finds nothing. A null resource is
// accepted and adds no text.
TEST_F(ObservationTest, FailedMembersBelowAGroupAreNamedOnce) {
  IXOResourceSetVarInt(find(kApache), "correlation/autolock/resfailure", 1);
  IXOResourceSetVarInt(find(kApache), "correlation/autolock/nodefailure", 1);
  std::string text;
  observer.gatherFailedMembers(find(kWeb), text);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(text, std::string(kApache) + " NodeHosting " + kApache + " ");
  EXPECT_EQ(var(kApache, "correlation/autolock/resfailure"), 0);
  EXPECT_EQ(var(kApache, "correlation/autolock/nodefailure"), 0);
  text.clear();
  observer.gatherFailedMembers(find(kWeb), text);
  EXPECT_EQ(text, "");
  observer.gatherFailedMembers(nullptr, text);
  EXPECT_EQ(text, "");
}

TEST_F(ObservationTest, TheCleanupConstituentRelationshipIsMadeAndRemoved) {
  const std::string rel = std::string("CleanUp/Constituent>") + kApache;
  // Reads the group's relationships anew on each call, so the same check serves before and after
  // the removal.
  auto hasRel = [&] {
    for (const std::string& o : out(kWeb))
      if (o == rel) return true;
    return false;
  };
  observer.handleCleanupConstituentRel(web, apache, true);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_TRUE(hasRel());
  // Removal needs only the group, so the member may be null here. Removing it once more is no
  // error: the return code stays RC_OK and only a message tells that there was nothing to remove,
  // so a cleanup can be repeated.
  observer.handleCleanupConstituentRel(web, nullptr, false);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_FALSE(hasRel());
  observer.handleCleanupConstituentRel(web, nullptr, false);
  EXPECT_EQ(bridge.rc(), RC_OK);
  EXPECT_GE(host.count("handleCleanupConstituentRel: relationship does not exist"), 1);
}

}  // namespace
