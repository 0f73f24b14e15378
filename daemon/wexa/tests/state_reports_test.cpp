// Observed states into the engine's variables: the mapping tables, the
// manual-mode entries, and the reports queued by the object model and
// coalesced by the engine queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirror_fixture.h"
#include "queued_fixture.h"
#include "morvane/classes/MoveState.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"
#include "qn_test/case_print.h"

namespace {

// States observed by the daemon are followed into the engine's variables on two levels. The
// ReportTest and AggregateReportTest families call the bridge directly inside an open sequence and
// read the variables back. The queued tests change the objects instead: setState, setMoveState and
// updateOpUsabilityState queue the work, the queue's thread reports it, and the test waits for
// waitIdle before it looks. Holding the queue shows that changes merge into one report, and
// marking it not started shows that a refused report is not recorded as made.
constexpr char kApache[] = "apache/Fixed/Unknown/alpha";

class ReportTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    RG* web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
    apache = fixed("apache", alpha);
    add(web, apache);
    bridge.defineResource(web);
    push();
    // The sequence is left open for the test body, so its reports all fall into one sequence;
    // TearDown ends it.
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
  }
  void TearDown() override {
    // Ends the sequence opened in SetUp before the base fixture takes the bridge apart.
    bridge.endSequence(nullptr, nullptr, nullptr, nullptr);
    MirrorFixture::TearDown();
  }
  Resource* apache = nullptr;
};

// For a refused state, unknown and operational are not compared. The test checks instead that
// status/operational kept its seed.
struct OpStateCase {
  const char* what;
  unsigned state;
  WEXA_RC rc;
  Ixo_Int reported;  // -1: left as it was
  Ixo_Int unknown;
  Ixo_Int operational;
};

void PrintTo(const OpStateCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "state", c.state, "rc", c.rc, "reported", c.reported, "unknown",
                       c.unknown, "operational", c.operational);
}

class OpStateTest : public ReportTest, public ::testing::WithParamInterface<OpStateCase> {};

TEST_P(OpStateTest, AnOperationalStateBecomesTheEnginesValue) {
  const OpStateCase& c = GetParam();
  // Marks the resource as having had a state before. Otherwise state 0 would be reported as
  // uninitialized, which is a case of its own below.
  apache->setOpStateIsInitial(false);
  // 77 is not a result in the table, so finding it afterwards means that the variable was not
  // written.
  IXOResourceSetVarInt(find(kApache), "status/reported", 77);
  IXOResourceSetVarInt(find(kApache), "status/operational", 77);
  EXPECT_EQ(bridge.reportState(apache, c.state), c.rc) << c.what;
  EXPECT_EQ(var(kApache, "flag/failed"), 0);
  // State 0 is accepted yet leaves status/reported alone: the last known value stays, and
  // reported/unknown is raised beside it.
  EXPECT_EQ(var(kApache, "status/reported"), c.reported < 0 ? 77 : c.reported) << c.what;
  if (c.rc == RC_OK) {
    EXPECT_EQ(var(kApache, "reported/unknown"), c.unknown) << c.what;
    EXPECT_EQ(var(kApache, "status/operational"), c.operational) << c.what;
  } else {
    EXPECT_EQ(var(kApache, "status/operational"), 77) << c.what;
  }
}

// Manual mode adds 128 to the state, so 129 is online (1) and gives the same 512. The operational
// value is 2 for the accepted states except unknown, which gives 1, and failed offline, which
// gives 8. States 7 and 9 are refused and change nothing.
INSTANTIATE_TEST_SUITE_P(States, OpStateTest,
                         ::testing::Values(OpStateCase{"unknown after a state", 0, RC_OK, -1, 1, 1},
                                           OpStateCase{"online", 1, RC_OK, 512, 0, 2},
                                           OpStateCase{"offline", 2, RC_OK, 4, 0, 2},
                                           OpStateCase{"failed offline", 3, RC_OK, 8, 0, 8},
                                           OpStateCase{"stuck online", 4, RC_OK, 2048, 0, 2},
                                           OpStateCase{"pending online", 5, RC_OK, 256, 0, 2},
                                           OpStateCase{"pending offline", 6, RC_OK, 4096, 0, 2},
                                           OpStateCase{"ineligible", 8, RC_OK, 16384, 0, 2},
                                           OpStateCase{"online in manual mode", 129, RC_OK, 512, 0, 2},
                                           OpStateCase{"mixed", 7, RC_SNO, -1, 0, 0},
                                           OpStateCase{"out of range", 9, RC_SNO, -1, 0, 0}),
                         [](const auto& info) { return wexa_test::caseName(info.param.what); });

