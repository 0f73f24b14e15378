/*
 * Checks how AllocationList grows, reuses, refuses and destroys pooled objects, with a counting
 * type as well as real work items and timers. Objects are reset by init() when handed out, so the
 * tests dirty a field before Free and look at it after the next Allocate. The construction
 * counters are static and carry over from test to test.
 */
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <thread>
#include <vector>

#include "morvane/shell/AllocationList.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/WorkBlock.h"

namespace {

struct Counted {
  Counted() { ++made; }
  ~Counted() { ++destroyed; }
  void init() {
    ++inits;
    value = 0;
  }
  // Non-zero, so that a zero seen after Allocate can only come from init().
  int value = 7;
  int inits = 0;
  static inline int made = 0;
  static inline int destroyed = 0;
};

TEST(AllocationList, DefaultPoolGrowsByThreeAndHandsOutTheFirstNewObject) {
  AllocationList<Counted> pool;
  EXPECT_EQ(pool.size(), 2u);
  Counted* a = pool.Allocate();
  Counted* b = pool.Allocate();
  Counted* c = pool.Allocate();
  // Two objects at the start, and the third Allocate adds three: 2 + 3 = 5.
  EXPECT_EQ(pool.size(), 5u);
  EXPECT_EQ(c->inits, 1);
  // The two other new objects are free: two more take no growth.
  Counted* d = pool.Allocate();
  Counted* e = pool.Allocate();
  EXPECT_EQ(pool.size(), 5u);
  std::set<Counted*> all{a, b, c, d, e};
  EXPECT_EQ(all.size(), 5u);
  pool.Allocate();
  EXPECT_EQ(pool.size(), 8u);
}

TEST(AllocationList, ReusesTheLowestFreeObjectResetByInit) {
  AllocationList<WorkBlock> works(3);
  WorkBlock* w0 = works.Allocate();
  WorkBlock* w1 = works.Allocate();
  WorkBlock* w2 = works.Allocate();
  w1->time.tv_sec = 1234;
  w2->time.tv_sec = 99;
  // w2 is freed first yet w1 comes back first, so the pool does not hand out in order of freeing.
  works.Free(w2);
  works.Free(w1);
  WorkBlock* again = works.Allocate();
  EXPECT_EQ(again, w1);
  EXPECT_EQ(again->time.tv_sec, 0);
  EXPECT_EQ(works.Allocate(), w2);
  (void)w0;

  AllocationList<TimeBlock> timers(1);
  TimeBlock* t = timers.Allocate();
  t->reason = 5;
  timers.Free(t);
  TimeBlock* t2 = timers.Allocate();
  EXPECT_EQ(t2, t);
  EXPECT_EQ(t2->reason, 0);
}

TEST(AllocationList, DoubleFreeIsRefusedAndThePoolStaysUsable) {
  AllocationList<Counted> pool(2);
  Counted* a = pool.Allocate();
  pool.Free(a);
  EXPECT_THROW(pool.Free(a), std::bad_alloc);
  // The lock was let go: the pool still works from another thread too.
  Counted* again = nullptr;
  // Another thread is used because a lock still held by this one would block it, even if the lock
  // were recursive.
  std::thread([&] { again = pool.Allocate(); }).join();
  EXPECT_EQ(again, a);
  Counted outsider;
  // An object the pool never made is ignored, neither refused nor adopted.
  EXPECT_NO_THROW(pool.Free(&outsider));
  EXPECT_EQ(pool.size(), 2u);
}

TEST(AllocationList, DestructionDestroysEveryObjectInUseOrNot) {
  // Clears what earlier tests counted.
  Counted::made = Counted::destroyed = 0;
  {
    AllocationList<Counted> pool(2);
    pool.Allocate();
    pool.Allocate();
    pool.Allocate();
  }
  // The third Allocate outgrows the initial two, so 2 + 3 are made.
  EXPECT_EQ(Counted::made, 5);
  EXPECT_EQ(Counted::destroyed, 5);
}

TEST(AllocationList, ConcurrentAllocateAndFreeNeverHandOutOneObjectTwice) {
  AllocationList<Counted> pool(4);
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        Counted* c = pool.Allocate();
        // A 1 here means another thread is still between its two writes to the same object.
        if (c->value != 0) clashes.fetch_add(1);
        c->value = 1;
        c->value = 0;
        pool.Free(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
