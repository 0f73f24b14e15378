#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/Worker.h"
#include "qn/clock.h"
#include "work_test_owner.h"

namespace {

using namespace std::chrono_literals;

// Polls (in real time, briefly) until `pred` holds; false after the limit.
// Used only to wait for the worker thread to catch up, never for a time-out.
bool eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gives run work items back by deleting them.
class DeletingPools : public UpdCtl {
 public:
  DeletingPools() { gpUpdCtl = this; }
  ~DeletingPools() override { gpUpdCtl = nullptr; }
  void deleteResWork(WorkBlock* w) override { delete w; }
  void deleteUpdWork(WorkBlock* w) override { delete w; }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = std::make_unique<Worker>();
    ASSERT_TRUE(eventually([&] { return worker->isRunning(); }));
  }
  void TearDown() override {
    worker.reset();
    for (TimeBlock* t : timers) delete t;
  }
  // Moves virtual time on once the worker waits, so that its wait sees it,
  // and returns once the worker has taken its turn with the new time: the
  // timer pass that time made due has run and the worker waits again.
  void advance(qn::Duration d) {
    ASSERT_TRUE(clock->waitForWaiters(1)) << "the worker never waited on the clock";
    clock->advance(d);
    ASSERT_TRUE(clock->waitIdle()) << "the worker did not come back to its wait";
  }
  TimeBlock* timer(RecordingOwner* owner, int reason, int seconds) {
    auto* t = new TimeBlock;
    t->init(seconds, owner);
    t->reason = reason;
    timers.push_back(t);
    return t;
  }
  static WorkBlock* work(RecordingOwner* owner, int reason) {
    auto* w = new WorkBlock;
    w->init(owner, reason);
    return w;
  }

  qn::ScopedVirtualClock clock;
  std::deque<RecordingOwner> owners;  // outlive the worker, which calls them
  DeletingPools pools;                // outlives the worker, which gives items back to it
  std::unique_ptr<Worker> worker;
  std::vector<TimeBlock*> timers;
};

