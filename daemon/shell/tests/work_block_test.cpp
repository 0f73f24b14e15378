/*
 * Follows work items and timers from init to the point where their owner is called. A work item
 * takes a reference with upRef, runs its owner in doWork, drops the reference and returns to the
 * pool for its kind through gpUpdCtl. Owners marked for deletion or gone from the object table
 * change that path, and a replaceable check decides whether an owner is still in the table.
 * Recording owners and pools note what reached them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "ixo_time.h"
#include "qn/clock.h"
#include "work_test_owner.h"
#include "qn_test/case_print.h"

namespace {

// Only the pointers are noted and nothing is freed, because the blocks in these tests live on the
// stack.
class RecordingPools : public UpdCtl {
 public:
  void deleteResWork(WorkBlock* w) override { res.push_back(w); }
  void deleteUpdWork(WorkBlock* w) override { upd.push_back(w); }
  std::vector<WorkBlock*> res, upd;
};

class RecordingUpdate : public UpdWorkOwner {
 public:
  void doUpd(int reason) override { steps.push_back(reason); }
  std::vector<int> steps;
};

class WorkBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { gpUpdCtl = &pools; }
  void TearDown() override {
    gpUpdCtl = nullptr;
    // The check is a global hook, so a test that replaced it must not pass its answer on to the
    // next.
    setLiveOwnerCheck(nullptr);
  }
  RecordingPools pools;
};

TEST_F(WorkBlockTest, InitPreparesEachKindOfOwner) {
  RecordingOwner owner;
  WorkBlock w;
  w.parm3.b = true;
  w.init(&owner, 4);
  EXPECT_EQ(w.getType(), RESWORK_TYPE);
  EXPECT_EQ(w.getReason(), 4);
  EXPECT_FALSE(w.parm3.b);
  EXPECT_TRUE(w.hasSameCallbackResource(&owner));
  RecordingUpdate upd;
  // The same block is prepared again for another kind of owner, so init has to replace the type
  // and the owner of the earlier use.
  w.init(&upd, 2);
  EXPECT_EQ(w.getType(), UPDWORK_TYPE);
  EXPECT_FALSE(w.hasSameCallbackResource(&owner));
  // Update work holds no reference and touches no automation object.
  w.upRef(false);
  EXPECT_EQ(owner.refs.load(), 0);
}

TEST_F(WorkBlockTest, LiveOwnerRunsThenItsReferenceGoesAndTheItemReturns) {
  RecordingOwner owner;
  WorkBlock w;
  w.init(&owner, 6);
  w.upRef(false);
  w.doWork();
  EXPECT_EQ(owner.work(), std::vector<int>{6});
  EXPECT_EQ(owner.refs.load(), 0);
  EXPECT_EQ(pools.res, std::vector<WorkBlock*>{&w});
}

TEST_F(WorkBlockTest, MarkedOwnerIsNotCalledButLosesTheReference) {
  RecordingOwner owner;
  WorkBlock w;
  w.init(&owner, 6);
  w.upRef(false);
  // Marked after the reference was taken, as when an owner is deleted while its work still waits.
  // Dropping that last reference is what lets the owner go, so it must happen although the work is
  // skipped.
  owner.marked = true;
  bool destroyed = false;
  owner.onLastRef = [&] { destroyed = true; };
  w.doWork();
  EXPECT_TRUE(owner.work().empty());
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(pools.res.size(), 1u);
}

TEST_F(WorkBlockTest, OwnerGoneFromTheObjectTableIsNotTouched) {
  RecordingOwner owner;
  WorkBlock w;
  w.init(&owner, 6);
  w.upRef(false);
  owner.marked = true;
  setLiveOwnerCheck([](const WorkOwner*) { return false; });
  w.doWork();
  // The count stays at 1 because even dropping the reference would touch an object that may no
  // longer exist; the item itself still goes back to its pool.
  EXPECT_EQ(owner.refs.load(), 1);
  EXPECT_EQ(pools.res.size(), 1u);
}

TEST_F(WorkBlockTest, UpdateWorkRunsItsStepAndReturnsToTheUpdatePool) {
  RecordingUpdate upd;
  WorkBlock w;
  w.init(&upd, 3);
  w.doWork();
  EXPECT_EQ(upd.steps, std::vector<int>{3});
  EXPECT_EQ(pools.upd.size(), 1u);
  WorkBlock unknown;
  unknown.doWork();
  // A block that was never given an owner goes to neither pool, so the total stays at the one
  // update item from before.
  EXPECT_EQ(pools.res.size() + pools.upd.size(), 1u);
}

struct WexaCase {
  bool marked;
  int reason;
  bool live;
  bool runs;
};

void PrintTo(const WexaCase& c, std::ostream* os) {
  qn_test::printFields(os, "marked", c.marked, "reason", c.reason, "live", c.live, "runs", c.runs);
}

class WexaWorkTest : public ::testing::TestWithParam<WexaCase> {
 protected:
  void TearDown() override { setLiveOwnerCheck(nullptr); }
};

TEST_P(WexaWorkTest, MarkedOwnersRunOnlyForDeletion) {
  const WexaCase c = GetParam();
  // Static, because a lambda without captures can still read it; a local variable would need a
  // capture.
  static bool live;
  live = c.live;
  setLiveOwnerCheck([](const WorkOwner*) { return live; });
  RecordingOwner owner;
  owner.marked = c.marked;
  WorkBlock w;
  w.init(&owner, c.reason);
  EXPECT_EQ(w.doWEXAWork(), c.runs);
  // The return value and the owner's record must agree: true means exactly one call, false means
  // none.
  EXPECT_EQ(owner.wexa().size(), c.runs ? 1u : 0u);
}

// A marked owner is skipped for reason 3 but runs for the two delete reasons, and those run only
// while it is still in the table.
INSTANTIATE_TEST_SUITE_P(Cases, WexaWorkTest,
                         ::testing::Values(WexaCase{false, 3, true, true}, WexaCase{true, 3, true, false},
                                           WexaCase{true, kWexaDeleteNode, true, true},
                                           WexaCase{true, kWexaDeleteTree, true, true},
                                           WexaCase{true, kWexaDeleteTree, false, false},
                                           WexaCase{true, kWexaDeleteNode, false, false}),
                         [](const ::testing::TestParamInfo<WexaCase>& info) {
                           const WexaCase& c = info.param;
                           // Names must differ within the suite, so all three inputs go in: the
                           // second case becomes "marked_reason3_inTable". The "live" prefix means
                           // not marked; the table state is the suffix.
                           return std::string(c.marked ? "marked" : "live") + "_reason" +
                                  std::to_string(c.reason) + (c.live ? "_inTable" : "_gone");
                         });

TEST(WorkBlockWexa, UpdateWorkIsNotRunOnTheEngineQueue) {
  class Upd : public UpdWorkOwner {
    void doUpd(int) override {}
  } upd;
  WorkBlock w;
  w.init(&upd, 8);
  // False means that the engine queue did not run the block: update work belongs to doWork.
  EXPECT_FALSE(w.doWEXAWork());
}

TEST(TimeBlock, ExpiryIsWholeSecondsFromNowAndNegativeCountsAsNow) {
  qn::ScopedVirtualClock clock;
  // The extra 300 ms give the current time a fraction of a second, so the test can tell that init
  // drops it: tv_nsec must be 0.
  clock->advance(std::chrono::milliseconds(300));
  struct timespec now;
  ixo_getCurrentTime(&now, 0, 0);
  RecordingOwner owner;
  TimeBlock t;
  t.locked = true;
  t.reason = 9;
  // -5 is treated as 0, so the expiry falls on the current second and not five seconds back. This
  // form of init clears locked but keeps the reason; the form without arguments resets the reason
  // to 0.
  t.init(-5, &owner);
  EXPECT_EQ(t.waitTime.tv_sec, now.tv_sec);
  EXPECT_EQ(t.waitTime.tv_nsec, 0);
  EXPECT_FALSE(t.locked);
  EXPECT_EQ(t.reason, 9);
  t.init(20, &owner);
  EXPECT_EQ(t.waitTime.tv_sec, now.tv_sec + 20);
  EXPECT_EQ(t.waitTime.tv_nsec, 0);
  t.init();
  EXPECT_EQ(t.reason, 0);
}

TEST(TimeBlock, FiringCallsTheOwnerThenDropsItsReference) {
  RecordingOwner owner;
  TimeBlock t;
  t.init(0, &owner);
  t.reason = 2;
  t.upRef(false);
  t.doTime();
  EXPECT_EQ(owner.timers(), std::vector<int>{2});
  EXPECT_EQ(owner.refs.load(), 0);
  // A timer without an owner must pass through upRef and doTime without following the null owner;
  // getting to the end is the check.
  TimeBlock ownerless;
  ownerless.upRef(false);
  ownerless.doTime();
}

}  // namespace
