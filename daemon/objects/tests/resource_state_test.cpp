// Time-out values, the setting of states and what reaches the engine queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "object_doubles.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// The first six fields are the arguments of initTimeoutValues and the last five the values
// expected from it. An expected online, offline or cleanupTO of 0 also means that its has-flag
// must be false, so the table needs no columns for the flags.
struct TimeoutCase {
  std::uint32_t start, period, monitor, stop, reset, cleanup;
  std::uint32_t registration, online, offline, resetTO, cleanupTO;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  qn_test::printFields(os, "start", c.start, "period", c.period, "monitor", c.monitor, "stop", c.stop,
                       "reset", c.reset, "cleanup", c.cleanup, "registration", c.registration, "online",
                       c.online, "offline", c.offline, "resetTO", c.resetTO, "cleanupTO", c.cleanupTO);
}

class TimeoutTable : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTable, DerivedFromTheApplicationsAttributes) {
  const TimeoutCase& c = GetParam();
  Resource r;
  r.initTimeoutValues(c.start, c.period, c.monitor, c.stop, c.reset, c.cleanup, 1);
  Resource::TimeOuts t = r.getTimeOuts();
  EXPECT_EQ(r.getRegistrationTO(), c.registration);
  EXPECT_EQ(t.hasOnline, c.online != 0);
  EXPECT_EQ(t.online, c.online);
  // The pending time-out has no column of its own because it is expected to equal the online one.
  EXPECT_EQ(t.pending, c.online);
  EXPECT_EQ(t.hasOffline, c.offline != 0);
  EXPECT_EQ(t.offline, c.offline);
  EXPECT_EQ(t.reset, c.resetTO);
  EXPECT_EQ(t.hasCleanup, c.cleanupTO != 0);
  EXPECT_EQ(t.cleanup, c.cleanupTO);
}

// The rows fit these sums, each with 5 added. Online is start + period + monitor: 60 + 10 + 30 + 5
// = 105, and 0 when start is 0. Offline is stop when given (40 + 5 = 45), else the larger of
// period and monitor (100 and 25 give 105). Reset uses its own value (15 + 5 = 20), else equals
// offline. Cleanup is 7 + 5 = 12, or 0 when not given. Registration is monitor + 5, raised to 30
// when lower: 30 gives 35, but 10 gives 30.
INSTANTIATE_TEST_SUITE_P(Resource, TimeoutTable,
                         ::testing::Values(TimeoutCase{60, 10, 30, 0, 0, 0, 35, 105, 35, 35, 0},
                                           TimeoutCase{0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0},
                                           TimeoutCase{20, 5, 10, 40, 15, 7, 30, 40, 45, 20, 12},
                                           TimeoutCase{0, 100, 25, 0, 0, 0, 30, 0, 105, 105, 0}),
                         [](const auto& i) {
                           return qn_test::caseName("start", i.param.start, "period", i.param.period,
                                                    "monitor", i.param.monitor, "stop", i.param.stop, "reset",
                                                    i.param.reset, "cleanup", i.param.cleanup);
                         });

TEST(ResourceTimeouts, RegistrationTimeOutNeverBelowThirty) {
  Resource r;
  r.setRegistrationTO(10);
  EXPECT_EQ(r.getRegistrationTO(), 30u);
  r.setRegistrationTO(45);
  EXPECT_EQ(r.getRegistrationTO(), 45u);
}

