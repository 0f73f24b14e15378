/*
 * Tests how a worker pool orders, overlaps, prioritises and drops work blocks, using a callback
 * that records each run in the block's owner. Where timing matters, a test parks a gated block on
 * a worker thread, queues more behind it, then opens the gate and checks the recorded order and
 * reference counts. Owners are declared before the worker, so they outlive it.
 */
#include "moxa_base/SimpleWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Owner {
  std::atomic<int> refs{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::mutex mu;
  std::vector<int> order;
};

void upRef(void* o, SimpleWorkBlock*) { static_cast<Owner*>(o)->refs++; }
void decRef(void* o, SimpleWorkBlock*) { static_cast<Owner*>(o)->refs--; }

// Holds every block until opened; counts the blocks waiting in it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts arrivals, not blocks still inside, since waiting never goes down. Returns false after
  // 10 seconds, so a stuck worker fails the test instead of hanging it.
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};
// Set before gated work is scheduled and cleared only once the worker is idle or stopped, because
// doWork reads it without a lock.
Gate* gGate = nullptr;

void doWork(void* o, SimpleWorkBlock* b) {
  auto* owner = static_cast<Owner*>(o);
  int now = ++owner->inFlight;
  int seen = owner->maxInFlight.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, so the loop ends once the
  // stored value is at least now.
  while (now > seen && !owner->maxInFlight.compare_exchange_weak(seen, now)) {
  }
  if (gGate != nullptr && b->parm2.word[0] == 1) {
    std::unique_lock lk(gGate->mu);
    ++gGate->waiting;
    // The test thread and parked blocks share this condition variable, so notify_one could wake
    // the wrong one.
    gGate->cv.notify_all();
    gGate->cv.wait(lk, [] { return gGate->open; });
  }
  {
    std::lock_guard lk(owner->mu);
    owner->order.push_back(b->reason);
  }
  --owner->inFlight;
  delete b;
}

// doWork deletes the block, so each schedule needs a new one.
SimpleWorkBlock* block(Owner* o, int reason, bool gated = false) {
  auto* b = new SimpleWorkBlock(o, reason, decRef, upRef, doWork);
  b->parm2.word[0] = gated ? 1 : 0;
  return b;
}

TEST(SimpleWorkerTest, BlocksOfOneOwnerNeverOverlapAndKeepTheirOrder) {
  Owner a;
  SimpleWorker w(2);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.scheduleWork(block(&a, i), false));
  w.waitIdle();
  EXPECT_EQ(a.maxInFlight.load(), 1);
  ASSERT_EQ(a.order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(a.refs.load(), 0);  // every reference taken was given back
}

TEST(SimpleWorkerTest, BusyOwnerDoesNotHoldBackAnother) {
  Gate gate;
  gGate = &gate;
  Owner a, b;
  SimpleWorker w(2);
  w.scheduleWork(block(&a, 1, true), false);  // holds one thread
  w.scheduleWork(block(&a, 2), false);        // waits for a's first
  w.scheduleWork(block(&b, 3, true), false);  // runs on the other thread
  EXPECT_TRUE(gate.waitFor(2));               // both gated blocks run at once
  EXPECT_EQ(a.refs.load(), 2);                // a's two blocks hold their references
  gate.release();
  w.waitIdle();
  gGate = nullptr;
  EXPECT_EQ(a.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.order, (std::vector<int>{3}));
  EXPECT_EQ(a.refs.load() + b.refs.load(), 0);
}

TEST(SimpleWorkerTest, StopDropsQueuedBlocksAndReleasesTheirReferences) {
  Gate gate;
  gGate = &gate;
  Owner a;
  auto w = std::make_unique<SimpleWorker>(1);
  w->scheduleWork(block(&a, 1, true), false);
  for (int i = 2; i < 6; ++i) w->scheduleWork(block(&a, i), false);
  // Block 1 must be running before the stop, or it could be dropped with the queued ones.
  ASSERT_TRUE(gate.waitFor(1));
  EXPECT_EQ(a.refs.load(), 5);
  std::thread stopper([&] { w->stop(); });
  // Opening the gate before the stop has begun could let the single thread go on to block 2.
  for (int i = 0; i < 1000000 && !w->isStopping(); ++i) std::this_thread::yield();
  ASSERT_TRUE(w->isStopping());
  gate.release();
  stopper.join();
  gGate = nullptr;
  EXPECT_EQ(a.order, (std::vector<int>{1}));
  EXPECT_EQ(a.refs.load(), 0);
  EXPECT_FALSE(w->scheduleWork(block(&a, 9), false));
  EXPECT_EQ(a.refs.load(), 0);
}

TEST(SimpleWorkerTest, UrgentGoesInFrontOfItsOwnersQueue) {
  Gate gate;
  gGate = &gate;
  Owner a;
  SimpleWorker w(1);
  w.scheduleWork(block(&a, 1, true), false);
  // With block 1 already running, urgent block 3 can overtake only block 2, giving 1, 3, 2.
  ASSERT_TRUE(gate.waitFor(1));
  w.scheduleWork(block(&a, 2), false);
  w.scheduleWork(block(&a, 3), true);
  gate.release();
  w.waitIdle();
  gGate = nullptr;
  EXPECT_EQ(a.order, (std::vector<int>{1, 3, 2}));
}

}  // namespace
