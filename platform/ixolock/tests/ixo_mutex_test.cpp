/*
 * Tests the lock library: Ixo_Mutex, Ixo_Synchronize, Ixo_Condition, Ixo_Lock and
 * ixo_getCurrentTime. Timed waits run on a virtual clock: a thread starts waiting, the test
 * confirms that it is registered as a waiter, then moves the time or signals, and joins the thread
 * before the final checks. This makes a deadline hours away cost no real time. Ownership is
 * checked through getThreadId, which is a zero pthread_t while nobody holds the lock. The
 * exclusion tests raise a plain counter from several threads, where lost updates would show.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <thread>
#include <vector>

#include "ixolock.h"
#include "qn/clock.h"

// These tests relock, unlock from other threads and leave locks early on
// purpose; ixo_annotations_test.cpp shows that correct use is accepted.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using namespace std::chrono_literals;

// Lets another thread run for a moment, to show that it is still blocked
// on a lock (no clock is involved, so there is no turn to wait for).
// Nothing here waits for a time-out this way: timed waits use the virtual
// clock and its idle hook.
void letOthersRun() { std::this_thread::sleep_for(20ms); }

// Returns once n threads wait on the virtual clock. Calling it before a signal or an advance makes
// sure that the wait is really under way. A failed ASSERT leaves only this helper, not the calling
// test.
void waitForWaiters(qn::ScopedVirtualClock& vc, int n) {
  ASSERT_TRUE(vc->waitForWaiters(n)) << n << " waiter(s) never came";
}

// ---------------------------------------------------------------- Ixo_Mutex

TEST(IxoMutex, ErrorCheckingRelockByHolderFailsAndKeepsItHeld) {
  Ixo_Mutex m(IXO_MUTEX_ERRORCHECK);
  ASSERT_EQ(m.lock(), 0);
  EXPECT_EQ(m.lock(), EDEADLK);
  EXPECT_TRUE(pthread_equal(m.getThreadId(), pthread_self()));
  // One unlock frees it: the refused relock did not count.
  EXPECT_EQ(m.unlock(), 0);
  EXPECT_EQ(m.getThreadId(), pthread_t{0});
  EXPECT_EQ(m.unlock(), EPERM);
}

// Runs the shared rules for both mutex types. Relocking by the holder is tested apart, for the
// error-checking type only.
class IxoMutexKinds : public ::testing::TestWithParam<Ixo_MutexType> {};

TEST_P(IxoMutexKinds, UnlockByNonHolderFailsAndHolderKeepsIt) {
  Ixo_Mutex m(GetParam());
  ASSERT_EQ(m.lock(), 0);
  int otherRc = 0;
  // The join comes before otherRc is read, so a plain int is enough.
  std::thread([&] { otherRc = m.unlock(); }).join();
  EXPECT_EQ(otherRc, EPERM);
  EXPECT_TRUE(pthread_equal(m.getThreadId(), pthread_self()));
  EXPECT_EQ(m.unlock(), 0);
}

TEST_P(IxoMutexKinds, UnlockOfFreeMutexFails) {
  Ixo_Mutex m(GetParam());
  EXPECT_EQ(m.unlock(), EPERM);
  EXPECT_EQ(m.lock(), 0);
  EXPECT_EQ(m.unlock(), 0);
}

TEST_P(IxoMutexKinds, ExcludesOtherThreads) {
  Ixo_Mutex m(GetParam());
  // Deliberately not atomic: only the mutex protects it, so a gap in the exclusion can lose
  // increments and leave the sum below 4 x 10000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Inside the lambda a failed ASSERT returns from this thread's function only; the other
        // threads go on and the final count then falls short.
        ASSERT_EQ(m.lock(), 0);
        ++counter;
        ASSERT_EQ(m.unlock(), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, IxoMutexKinds, ::testing::Values(IXO_MUTEX_DEFAULT, IXO_MUTEX_ERRORCHECK),
                         [](const auto& i) {
                           return std::string(i.param == IXO_MUTEX_DEFAULT ? "Default" : "ErrorCheck");
                         });

// ------------------------------------------------- Ixo_Synchronize, waiting

TEST(IxoSynchronize, TimedWaitReachesDeadlineOnVirtualClock) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  // -1 marks a wait that has not returned yet. It is atomic because the test reads it while the
  // waiter still runs.
  std::atomic<int> rc{-1};
  std::atomic<bool> heldOnReturn{false};
  std::thread waiter([&] {
    struct timespec deadline;
    ASSERT_EQ(ixo_getCurrentTime(&deadline, 5, 0), 0);
    s.lock();
    rc = s.timedWait(&deadline);
    heldOnReturn = pthread_equal(s.getThreadId(), pthread_self()) != 0;
    s.unlock();
  });
  waitForWaiters(vc, 1);
  // One millisecond short of the five-second deadline; the later step of 1 ms reaches it exactly.
  vc->advance(4999ms);
  ASSERT_TRUE(vc->waitIdle());  // the waiter saw that time and waits on
  EXPECT_EQ(rc.load(), -1);
  vc->advance(1ms);
  waiter.join();
  EXPECT_EQ(rc.load(), ETIMEDOUT);
  EXPECT_TRUE(heldOnReturn.load());
}

TEST(IxoSynchronize, SignalEndsTimedWaitBeforeDeadline) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  bool ready = false;  // guarded by s
  int rc = -1;
  std::thread waiter([&] {
    struct timespec deadline;
    ixo_getCurrentTime(&deadline, 60, 0);
    s.lock();
    // The flag, not the wake-up, decides when to stop, so a wake-up without it only leads to
    // another wait. The time-out ends the loop, so a lost signal cannot keep it going.
    while (!ready) {
      rc = s.timedWait(&deadline);
      if (rc == ETIMEDOUT) break;
    }
    s.unlock();
  });
  // Without this the test could set ready before the waiter looks at it; the waiter would then
  // skip the wait and leave rc at -1.
  waitForWaiters(vc, 1);
  s.lock();
  ready = true;
  s.signal();
  s.unlock();
  waiter.join();
  EXPECT_EQ(rc, 0);
}

TEST(IxoSynchronize, SignalWithoutLockIsNotLost) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    struct timespec deadline;
    ixo_getCurrentTime(&deadline, 60, 0);
    s.lock();
    // No flag and no loop here, so rc shows directly how this single wait ended.
    rc = s.timedWait(&deadline);
    s.unlock();
  });
  waitForWaiters(vc, 1);
  // Sent without holding the mutex. The waiter is already registered, so the signal must reach it.
  EXPECT_EQ(s.signal(), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
}

TEST(IxoSynchronize, WaitReleasesTheMutexWhileWaiting) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  std::thread waiter([&] {
    struct timespec deadline;
    ixo_getCurrentTime(&deadline, 10, 0);
    s.lock();
    s.timedWait(&deadline);
    s.unlock();
  });
  waitForWaiters(vc, 1);
  // The waiter gave the mutex up for the wait, so this does not block.
  ASSERT_EQ(s.lock(), 0);
  EXPECT_TRUE(pthread_equal(s.getThreadId(), pthread_self()));
  s.signal();
  s.unlock();
  waiter.join();
}

TEST(IxoSynchronize, DeadlineAlreadyPassedTimesOutAtOnce) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  struct timespec past;
  ixo_getCurrentTime(&past, -1, 0);
  s.lock();
  // No other thread exists to signal or to advance the clock, so a wait that really blocked would
  // hang here. The mutex must still be held afterwards.
  EXPECT_EQ(s.timedWait(&past), ETIMEDOUT);
  EXPECT_TRUE(pthread_equal(s.getThreadId(), pthread_self()));
  s.unlock();
}

TEST(IxoSynchronize, FarDeadlineStillWaitsForSignal) {
  qn::ScopedVirtualClock vc;
  Ixo_Synchronize s;
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    // The largest time a timespec can hold. Turned into nanoseconds it would not fit in 64 bits,
    // so this checks that such a deadline is not mistaken for one already past.
    struct timespec far = {std::numeric_limits<time_t>::max(), 999999999};
    s.lock();
    rc = s.timedWait(&far);
    s.unlock();
  });
  waitForWaiters(vc, 1);
  vc->advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(vc->waitIdle());  // the waiter saw that time and waits on
  EXPECT_EQ(rc.load(), -1);
  s.signal();
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
}

// One deadline to be refused. When null is set, a null pointer is passed and nsec plays no part.
struct BadDeadline {
  const char* name;
  bool null;
  long nsec;
};

void PrintTo(const BadDeadline& c, std::ostream* os) { *os << c.name; }

class IxoSynchronizeBadDeadline : public ::testing::TestWithParam<BadDeadline> {};

TEST_P(IxoSynchronizeBadDeadline, IsRefusedWithoutWaiting) {
  Ixo_Synchronize s;
  struct timespec t;
  ixo_getCurrentTime(&t, 10, 0);
  // Only the nanoseconds are replaced; the seconds stay ten ahead, so the refusal cannot come from
  // a deadline that has passed.
  t.tv_nsec = GetParam().nsec;
  s.lock();
  EXPECT_EQ(s.timedWait(GetParam().null ? nullptr : &t), EINVAL);
  EXPECT_TRUE(pthread_equal(s.getThreadId(), pthread_self()));
  s.unlock();
}

// Valid nanoseconds run from 0 to 999999999, so -1 and 1000000000 lie just outside at either end.
INSTANTIATE_TEST_SUITE_P(Cases, IxoSynchronizeBadDeadline,
                         ::testing::Values(BadDeadline{"Null", true, 0}, BadDeadline{"NegativeNs", false, -1},
                                           BadDeadline{"NsOfAWholeSecond", false, 1000000000L}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoSynchronize, WaitWithoutHoldingTheLockFails) {
  Ixo_Synchronize s;
  struct timespec t;
  ixo_getCurrentTime(&t, 10, 0);
  EXPECT_EQ(s.wait(), EPERM);
  EXPECT_EQ(s.timedWait(&t), EPERM);
  // The refused waits must not leave the caller recorded as holder.
  EXPECT_EQ(s.getThreadId(), pthread_t{0});
}

TEST(IxoSynchronize, UntimedWaitEndsOnSignal) {
  Ixo_Synchronize s;
  bool ready = false;  // guarded by s
  std::thread waiter([&] {
    s.lock();
    while (!ready) ASSERT_EQ(s.wait(), 0);
    s.unlock();
  });
  // Either thread may get the lock first. If this one does, the waiter finds ready set and never
  // waits, so the signal is not needed.
  s.lock();
  ready = true;
  s.signal();
  s.unlock();
  waiter.join();
}

// ------------------------------------------------------------ Ixo_Condition

TEST(IxoCondition, WaitWithErrorCheckingMutexRestoresOwnership) {
  qn::ScopedVirtualClock vc;
  Ixo_Mutex m(IXO_MUTEX_ERRORCHECK);
  Ixo_Condition c;
  std::atomic<int> relock{-1};
  std::thread waiter([&] {
    struct timespec deadline;
    ixo_getCurrentTime(&deadline, 3, 0);
    m.lock();
    EXPECT_EQ(c.timedWait(m, &deadline), ETIMEDOUT);
    relock = m.lock();  // still the holder after the wait
    m.unlock();
  });
  waitForWaiters(vc, 1);
  vc->advance(3s);
  waiter.join();
  // EDEADLK shows that the wait gave the mutex back with its owner recorded. The refused relock
  // adds no count, so the single unlock frees it.
  EXPECT_EQ(relock.load(), EDEADLK);
  EXPECT_EQ(m.getThreadId(), pthread_t{0});
}

// ----------------------------------------------------------------- Ixo_Lock

TEST(IxoLock, HolderReentersAcrossModesAndOthersWaitForLastRelease) {
  Ixo_Lock lock;
  ASSERT_EQ(lock.obtain(Ixo_Lock::kModeSequence), 0);
  ASSERT_EQ(lock.obtain(Ixo_Lock::kModeDirect), 0);
  ASSERT_EQ(lock.obtain(Ixo_Lock::kModeSequence), 0);
  // Both modes share one depth, so three obtains need three releases whatever the modes were.
  EXPECT_EQ(lock.getDepth(), 3u);

  std::atomic<bool> otherHasIt{false};
  std::thread other([&] {
    ASSERT_EQ(lock.obtain(Ixo_Lock::kModeDirect), 0);
    otherHasIt = true;
    // The new holder starts at its own depth of 1; nothing is carried over from the previous
    // holder.
    EXPECT_EQ(lock.getDepth(), 1u);
    ASSERT_EQ(lock.release(), 0);
  });
  ASSERT_EQ(lock.release(), 0);
  ASSERT_EQ(lock.release(), 0);
  // Two of three releases are done, so the lock is still held. On a slow machine the other thread
  // may not have tried yet; the check then proves less but does not fail wrongly.
  letOthersRun();
  EXPECT_FALSE(otherHasIt.load());
  EXPECT_TRUE(pthread_equal(lock.getThreadId(), pthread_self()));
  ASSERT_EQ(lock.release(), 0);
  other.join();
  EXPECT_TRUE(otherHasIt.load());
  EXPECT_EQ(lock.getDepth(), 0u);
  EXPECT_EQ(lock.getThreadId(), pthread_t{0});
}

TEST(IxoLock, ReleaseByNonHolderOrWhenFreeFails) {
  Ixo_Lock lock;
  EXPECT_EQ(lock.release(), EPERM);
  ASSERT_EQ(lock.obtain(1), 0);
  int otherRc = 0;
  std::thread([&] { otherRc = lock.release(); }).join();
  EXPECT_EQ(otherRc, EPERM);
  EXPECT_EQ(lock.getDepth(), 1u);
  EXPECT_EQ(lock.release(), 0);
}

// Modes 1 and 2 are accepted elsewhere in these tests; 0 and 3 are their neighbours, and -1 and
// INT_MAX are far outside.
class IxoLockBadMode : public ::testing::TestWithParam<int> {};

TEST_P(IxoLockBadMode, IsRefusedAndLeavesTheLockFree) {
  Ixo_Lock lock;
  EXPECT_EQ(lock.obtain(GetParam()), EINVAL);
  EXPECT_EQ(lock.getDepth(), 0u);
  // Refused also for a holder, without changing its count.
  ASSERT_EQ(lock.obtain(1), 0);
  EXPECT_EQ(lock.obtain(GetParam()), EINVAL);
  EXPECT_EQ(lock.getDepth(), 1u);
  EXPECT_EQ(lock.release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, IxoLockBadMode, ::testing::Values(0, 3, -1, INT_MAX));

TEST(IxoLock, EngineEntryPoints) {
  Ixo_Lock* lock = new_Ixo_Lock();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(IxoLockObtain(lock, 1), 0);
  EXPECT_EQ(IxoLockObtain(lock, 2), 0);
  EXPECT_EQ(IxoLockRelease(lock), 0);
  EXPECT_EQ(IxoLockRelease(lock), 0);
  // Two obtains were matched by two releases, so the third finds the lock free.
  EXPECT_EQ(IxoLockRelease(lock), EPERM);
  EXPECT_EQ(IxoLockObtain(nullptr, 1), EINVAL);
  EXPECT_EQ(IxoLockRelease(nullptr), EINVAL);
  delete_Ixo_Lock(lock);
  delete_Ixo_Lock(nullptr);
}

TEST(IxoLock, ExcludesOtherThreads) {
  Ixo_Lock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Even threads take mode 1 then 2, odd ones 2 then 1. If the modes were separate locks,
        // these opposite orders could deadlock; as one re-entrant lock they cannot.
        ASSERT_EQ(lock.obtain(1 + t % 2), 0);
        ASSERT_EQ(lock.obtain(2 - t % 2), 0);
        ++counter;
        ASSERT_EQ(lock.release(), 0);
        ASSERT_EQ(lock.release(), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 2000 rounds, with one increment in each round.
  EXPECT_EQ(counter, 8000);
}

// ------------------------------------------------------- ixo_getCurrentTime

long long toNs(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// An interval to add and the difference expected, in nanoseconds.
struct Interval {
  const char* name;
  long seconds;
  long nanoseconds;
  long long expectNs;
};

void PrintTo(const Interval& c, std::ostream* os) { *os << c.name; }

class IxoCurrentTime : public ::testing::TestWithParam<Interval> {};

TEST_P(IxoCurrentTime, AddsTheIntervalAndNormalises) {
  qn::ScopedVirtualClock vc;
  // The virtual clock stands still between this reading and the call below, so the difference can
  // be compared exactly.
  const struct timespec now = qn::clock().wallTimespec();
  struct timespec t;
  ASSERT_EQ(ixo_getCurrentTime(&t, GetParam().seconds, GetParam().nanoseconds), 0);
  EXPECT_GE(t.tv_nsec, 0);
  EXPECT_LT(t.tv_nsec, 1000000000L);
  EXPECT_EQ(toNs(t) - toNs(now), GetParam().expectNs);
}

// NegativeNanoseconds mixes signs: 2 s less 999999999 ns leaves 1000000001 ns. Negative takes both
// parts backwards, to -1.5 s.
INSTANTIATE_TEST_SUITE_P(Cases, IxoCurrentTime,
                         ::testing::Values(Interval{"Now", 0, 0, 0},
                                           Interval{"FiveSeconds", 5, 0, 5000000000LL},
                                           Interval{"NanosecondsCarry", 0, 1500000000L, 1500000000LL},
                                           Interval{"NegativeNanoseconds", 2, -999999999L, 1000000001LL},
                                           Interval{"Negative", -1, -500000000L, -1500000000LL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoCurrentTimeLimits, FollowsTheVirtualClockAndClampsAndRejectsNull) {
  qn::ScopedVirtualClock vc;
  struct timespec before, after;
  ixo_getCurrentTime(&before, 0, 0);
  vc->advance(42s);
  ixo_getCurrentTime(&after, 0, 0);
  EXPECT_EQ(toNs(after) - toNs(before), 42000000000LL);

  struct timespec t;
  ASSERT_EQ(ixo_getCurrentTime(&t, LONG_MAX, LONG_MAX), 0);
  EXPECT_EQ(t.tv_sec, std::numeric_limits<time_t>::max());
  // LONG_MIN plus a positive current second is still above the minimum. With a 64-bit long,
  // -LONG_MAX nanoseconds carry about -9.2 billion seconds more, which goes past it and must
  // clamp.
  ASSERT_EQ(ixo_getCurrentTime(&t, LONG_MIN, -LONG_MAX), 0);
  EXPECT_EQ(t.tv_sec, std::numeric_limits<time_t>::min());
  EXPECT_EQ(ixo_getCurrentTime(nullptr, 0, 0), EINVAL);
}

}  // namespace