// Two threads change different action flags of one resource as often as
// they can, the way an answer and a time-out do: every change survives.
// With a read and a separate write of the flags, changes were lost here
// within a few thousand rounds.
TEST(ResourceActionFlags, ConcurrentChangesOfOneResourceAreNeverLost) {
  constexpr std::uint32_t kRounds = 20000;
  Resource r;
  std::atomic<int> ready{0};
  // A start gate: each thread adds itself and spins until both have arrived. Without it the first
  // thread could finish its rounds before the second one starts, and the changes would hardly
  // overlap.
  auto together = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
  };
  std::thread answers([&] {
    together();
    for (std::uint32_t i = 0; i < kRounds; ++i)
      r.updateActionFlags([](Resource::ActionFlags& f) { ++f.retries; });
  });
  std::thread timeOuts([&] {
    together();
    for (std::uint32_t i = 0; i < kRounds; ++i)
      r.updateActionFlags([](Resource::ActionFlags& f) {
        ++f.resetRetries;
        // The flip shows a lost change only by its parity, so an even number of losses would go
        // unseen here. The two counters catch those. kRounds must stay even for the check at the
        // end to hold.
        f.maximumTO = !f.maximumTO;
      });
  });
  answers.join();
  timeOuts.join();
  // The flags are read only after both joins, so no change is still under way.
  const Resource::ActionFlags f = r.getActionFlags();
  EXPECT_EQ(f.retries, kRounds);
  EXPECT_EQ(f.resetRetries, kRounds);
  EXPECT_FALSE(f.maximumTO);  // flipped an even number of times
}

class ResourceStates : public ::testing::Test {
 protected:
  // Counts the items of one report kind in the test core's queue. stateReportDone does not lower
  // the count, so a test expects the running total of reports: 1, then 2 after a further one.
  int reports(int selector) { return core_.queuedCount(selector); }
  TestCore core_;
};

struct StateCase {
  unsigned given;
  tarn_opstate_t stored;
};

void PrintTo(const StateCase& c, std::ostream* os) {
  qn_test::printFields(os, "given", c.given, "stored", c.stored);
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class SetStateTable : public ResourceStates, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SetStateTable, ManualBitDroppedMixedAndUnknownValuesRefused) {
  Resource r(RSRC_FLOATING);
  // OFFLINE is stored first so that a refused value can be told from an accepted one: after a
  // refusal the state is still OFFLINE, while the accepted 0 replaces it with UNKNOWN.
  r.setState(TARN_OPSTATE_OFFLINE);
  r.setState(static_cast<tarn_opstate_t>(GetParam().given));
  EXPECT_EQ(r.getResState(), GetParam().stored);
}

// The dropped bit is 128: 129 - 128 = 1 is stored as ONLINE and 136 - 128 = 8 as INELIGIBLE. 135
// leaves 7, which is refused just as the plain 7 is, so the bit is dropped before the value is
// judged. 9 is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Resource, SetStateTable,
    ::testing::Values(StateCase{129, TARN_OPSTATE_ONLINE}, StateCase{7, TARN_OPSTATE_OFFLINE},
                      StateCase{9, TARN_OPSTATE_OFFLINE}, StateCase{135, TARN_OPSTATE_OFFLINE},
                      StateCase{136, TARN_OPSTATE_INELIGIBLE}, StateCase{0, TARN_OPSTATE_UNKNOWN}),
    [](const auto& i) { return qn_test::caseName("given", i.param.given); });

TEST_F(ResourceStates, TwoChangesWhileAReportIsPendingGiveOneReport) {
  Resource r(RSRC_FLOATING);
  r.inUse(true);
  r.setState(TARN_OPSTATE_ONLINE);
  // The report queued for ONLINE has not run yet, so this change adds no second item. That item
  // will deliver whatever state is current when the engine reads it.
  r.setState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(reports(REPORT_STATE), 1);
  // The engine read the newest state, reported it back and ran the item.
  EXPECT_EQ(r.getState(false), TARN_OPSTATE_OFFLINE);
  r.stateReportDone();
  // This tells the resource that the engine now holds OFFLINE, so setting OFFLINE again queues
  // nothing, while ONLINE differs from it and does. QN_MOVESTATE_IGNORE_NOW leaves the move state
  // out of the update.
  r.setReportedState(TARN_OPSTATE_OFFLINE, QN_MOVESTATE_IGNORE_NOW, TARN_OPSTATE_UNKNOWN);
  r.setState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(reports(REPORT_STATE), 1);  // the engine saw it already
  r.setState(TARN_OPSTATE_ONLINE);
  EXPECT_EQ(reports(REPORT_STATE), 2);
  r.inUse(false);
}