TEST_F(ReportTest, AnUnknownStateOfAResourceThatNeverHadOneIsUninitialized) {
  // The case rests on this: the same state 0 gives 32768 here, with reported/unknown at 0, but
  // leaves the reported value alone once a state has been seen.
  ASSERT_TRUE(apache->getOpStateIsInitial());
  EXPECT_EQ(bridge.reportState(apache, 0), RC_OK);
  EXPECT_EQ(var(kApache, "status/reported"), 32768);
  EXPECT_EQ(var(kApache, "reported/unknown"), 0);
  EXPECT_EQ(var(kApache, "status/automation"), 4);
}

TEST_F(ReportTest, ManualModeIsWrittenToTheSystemLogOncePerChange) {
  // Four reports with two changes of mode. 129 enters manual mode and logs 28, 130 stays in it and
  // logs nothing, 2 leaves it and logs 29, and 1 again logs nothing.
  EXPECT_EQ(bridge.reportState(apache, 129), RC_OK);
  EXPECT_EQ(bridge.reportState(apache, 130), RC_OK);
  EXPECT_EQ(var(kApache, "flag/automation"), 1);
  EXPECT_EQ(host.systemLogEntries(), std::vector<int>{28});
  EXPECT_EQ(bridge.reportState(apache, 2), RC_OK);
  EXPECT_EQ(bridge.reportState(apache, 1), RC_OK);
  EXPECT_EQ(var(kApache, "flag/automation"), 0);
  EXPECT_EQ(host.systemLogEntries(), (std::vector<int>{28, 29}));
}

TEST_F(ReportTest, HealthQuorumAndMoveStatesBecomeTheEnginesValues) {
  struct Row {
    unsigned in;
    Ixo_Int out;
  };
  // Several inputs can share a value: 20 and 25 both give 128, and 32 and 33 both give 1. The
  // engine's values do not rise with the input, so 0 gives 4 but 31 gives 2.
  for (Row r : {Row{0, 4}, Row{5, 16}, Row{10, 32}, Row{15, 64}, Row{20, 128}, Row{25, 128}, Row{30, 256},
                Row{31, 2}, Row{32, 1}, Row{33, 1}}) {
    EXPECT_EQ(bridge.setResHealthState(apache, r.in), RC_OK);
    EXPECT_EQ(var(kApache, "resource/health"), r.out) << r.in;
  }
  // Both ends of the range are covered, since 65534 and 65535 have values of their own. A number
  // between, such as 3 below, has none and is refused.
  for (Row r : {Row{0, 16}, Row{1, 8}, Row{2, 4}, Row{65534, 2}, Row{65535, 1}}) {
    EXPECT_EQ(bridge.setResOpQuorum(apache, r.in), RC_OK);
    EXPECT_EQ(var(kApache, "resource/quorum"), r.out) << r.in;
  }
  EXPECT_EQ(bridge.setResOpQuorum(apache, 3), RC_SNO);
  zenor_movestate_t ms(QN_MOVESTATE_UNKNOWN);
  EXPECT_EQ(bridge.reportMoveState(apache, ms, false), RC_OK);
  // The state sits in the low ten bits, with flags such as 0x2000 above them, so the mask is
  // needed before comparing.
  EXPECT_EQ(var(kApache, "status/move") & 0x3FF, 128);
  EXPECT_NE(var(kApache, "status/move") & 0x2000, 0);    // unknown: the cleanup flag set
  EXPECT_EQ(var(kApache, "status/move/hasCleanup"), 0);  // as the flags came in
  // A move state to be ignored is answered with RC_SNO instead of being written.
  zenor_movestate_t ignore(QN_MOVESTATE_IGNORE_NOW);
  EXPECT_EQ(bridge.reportMoveState(apache, ignore, false), RC_SNO);
}

// ---- through the engine queue ----

using QueuedReportTest = wexa_test::QueuedFixture;

