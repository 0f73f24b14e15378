// RMSchedule and RMMonitor on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <qn/clock.h>

#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMSchedule.h"

namespace {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

// A latch the operations open; tests wait on it (real time, bounded) for
// something the virtual clock made happen.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::thread::id thread;
  bool block = false;
  bool entered = false;

  static void fn(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    std::unique_lock<std::mutex> lk(p->mu);
    ++p->runs;
    p->thread = std::this_thread::get_id();
    p->entered = true;
    p->cv.notify_all();
    p->cv.wait(lk, [p] { return !p->block; });
  }
  bool waitRuns(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 20s, [&] { return runs >= n; });
  }
  int getRuns() {
    std::lock_guard<std::mutex> lk(mu);
    return runs;
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    block = false;
    cv.notify_all();
  }
};

// Advances the virtual clock once the schedule's thread waits on it.
void advanceWhenWaiting(qn::ScopedVirtualClock& vc, qn::Duration d) {
  ASSERT_TRUE(vc->waitForWaiters(1)) << "the schedule's thread never waited on the clock";
  vc->advance(d);
}

TEST(RmfSchedule, RunsOnceAtItsTimeOnTheScheduleThread) {
  qn::ScopedVirtualClock vc;
  RMSchedule s;
  Probe p;
  timespec due;
  RMGetFutureTime(&due, 5, 0);
  RMOperationHandle h = s.addOperation("op", &Probe::fn, &p, due);
  ASSERT_NE(h, nullptr);
  advanceWhenWaiting(vc, 4s);
  advanceWhenWaiting(vc, 999ms);
  // The schedule's thread has seen that time and waits on: nothing ran.
  ASSERT_TRUE(vc->waitIdle());
  EXPECT_EQ(p.getRuns(), 0);
  advanceWhenWaiting(vc, 1ms);
  ASSERT_TRUE(p.waitRuns(1));
  EXPECT_NE(p.thread, std::this_thread::get_id());
  vc->advance(60s);  // nothing pending: the thread waits without a deadline
  EXPECT_EQ(p.getRuns(), 1);
  // After it ran (the wait covers the moment it is still returning).
  EXPECT_EQ(s.removeOperationWait(h), RM_SCHED_NOT_FOUND);
  EXPECT_EQ(s.removeOperation(h), RM_SCHED_NOT_FOUND);
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(RmfSchedule, RemovedBeforeItsTimeNeverRuns) {
  qn::ScopedVirtualClock vc;
  RMSchedule s;
  Probe p;
  timespec due;
  RMGetFutureTime(&due, 1, 0);
  RMOperationHandle h = s.addOperation("op", &Probe::fn, &p, due);
  EXPECT_EQ(s.removeOperation(h), RM_SCHED_REMOVED);
  EXPECT_EQ(s.removeOperation(h), RM_SCHED_NOT_FOUND);
  vc->advance(10s);
  // A later operation runs: the schedule is alive and skipped the removed one.
  Probe q;
  RMGetFutureTime(&due, 0, 0);
  s.addOperation("later", &Probe::fn, &q, due);
  ASSERT_TRUE(q.waitRuns(1));
  EXPECT_EQ(p.getRuns(), 0);
}

TEST(RmfSchedule, OrderByDueTimeThenByAddition) {
  qn::ScopedVirtualClock vc;
  RMSchedule s;
  std::mutex mu;
  std::vector<int> order;
  struct Arg {
    std::mutex* mu;
    std::vector<int>* order;
    int n;
  };
  static auto fn = [](void* a) {
    auto* x = static_cast<Arg*>(a);
    std::lock_guard<std::mutex> lk(*x->mu);
    x->order->push_back(x->n);
  };
  Arg a1{&mu, &order, 1}, a2{&mu, &order, 2}, a3{&mu, &order, 3};
  timespec t2, t1;
  RMGetFutureTime(&t2, 2, 0);
  RMGetFutureTime(&t1, 1, 0);
  s.addOperation("a", fn, &a1, t2);
  s.addOperation("b", fn, &a2, t1);
  s.addOperation("c", fn, &a3, t2);
  Probe last;
  timespec t3;
  RMGetFutureTime(&t3, 3, 0);
  s.addOperation("end", &Probe::fn, &last, t3);
  advanceWhenWaiting(vc, 3s);
  ASSERT_TRUE(last.waitRuns(1));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(RmfSchedule, RemoveWaitWaitsForARunningOperation) {
  RMSchedule s;  // real clock: the operation is due at once
  Probe p;
  p.block = true;
  timespec due;
  RMGetFutureTime(&due, 0, 0);
  RMOperationHandle h = s.addOperation("slow", &Probe::fn, &p, due);
  {
    std::unique_lock<std::mutex> lk(p.mu);
    ASSERT_TRUE(p.cv.wait_for(lk, 20s, [&] { return p.entered; }));
  }
  EXPECT_EQ(s.removeOperation(h), RM_SCHED_RUNNING);
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    EXPECT_EQ(s.removeOperationWait(h), RM_SCHED_NOT_FOUND);
    returned = true;
  });
  p.release();
  remover.join();
  EXPECT_TRUE(returned.load());
}