TEST_F(ResourceStates, FixedResourceOnAnUnknownNodeStoresOnly) {
  Resource r(RSRC_FIXED);
  r.inUse(true);
  r.setState(TARN_OPSTATE_ONLINE);
  // The node exists but is not in use yet. The change to ONLINE was made with no node at all and
  // the change to OFFLINE with this one; both are stored and neither is reported. Only
  // n.inUse(true) lets the next change through.
  Node n(1, 11);
  r.setNode(&n);
  r.setState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(r.getResState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(reports(REPORT_STATE), 0);
  n.inUse(true);
  r.setState(TARN_OPSTATE_ONLINE);
  EXPECT_EQ(reports(REPORT_STATE), 1);
  // The node is detached first because n, declared after r, is destroyed before it, and r would
  // otherwise be left pointing at a dead node.
  r.setNode(nullptr);
  n.inUse(false);
  r.inUse(false);
}

TEST_F(ResourceStates, UnreportedResourceForgetsWhatTheEngineRead) {
  Resource r(RSRC_FLOATING);
  r.inUse(true);
  r.setReport(false);
  r.setState(TARN_OPSTATE_ONLINE);
  EXPECT_EQ(r.getState(false), TARN_OPSTATE_ONLINE);
  r.setState(TARN_OPSTATE_OFFLINE);
  // UNKNOWN and not ONLINE, although getState(false) handed out ONLINE just before: with reporting
  // off, the next change clears what had been noted as read.
  EXPECT_EQ(r.getReportedState(), TARN_OPSTATE_UNKNOWN);
  EXPECT_EQ(reports(REPORT_STATE), 0);
  r.inUse(false);
}

// A resource that counts the cancels of its time-outs.
class CancelProbe : public Resource {
 public:
  CancelProbe() : Resource(RSRC_FIXED) {}
  // The comma expression counts the call and then yields false. The base class method is not
  // called, so no real time-out is touched.
  bool cancelMaxTO() override { return ++max, false; }
  bool cancelOnlineTO() override { return ++online, false; }
  bool cancelPendingTO() override { return ++pending, false; }
  bool cancelOfflineTO() override { return ++offline, false; }
  bool cancelResetTO() override { return ++reset, false; }
  int max = 0, online = 0, pending = 0, offline = 0, reset = 0;
};

TEST_F(ResourceStates, UnknownCancelsEveryActionTimeOutStuckOnlineOnlyTheReset) {
  CancelProbe a;
  a.setState(TARN_OPSTATE_UNKNOWN);
  // One tuple compares the five counters at once, so a cancel too many fails the test as much as a
  // missing one.
  EXPECT_EQ(std::make_tuple(a.max, a.online, a.pending, a.offline, a.reset), std::make_tuple(1, 1, 1, 1, 1));
  CancelProbe b;
  b.setState(TARN_OPSTATE_STUCK_ONLINE);
  EXPECT_EQ(std::make_tuple(b.max, b.online, b.pending, b.offline, b.reset), std::make_tuple(0, 0, 0, 0, 1));
}

TEST_F(ResourceStates, FloatingConstituentOnlineEndsTheOthersOnlineAttempts) {
  Resource aggr(RSRC_FLOATING);
  CancelProbe c1, c2, c3;
  // Membership is linked in both directions: the constituent points to its aggregate, and the
  // aggregate lists the constituent. A state change at c1 has to reach c2 and c3 by way of both.
  for (CancelProbe* c : {&c1, &c2, &c3}) {
    c->setAggregate(&aggr);
    aggr.chgResinList(CHG_ADD, MBRS, c, false, false);
  }
  c1.setState(TARN_OPSTATE_ONLINE);
  EXPECT_EQ(c1.max, 0);  // no answer of its resource manager yet
  EXPECT_EQ(c1.online, 1);
  for (CancelProbe* c : {&c2, &c3})
    EXPECT_EQ(std::make_tuple(c->max, c->online, c->pending), std::make_tuple(1, 1, 1));
  // Both links are undone before the scope ends. The constituents are destroyed before aggr, which
  // would otherwise still list dead objects.
  for (CancelProbe* c : {&c1, &c2, &c3}) {
    aggr.chgResinList(CHG_REMOVE, MBRS, c, false, true);
    c->setAggregate(nullptr);
  }
}

TEST_F(ResourceStates, PreparationCancelledBeforeTheEngineSawIt) {
  Resource r;
  r.inUse(true);
  // These three calls set the starting point: NONE is set, its report is marked done and the
  // engine is recorded as holding NONE. That is the first of the two reports counted below.
  r.setMoveState(QN_MOVESTATE_NONE, nullptr);
  r.moveStateReportDone();
  r.setReportedState(TARN_OPSTATE_UNKNOWN, QN_MOVESTATE_NONE, TARN_OPSTATE_UNKNOWN);
  // PREPARING queues the second report. Going back to NONE while it is pending adds no third; the
  // state becomes WAS_PREPARING instead, so the engine still learns of the preparation it never
  // saw.
  r.setMoveState(QN_MOVESTATE_PREPARING, nullptr);
  r.setMoveState(QN_MOVESTATE_NONE, nullptr);
  EXPECT_EQ(r.getFullMoveState().moveState, QN_MOVESTATE_WAS_PREPARING);
  EXPECT_EQ(reports(REPORT_MOVESTATE), 2);  // one pending report is enough

  Resource s;
  s.inUse(true);
  s.setMoveState(QN_MOVESTATE_PREPARING, nullptr);
  // The same rule for a failure: FAILED set before the engine saw PREPARING is stored as
  // FAILED_IMMED.
  s.setMoveState(QN_MOVESTATE_FAILED, nullptr);
  EXPECT_EQ(s.getFullMoveState().moveState, QN_MOVESTATE_FAILED_IMMED);
  s.inUse(false);
  r.inUse(false);
}

TEST_F(ResourceStates, OffTheMasterTheReportedMoveStateFollows) {
  Resource r;
  // Nothing calls setReportedState before the comparison, so setMoveState itself must have brought
  // the reported move state along, with its added flag bit.
  r.setMoveState(QN_MOVESTATE_READY | kMsMovePrepare, nullptr);
  EXPECT_EQ(r.getReportedMoveState(), r.getFullMoveState());
  std::uint32_t before = r.getReportedMoveState().toInt();
  r.setReportedState(TARN_OPSTATE_ONLINE, QN_MOVESTATE_IGNORE_NOW, TARN_OPSTATE_UNKNOWN);
  // The packed integers are compared so that a change in any part of the reported move state
  // shows, not just in its moveState field.
  EXPECT_EQ(r.getReportedMoveState().toInt(), before);
}

TEST_F(ResourceStates, QuorumAndHealthReportedForAKnownResource) {
  Resource r;
  r.setHealthState(10, true);
  EXPECT_EQ(reports(REPORT_RSRC_HEALTH_STATE), 0);
  r.inUse(true);
  // The same value, 10, is given again once the resource is in use and now queues a report. Health
  // and quorum have separate report kinds, so a pending one does not hold back the other.
  r.setHealthState(10, true);
  r.setOpQuorumState(0, true);
  EXPECT_EQ(reports(REPORT_RSRC_HEALTH_STATE), 1);
  EXPECT_EQ(reports(REPORT_RSRC_OPQUORUM_STATE), 1);
  EXPECT_EQ(r.getHealthState(), 10u);
  EXPECT_EQ(r.getOpQuorumState(), 0u);
  r.inUse(false);
}

}  // namespace