TEST_F(QueuedReportTest, TheStartUpPassDefinesEveryNodeAndTreeInOneSequence) {
  std::vector<Node*> ns{node("n1"), node("n2"), node("n3")};
  RG* web = group("web", ns);
  fixed(web, "apache", ns[0]);
  RG* app = group("app", {ns[1]});
  fixed(app, "probe", ns[1]);
  std::vector<Root*> roots{web->getRoot(), app->getRoot()};
  queue->createBridge();
  queue->activate(1);
  // Taken after the bridge is made, so just the sequences of the pass count. A sequence for each
  // of the three nodes and two trees would make 6 + 5 = 11 instead of 7.
  const int before = host.count("BeginSequence: Complete");
  StartUpState state;
  state.operationalFlags = 0x1F98;
  state.inQuorum = true;
  state.inSession = true;
  ASSERT_EQ(startUpPass(*queue, state, ns, roots), RC_OK);
  // The deck, the cluster, start, flags, quorum, session: one each; the
  // nodes and trees: one more.
  EXPECT_EQ(host.count("BeginSequence: Complete") - before, 7);
  // The pass must close its last sequence, or later work would run inside it.
  EXPECT_FALSE(queue->inSequence());
  for (const char* n : {"n1/Node/Quor.PeerNode", "n2/Node/Quor.PeerNode", "n3/Node/Quor.PeerNode",
                        "web/ResGroup/Quor.ResourceGroup", "app/ResGroup/Quor.ResourceGroup",
                        "apache/Fixed/Unknown/n1", "probe/Fixed/Unknown/n2"})
    EXPECT_NE(find(n), nullptr) << n;
  EXPECT_TRUE(web->getRoot()->isDefined());
  EXPECT_EQ(IXOResourceGetVarInt(find("Cluster"), "flag/mode"), 1);  // automating
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(QueuedReportTest, TwoStateChangesBeforeTheReportGiveOneReportWithTheLaterValue) {
  Node* n1 = node("n1");
  RG* web = group("web", {n1});
  Resource* apache = fixed(web, "apache", n1);
  queue->createBridge();
  queue->activate(1);
  StartUpState state;
  Node* list[] = {n1};
  Root* roots[] = {web->getRoot()};
  ASSERT_EQ(startUpPass(*queue, state, list, roots), RC_OK);
  // The later setState calls depend on this: the start-up pass has to leave the resource touched
  // before its changes are expected in the queue.
  ASSERT_TRUE(apache->isTouched());
  startThread();
  const std::string name = "apache/Fixed/Unknown/n1";
  // Read once the thread is idle, so reports from the start-up are not counted as the test's own.
  const int reportsBefore = host.count("ReportState: Resource : " + name);

  queue->activate(WexaQueue::kHeld);  // the thread is not woken for the two changes
  apache->setState(TARN_OPSTATE_ONLINE);
  apache->setState(TARN_OPSTATE_OFFLINE);
  // The second change finds work for apache already queued and adds none. The report reads the
  // state when it runs, so the online state is never sent.
  EXPECT_EQ(queue->queuedCount(), 1u);
  queue->activate(1);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  // One report for two changes, and both the reported and the engine state then stand at the later
  // value.
  EXPECT_EQ(host.count("ReportState: Resource : " + name) - reportsBefore, 1);
  EXPECT_EQ(apache->getReportedState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(apache->getEngineState(), TARN_OPSTATE_OFFLINE);

  // The engine has it already: nothing is queued.
  apache->setState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(queue->queuedCount(), 0u);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(host.count("ReportState: Resource : " + name) - reportsBefore, 1);
  EXPECT_TRUE(host.fatalCodes().empty());
}

// The tree "web" with apache on n1 in the engine, and the queue's thread
// running.
class RefusedReportTest : public QueuedReportTest {
 protected:
  // The tree is brought into the engine on this thread first, and the queue's thread starts
  // afterwards, so the two do not work on the bridge at once.
  void SetUp() override {
    QueuedReportTest::SetUp();
    Node* n1 = node("n1");
    RG* web = group("web", {n1});
    apache = fixed(web, "apache", n1);
    queue->createBridge();
    queue->activate(1);
    Node* list[] = {n1};
    Root* roots[] = {web->getRoot()};
    ASSERT_EQ(startUpPass(*queue, StartUpState{}, list, roots), RC_OK);
    // Waits until the queue is idle, so a test begins with no work outstanding.
    startThread();
  }
  static constexpr char kName[] = "apache/Fixed/Unknown/n1";
  Resource* apache = nullptr;
};

TEST_F(RefusedReportTest, AStateTheEngineRefusedIsNotRecordedAndTheNextChangeRepeatsIt) {
  const std::string line = std::string("ReportState: Resource : ") + kName;
  // The counts below are differences from this one, because the start-up may have reported the
  // resource already.
  const int before = host.count(line);

  // The queue still takes and runs the work, so waitIdle returns, but the engine call inside it is
  // refused.
  queue->setStarted(false);  // every engine call is refused now
  apache->setState(TARN_OPSTATE_ONLINE);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(host.count(line), before);
  // This is what makes a repeat possible. If the refused state were recorded, the next setState
  // with the same value would look like no change and the engine would never hear of it.
  EXPECT_NE(apache->getReportedState(), TARN_OPSTATE_ONLINE);

  queue->setStarted(true);
  apache->setState(TARN_OPSTATE_ONLINE);  // the same state: queued again all the same
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  // Exactly one line: the refused attempt wrote none, and the repeat wrote its own.
  EXPECT_EQ(host.count(line) - before, 1);
  EXPECT_EQ(apache->getReportedState(), TARN_OPSTATE_ONLINE);
}

TEST_F(RefusedReportTest, AMoveStateTheEngineRefusedIsNotRecordedAndTheNextChangeRepeatsIt) {
  const zenor_movestate_t ready(QN_MOVESTATE_READY);
  queue->setStarted(false);
  apache->setMoveState(ready.toInt(), nullptr);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  // The object's record and the engine's variable must both lack the new state, since the next
  // change is judged against the record.
  EXPECT_NE(apache->getReportedMoveState(), ready);
  EXPECT_NE(var(kName, "status/move") & 0x3FF, 4);

  queue->setStarted(true);
  // Queued although the object already has this move state, because the comparison is with what
  // was last reported.
  apache->setMoveState(ready.toInt(), nullptr);  // the same move state: queued again
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(apache->getReportedMoveState(), ready);
  EXPECT_EQ(var(kName, "status/move") & 0x3FF, 4);  // READY
}

TEST_F(QueuedReportTest, TwoUsabilityChangesOfANodeGiveOneReportWithTheLaterValue) {
  Node* n1 = node("n1");
  queue->createBridge();
  queue->activate(1);
  Node* list[] = {n1};
  // No trees are needed: a node can be started up and reported by itself.
  ASSERT_EQ(startUpPass(*queue, StartUpState{}, list, {}), RC_OK);
  ASSERT_TRUE(n1->isTouched());
  startThread();
  const int before = host.count("Reporting usability status");
  // Kept apart from the count above because the definition of the node writes such a line too, and
  // the last check counts the Usable lines alone.
  const int usableBefore = host.count("Reporting usability status: Usable");  // the definition's
  queue->activate(WexaQueue::kHeld);
  // The value 2 is replaced before the queue runs, so it is never reported. What goes out is 0,
  // which the host logs as Failed.
  n1->updateOpUsabilityState(2);
  n1->updateOpUsabilityState(0);
  EXPECT_EQ(queue->queuedCount(), 1u);
  queue->activate(1);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(host.count("Reporting usability status") - before, 1);
  EXPECT_EQ(host.count("Reporting usability status: Failed"), 1);
  // The old value moves on when the report is made, not when the change is queued, so it now
  // equals the last value sent.
  EXPECT_EQ(n1->getOldOpUsabilityState(), 0u);
  // The report was taken: the next change is queued again.
  n1->updateOpUsabilityState(1);
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(host.count("Reporting usability status: Usable") - usableBefore, 1);
}

// A floating aggregate that is not a true aggregate: its manager's own row
// is not watched, so its reported state is what its constituents report.
class AggregateReportTest : public wexa_test::MirrorFixture {
 protected:
  static constexpr char kIp[] = "ip/Float/Unknown";
  void SetUp() override {
    MirrorFixture::SetUp();
    web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
    ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
    // As the registration of the constituents links them.
    if (ResBasePtrList* mbrs = ip->getPtr(MBRS, false, false)) {
      for (ResBase* m : *mbrs) m->setAggregate(ip);
      delete mbrs;
    }
    add(web, ip);
    // Unlike ReportTest, no push is made and no sequence opened here, because one test has to set
    // states before the engine object is made.
    bridge.defineResource(web);
  }
  void TearDown() override {
    // Ending the sequence can hand back actions, which then belong to the caller and have to be
    // freed one by one.
    ActionList rest;
    bridge.endSequence(&rest, nullptr, nullptr, nullptr);
    for (Action* a : rest) freeAction(a);
    MirrorFixture::TearDown();
  }
  // Finds the constituent of ip that sits on the given node, by walking the member list and
  // comparing nodes.
  Resource* on(Node* n) {
    Resource* found = nullptr;
    if (ResBasePtrList* mbrs = ip->getPtr(MBRS, false, false)) {
      for (ResBase* m : *mbrs)
        if (static_cast<Resource*>(m)->getNode() == n) found = static_cast<Resource*>(m);
      delete mbrs;
    }
    EXPECT_NE(found, nullptr);
    return found;
  }
  RG* web = nullptr;
  Resource* ip = nullptr;
};

// The states the daemon knew before the engine was loaded (as after a
// heal, when the engine is made again) are the aggregate's at its making.
TEST_F(AggregateReportTest, AtItsMakingTheAggregateReportsWhatItsConstituentsDo) {
  // Set before push, so the engine makes the aggregate with these states already known. No report
  // follows, yet online on alpha and offline on beta give 512.
  on(alpha)->setState(TARN_OPSTATE_ONLINE);
  on(beta)->setState(TARN_OPSTATE_OFFLINE);
  push();
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(var(kIp, "status/reported"), 512);
  EXPECT_EQ(text(kIp, "status/reported"), "Online");
}

// One row gives the states of the two constituents, whether beta goes down after its report, and
// the value expected on the aggregate.
struct AggregateCase {
  const char* what;
  unsigned alphaState;
  unsigned betaState;
  bool betaDown;
  Ixo_Int reported;
};

void PrintTo(const AggregateCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "alpha", c.alphaState, "beta", c.betaState, "betaDown", c.betaDown,
                       "reported", c.reported);
}

class AggregateStateTest : public AggregateReportTest, public ::testing::WithParamInterface<AggregateCase> {};

TEST_P(AggregateStateTest, TheAggregateFollowsItsConstituentsReports) {
  const AggregateCase& c = GetParam();
  // Here the engine is loaded before a state is known, so the aggregate starts as unknown and what
  // it shows later comes from the reports.
  push();
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  ASSERT_EQ(text(kIp, "status/reported"), "Unknown at Config load");
  // Without this, an unknown state would be sent as uninitialized, and the row for unknown would
  // test something else.
  for (Node* n : {alpha, beta}) on(n)->setOpStateIsInitial(false);
  ASSERT_EQ(bridge.reportState(on(beta), c.betaState), RC_OK);
  // Beta goes down after reporting its state and before alpha reports. In that row beta said
  // online, which alone would give 512, but its report no longer counts and alpha's offline gives
  // 4.
  if (c.betaDown) {
    ASSERT_EQ(bridge.reportState(beta, NODE_DOWN), RC_OK);
  }
  ASSERT_EQ(bridge.reportState(on(alpha), c.alphaState), RC_OK);
  EXPECT_EQ(var(kIp, "status/reported"), c.reported) << c.what;
}

// The rows show the precedence: online wins over failed, pending online over offline, and offline
// over failed offline. An unknown constituent is passed over, so unknown with offline is simply
// offline, 4.
INSTANTIATE_TEST_SUITE_P(
    Constituents, AggregateStateTest,
    ::testing::Values(
        AggregateCase{"one online", TARN_OPSTATE_ONLINE, TARN_OPSTATE_OFFLINE, false, 512},
        AggregateCase{"online beats failed", TARN_OPSTATE_FAILED_OFFLINE, TARN_OPSTATE_ONLINE, false, 512},
        AggregateCase{"all offline", TARN_OPSTATE_OFFLINE, TARN_OPSTATE_OFFLINE, false, 4},
        AggregateCase{"pending online", TARN_OPSTATE_OFFLINE, TARN_OPSTATE_PENDING_ONLINE, false, 256},
        AggregateCase{"offline beats failed", TARN_OPSTATE_FAILED_OFFLINE, TARN_OPSTATE_OFFLINE, false, 4},
        AggregateCase{"a down node's report is stale", TARN_OPSTATE_OFFLINE, TARN_OPSTATE_ONLINE, true, 4},
        AggregateCase{"unknown counts for nothing", TARN_OPSTATE_UNKNOWN, TARN_OPSTATE_OFFLINE, false, 4}));

}  // namespace