TEST_F(WorkerTest, WorkQueuedByWorkRunsInTheSamePassAfterEarlierWork) {
  RecordingOwner& owner = owners.emplace_back();
  owner.onWork = [&](WorkBlock* w) {
    if (w->getReason() == 1) worker->scheduleWork(work(&owner, 4), false);
  };
  // Hold the worker in the first item so that all three are queued first.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RecordingOwner& gate = owners.emplace_back();
  gate.onWork = [&](WorkBlock*) { released.wait(); };
  worker->scheduleWork(work(&gate, 0), false);
  worker->scheduleWork(work(&owner, 1), false);
  worker->scheduleWork(work(&owner, 2), false);
  worker->scheduleWork(work(&owner, 3), false);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return owner.work().size() == 4; }));
  EXPECT_EQ(owner.work(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(eventually([&] { return owner.refs.load() == 0; }));
}

TEST_F(WorkerTest, TimerOfZeroSecondsFiresAtTheNextPassAndDueTimersFireInStartOrder) {
  RecordingOwner& owner = owners.emplace_back();
  worker->startTimer(timer(&owner, 3, 0), false);
  worker->startTimer(timer(&owner, 1, 0), false);
  worker->startTimer(timer(&owner, 2, 0), false);
  worker->startTimer(timer(&owner, 9, 60), false);
  EXPECT_EQ(owner.refs.load(), 4);
  // The worker has looked at the (unmoved) time since the starts: no pass.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_TRUE(owner.timers().empty());
  advance(3s);
  ASSERT_EQ(owner.timers().size(), 3u);
  EXPECT_EQ(owner.timers(), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(owner.refs.load(), 1);
  EXPECT_TRUE(worker->testTimer(timers[3], false));
}

TEST_F(WorkerTest, TimerStartedByAFiringTimerAndAlreadyDueFiresInTheSamePass) {
  RecordingOwner& owner = owners.emplace_back();
  owner.onTime = [&](TimeBlock* t) {
    if (t->getReason() == 1) worker->startTimer(timer(&owner, 2, 0), false);
  };
  worker->startTimer(timer(&owner, 1, 0), false);
  advance(3s);
  ASSERT_EQ(owner.timers().size(), 2u);
  EXPECT_EQ(owner.refs.load(), 0);
}

TEST_F(WorkerTest, LockedTimerWaitsForItsUnlock) {
  RecordingOwner& owner = owners.emplace_back();
  TimeBlock* held = timer(&owner, 1, 0);
  TimeBlock* probe = timer(&owner, 2, 0);
  worker->startTimer(held, false);
  worker->startTimer(probe, false);
  EXPECT_TRUE(worker->testTimer(held, true));
  EXPECT_TRUE(worker->testTimer(probe, false));
  EXPECT_FALSE(probe->locked);
  advance(3s);
  // The probe fired, so the pass has run and passed the held timer over.
  ASSERT_EQ(owner.timers().size(), 1u);
  EXPECT_EQ(owner.timers(), std::vector<int>{2});
  EXPECT_TRUE(worker->testTimer(held, false));
  worker->unLockTimer(held);
  advance(3s);
  ASSERT_EQ(owner.timers().size(), 2u);
  EXPECT_FALSE(worker->testTimer(held, false));
}

TEST_F(WorkerTest, CancelDropsTheReferenceOnlyOfAListedTimer) {
  RecordingOwner& owner = owners.emplace_back();
  TimeBlock* fired = timer(&owner, 1, 0);
  TimeBlock* pending = timer(&owner, 2, 100);
  worker->startTimer(fired, false);
  worker->startTimer(pending, false);
  advance(3s);
  ASSERT_EQ(owner.timers().size(), 1u);
  ASSERT_EQ(owner.refs.load(), 1);
  worker->cancelTimer(fired, false);  // already off the list
  EXPECT_EQ(owner.refs.load(), 1);
  worker->cancelTimer(pending, false);
  EXPECT_EQ(owner.refs.load(), 0);
  worker->cancelTimer(pending, false);
  EXPECT_EQ(owner.refs.load(), 0);
  EXPECT_FALSE(worker->testTimer(pending, true));
  EXPECT_FALSE(pending->locked);
}

TEST_F(WorkerTest, AdjustTimerMovesTheExpiryOfAListedTimer) {
  RecordingOwner& owner = owners.emplace_back();
  EXPECT_FALSE(worker->adjustTimer(nullptr, 5));
  TimeBlock* t = timer(&owner, 1, 100);
  EXPECT_FALSE(worker->adjustTimer(t, 5));
  worker->startTimer(t, false);
  EXPECT_TRUE(worker->adjustTimer(t, -3));
  advance(3s);
  ASSERT_EQ(owner.timers().size(), 1u);
}

TEST_F(WorkerTest, DueTimersFireWhileWorkKeepsArriving) {
  RecordingOwner& owner = owners.emplace_back();
  worker->startTimer(timer(&owner, 7, 0), false);
  // Work every second: the worker never waits up to its deadline.
  for (int second = 1; second <= 6 && owner.timers().empty(); ++second) {
    const std::size_t before = owner.work().size();
    clock->advance(1s);
    worker->scheduleWork(work(&owner, 1), false);
    ASSERT_TRUE(eventually([&] { return owner.work().size() == before + 1; }));
  }
  EXPECT_EQ(owner.timers(), std::vector<int>{7});
}

TEST_F(WorkerTest, ReferenceDropThatCancelsOnTheSameWorkerDoesNotDeadlock) {
  // The owner's destruction cancels another timer on the same worker, as a
  // resource's teardown cancels its own time-outs.
  RecordingOwner& other = owners.emplace_back();
  RecordingOwner& dying = owners.emplace_back();
  TimeBlock* last = timer(&dying, 1, 100);
  TimeBlock* sibling = timer(&other, 2, 100);
  worker->startTimer(last, false);
  worker->startTimer(sibling, false);
  dying.onLastRef = [&] { worker->cancelTimer(sibling, false); };
  auto done = std::async(std::launch::async, [&] { worker->cancelTimer(last, false); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dying.refs.load(), 0);
  EXPECT_EQ(other.refs.load(), 0);
}

TEST_F(WorkerTest, OwnerDestroyedByItsFiringTimerMayCancelOnTheSameWorker) {
  RecordingOwner& other = owners.emplace_back();
  RecordingOwner& dying = owners.emplace_back();
  TimeBlock* last = timer(&dying, 1, 0);
  TimeBlock* sibling = timer(&other, 2, 100);
  worker->startTimer(sibling, false);
  worker->startTimer(last, false);
  std::atomic<bool> destroyed{false};
  dying.onLastRef = [&] {
    worker->cancelTimer(sibling, false);
    destroyed = true;
  };
  advance(3s);
  ASSERT_TRUE(destroyed.load());
  EXPECT_EQ(other.refs.load(), 0);
  EXPECT_FALSE(worker->testTimer(sibling, false));
}

TEST_F(WorkerTest, HandlersMayUseTheirOwnWorker) {
  RecordingOwner& owner = owners.emplace_back();
  TimeBlock* t = timer(&owner, 5, 100);
  owner.onWork = [&](WorkBlock*) {
    worker->startTimer(t, false);
    EXPECT_TRUE(worker->testTimer(t, true));
    worker->unLockTimer(t);
    EXPECT_TRUE(worker->adjustTimer(t, 0));
    worker->cancelTimer(t, false);
  };
  worker->scheduleWork(work(&owner, 1), false);
  ASSERT_TRUE(eventually([&] { return owner.work().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return owner.refs.load() == 0; }));
}

TEST(WorkerStop, StopAndJoinEndsAWaitingWorker) {
  qn::ScopedVirtualClock clock;
  Worker w;
  ASSERT_TRUE(eventually([&] { return w.isRunning(); }));
  auto done = std::async(std::launch::async, [&] { w.stopAndJoin(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