// With a limit the remover waits on the clock, which shows that it still
// waits while the operation runs: after 59 of its 60 s it has looked at
// the time and waits on; the operation's end lets it return at once.
TEST(RmfSchedule, LimitedRemoveWaitWaitsForARunningOperationWithinItsLimit) {
  qn::ScopedVirtualClock vc;
  RMSchedule s;
  Probe p;
  p.block = true;
  timespec due;
  RMGetFutureTime(&due, 0, 0);
  RMOperationHandle h = s.addOperation("slow", &Probe::fn, &p, due);
  {
    std::unique_lock<std::mutex> lk(p.mu);
    ASSERT_TRUE(p.cv.wait_for(lk, 20s, [&] { return p.entered; }));
  }
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    EXPECT_EQ(s.removeOperationWait(h, 60), RM_SCHED_NOT_FOUND);
    returned = true;
  });
  // The schedule's thread is in the operation: the one waiter is the remover.
  ASSERT_TRUE(vc->waitForWaiters(1));
  vc->advance(59s);
  ASSERT_TRUE(vc->waitIdle());
  EXPECT_FALSE(returned.load());
  p.release();
  remover.join();
  EXPECT_TRUE(returned.load());
}

TEST(RmfSchedule, OperationRemovingItselfDoesNotDeadlock) {
  RMSchedule s;
  struct Self {
    RMSchedule* s;
    std::atomic<RMOperationHandle> h{nullptr};
    std::atomic<int> result{-1};
    Probe done;
  } self;
  self.s = &s;
  static auto fn = [](void* a) {
    auto* x = static_cast<Self*>(a);
    while (x->h.load() == nullptr) std::this_thread::yield();
    x->result = x->s->removeOperationWait(x->h.load());
    Probe::fn(&x->done);
  };
  timespec due;
  RMGetFutureTime(&due, 0, 0);
  self.h = s.addOperation("self", fn, &self, due);
  ASSERT_TRUE(self.done.waitRuns(1));
  EXPECT_EQ(self.result.load(), RM_SCHED_RUNNING);
}

// On the system clock the thread sleeps until the earliest operation's time
// (or, with none, without end): an operation that becomes the earliest,
// added to an empty schedule or before a far one, has to wake it; one
// behind the earliest runs in its turn.
TEST(RmfSchedule, OnTheSystemClockANewEarliestOperationWakesTheThread) {
  RMSchedule s;
  timespec now, far;
  RMGetFutureTime(&now, 0, 0);
  RMGetFutureTime(&far, 3600, 0);
  Probe first;
  s.addOperation("empty before", &Probe::fn, &first, now);
  ASSERT_TRUE(first.waitRuns(1));
  Probe farAway;
  RMOperationHandle farOp = s.addOperation("far", &Probe::fn, &farAway, far);
  for (int i = 1; i <= 5; ++i) {
    Probe soon, behind;
    RMGetFutureTime(&now, 0, 0);
    s.addOperation("soon", &Probe::fn, &soon, now);
    ASSERT_TRUE(soon.waitRuns(1)) << "round " << i;
    s.addOperation("behind", &Probe::fn, &behind, now);
    ASSERT_TRUE(behind.waitRuns(1)) << "round " << i;
  }
  EXPECT_EQ(farAway.getRuns(), 0);
  EXPECT_EQ(s.removeOperation(farOp), RM_SCHED_REMOVED);
}

TEST(RmfSchedule, NullFunctionAndFutureTime) {
  RMSchedule s;
  timespec due{};
  EXPECT_EQ(s.addOperation("x", nullptr, nullptr, due), nullptr);
  EXPECT_EQ(s.removeOperation(nullptr), RM_SCHED_NOT_FOUND);
  qn::ScopedVirtualClock vc;
  timespec now = qn::clock().wallTimespec();
  timespec f;
  RMGetFutureTime(&f, 2, 1500000000u);
  long long ns = (f.tv_sec - now.tv_sec) * 1000000000ll + (f.tv_nsec - now.tv_nsec);
  EXPECT_EQ(ns, 3500000000ll);
  RMGetFutureTime(nullptr, 1, 0);
}

}  // namespace
