/*
 * Covers locks, conditions, polled flags, sleeps, timers and thread start. Tests of waiting
 * replace the C clock by an EdVirtualClock: in auto mode a blocked wait jumps to its deadline, so
 * elapsed() gives the exact time asked for, while in manual mode a second thread really waits and
 * the test spins on waiters() before it signals. Thread creation goes through a replaceable
 * function that lets a test inject failures. These replacements are process-wide, so the tests put
 * back what they changed.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ed_clock.h"
#include "ed_mem.h"
#include "ed_test_clock.h"
#include "ed_threads.h"
#include "ed_threads_internal.h"
#include "ed_timers.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

using namespace std::chrono_literals;
using edtest::EdVirtualClock;

namespace {

TEST(EdLockTest, IsRecursiveAndTryLockSeesOtherHolders) {
  EdLock* lock = createLock("receiver lock");
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ(0, takeLock(lock));
  EXPECT_EQ(0, takeLockEx(lock));
  int other = -2;
  // A second thread is needed: the holder itself would succeed, as the lock is recursive.
  std::thread t([&] { other = tryLock(lock); });
  t.join();
  EXPECT_EQ(EBUSY, other);
  EXPECT_EQ(0, releaseLock(lock));
  EXPECT_EQ(0, releaseLockEx(lock));
  std::thread t2([&] {
    other = tryLock(lock);
    // Released by the thread that took it, as a mutex belongs to its owner, and before
    // destroyLock, which needs it free.
    if (other == 0) releaseLock(lock);
  });
  t2.join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(0, destroyLock(lock));
}

TEST(EdLockTest, AbsentLockIsRefused) {
  EXPECT_EQ(-1, takeLock(nullptr));
  EXPECT_EQ(-1, releaseLock(nullptr));
  EXPECT_EQ(-1, tryLock(nullptr));
  EXPECT_EQ(-1, destroyLock(nullptr));
}

struct DeadlineCase {
  long now_us;
  long add_s;
  long add_us;
  long sec;
  long nsec;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
  qn_test::printFields(os, "now_us", c.now_us, "add_s", c.add_s, "add_us", c.add_us, "sec", c.sec, "nsec",
                       c.nsec);
}

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

long g_fixed_now_us;
// Stands still at 100 s plus the case's microseconds, so the deadline depends on the inputs alone.
void FixedNow(struct timespec* out) {
  out->tv_sec = 100;
  out->tv_nsec = g_fixed_now_us * 1000;
}
int NoWait(pthread_cond_t*, pthread_mutex_t*, const struct timespec*) { return ETIMEDOUT; }

TEST_P(DeadlineTest, CarriesMicrosecondsIntoSeconds) {
  g_fixed_now_us = GetParam().now_us;
  EdClockOps ops{FixedNow, NoWait};
  ed_clock_set_ops(&ops);
  struct timespec d;
  ed_clock_deadline(&d, GetParam().add_s, GetParam().add_us);
  ed_clock_set_ops(nullptr);
  EXPECT_EQ(GetParam().sec, d.tv_sec);
  EXPECT_EQ(GetParam().nsec, d.tv_nsec);
}

// The microseconds of both parts add up: 500000 + 500000 makes one more second, so 100 + 2 + 1 =
// 103, and 1 + 2999999 carries three seconds, which a single subtraction of 1000000 would miss.
INSTANTIATE_TEST_SUITE_P(Cases, DeadlineTest,
                         ::testing::Values(DeadlineCase{999999, 0, 1, 101, 0},
                                           DeadlineCase{500000, 2, 500000, 103, 0},
                                           DeadlineCase{1, 0, 2999999, 103, 0}, DeadlineCase{0, 5, 0, 105, 0},
                                           DeadlineCase{250, 0, 0, 100, 250000}),
                         [](const auto& i) {
                           return qn_test::caseName("now", i.param.now_us, "us_plus", i.param.add_s, "s",
                                                    i.param.add_us, "us");
                         });

TEST(EdConditionTest, TimesOutAtItsDeadline) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  EdCondition* cond = createCondition();
  ASSERT_NE(nullptr, cond);
  EXPECT_EQ(ETIMEDOUT, waitCondition(cond, 3, 250000));
  EXPECT_EQ(3250ms, clock.elapsed());
  EXPECT_EQ(0, destroyCondition(cond));
  EXPECT_EQ(0, destroyCondition(nullptr));
}

TEST(EdConditionTest, SignalWakesAWaiter) {
  EdVirtualClock clock(EdVirtualClock::kManual);
  EdCondition* cond = createCondition();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = waitCondition(cond, 1000, 0); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // A waiter is counted while it holds the condition's mutex, and signalCondition needs that
  // mutex, so the signal cannot come before the wait has begun and be lost.
  EXPECT_EQ(0, signalCondition(cond));
  waiter.join();
  EXPECT_EQ(0, result.load());
  // No virtual time passed, so the signal ended the wait and not its 1000 s deadline.
  EXPECT_EQ(0ns, clock.elapsed());
  destroyCondition(cond);
}

TEST(EdConditionTest, SignalBeforeTheWaitIsNotRemembered) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  EdCondition* cond = createCondition();
  signalCondition(cond);
  EXPECT_EQ(ETIMEDOUT, waitCondition(cond, 1, 0));
  destroyCondition(cond);
}

TEST(EdConditionExTest, ClearFlagIsCheckedOnceForZeroSeconds) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  ConditionEx* c = createConditionEx();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(ED_CONDITION_EX_MAGIC, c->magic);
  EXPECT_EQ(-1, waitConditionEx(c, 0));
  EXPECT_EQ(100ms, clock.elapsed());
  EXPECT_EQ(1, destroyConditionEx(c));
}

TEST(EdConditionExTest, PollsTenTimesASecondPlusOne) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  ConditionEx* c = createConditionEx();
  // The expected times fit seconds * 10 + 1 pauses of 100 ms: 21 for 2 seconds, one for 0, and
  // none for -1, which returns without moving the clock.
  EXPECT_EQ(-1, waitConditionEx(c, 2));
  EXPECT_EQ(2100ms, clock.elapsed());
  EXPECT_EQ(-1, waitConditionEx(c, -1));
  EXPECT_EQ(2100ms, clock.elapsed());
  destroyConditionEx(c);
}

TEST(EdConditionExTest, EarlierSignalIsFoundAndConsumed) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  ConditionEx* c = createConditionEx();
  EXPECT_EQ(1, signalConditionEx(c));
  EXPECT_EQ(0, waitConditionEx(c, 5));
  EXPECT_EQ(0ns, clock.elapsed());
  // The first wait cleared the flag, so this one finds nothing.
  EXPECT_EQ(-1, waitConditionEx(c, 0));
  destroyConditionEx(c);
}

TEST(EdConditionExTest, SignalFromAnotherThreadIsSeen) {
  EdVirtualClock clock(EdVirtualClock::kManual);
  ConditionEx* c = createConditionEx();
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = waitConditionEx(c, 10); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // The flag is set before the clock moves: the waiter looks again only when its 100 ms pause is
  // over, and if it then found the flag clear it would sleep on a clock nobody advances and join
  // would hang.
  signalConditionEx(c);
  clock.advance(100ms);
  waiter.join();
  EXPECT_EQ(0, result.load());
  destroyConditionEx(c);
}

TEST(EdConditionExTest, BadRecordsAreRefused) {
  EXPECT_EQ(0, signalConditionEx(nullptr));
  EXPECT_EQ(-1, waitConditionEx(nullptr, 1));
  EXPECT_EQ(0, destroyConditionEx(nullptr));
  ConditionEx* c = createConditionEx();
  c->magic = 0x12345678u;
  EXPECT_EQ(0, signalConditionEx(c));
  EXPECT_EQ(0, destroyConditionEx(c));  // not freed
  // The valid mark is put back so that the record, which the refused call left whole, can be
  // destroyed.
  c->magic = ED_CONDITION_EX_MAGIC;
  EXPECT_EQ(1, destroyConditionEx(c));
}

TEST(EdSleepTest, SleepsOnlyOnceThreadsAreEnabled) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  OQA_threads_enabled = 0;
  EXPECT_EQ(0, ed_sleep(0, 2));
  EXPECT_EQ(0, ed_sleep22(1, 0));
  EXPECT_EQ(0ns, clock.elapsed());
  OQA_threads_enabled = 1;
  EXPECT_EQ(0, ed_sleep(0, 2));
  EXPECT_EQ(2ms, clock.elapsed());
  EXPECT_EQ(0, ed_sleep22(1, 500));
  EXPECT_EQ(1002500us, clock.elapsed());
  // Milliseconds may exceed a second: 1 s + 1500 ms = 2500000 us, added to the 1002500 us so far.
  EXPECT_EQ(0, ed_sleep(1, 1500));
  EXPECT_EQ(3502500us, clock.elapsed());
  OQA_threads_enabled = 0;
}

TEST(EdSleepTest, DoSleepMsTakesMicroseconds) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  EXPECT_EQ(0, doSleepMs(1500000));
  EXPECT_EQ(1500ms, clock.elapsed());
  EXPECT_EQ(0, doSleep(2));
  EXPECT_EQ(3500ms, clock.elapsed());
}

TEST(EdTimerTest, CreateSetWaitDestroy) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  ed_timer* t = ed_timer_create();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5, t->seconds);
  EXPECT_EQ(0, t->microseconds);
  EXPECT_EQ(nullptr, t->condition);
  EXPECT_EQ(1, ed_timer_set(t, 1, 250000));
  EXPECT_EQ(0, ed_timer_wait(t));
  EXPECT_EQ(1250ms, clock.elapsed());
  ed_timer_destroy(t);
  EXPECT_EQ(nullptr, t->condition);
  doFree(t);
}

std::atomic<int> g_ran{0};
void* Work(void* arg) {
  g_ran += *static_cast<int*>(arg);
  return nullptr;
}

TEST(EdThreadTest, RunsDetachedThreads) {
  int add = 3;
  g_ran = 0;
  ASSERT_EQ(0, runThread(Work, &add));
  // A detached thread cannot be joined, so its effect is polled in real time, for about 10 s at
  // the most.
  for (int i = 0; i < 10000 && g_ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(3, g_ran.load());
  EXPECT_EQ(0, runAsThread(nullptr));
  EXPECT_TRUE(pthread_equal(pthread_self(), getThreadID()));
}

int g_failures_left;
int g_create_calls;
// Fails the first g_failures_left calls with EAGAIN, the one error runThread retries, then starts
// a real thread; failed calls are counted too, hence 4 + 1 = 5.
int FlakyCreate(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  ++g_create_calls;
  if (g_failures_left > 0) {
    --g_failures_left;
    return EAGAIN;
  }
  return pthread_create(t, a, fn, arg);
}
// EPERM is no temporary shortage, so runThread must give up with -1 instead of pausing and trying
// again.
int RefusingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EPERM; }

TEST(EdThreadTest, TemporaryShortageIsWaitedOutWithGrowingPauses) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  g_failures_left = 4;
  g_create_calls = 0;
  g_ran = 0;
  int add = 1;
  ed_threads_set_create_fn(FlakyCreate);
  EXPECT_EQ(0, runThread(Work, &add));
  ed_threads_set_create_fn(nullptr);
  EXPECT_EQ(5, g_create_calls);
  EXPECT_EQ(15ms, clock.elapsed());  // 1 + 2 + 4 + 8 ms
  for (int i = 0; i < 10000 && g_ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(1, g_ran.load());
}

TEST(EdThreadTest, OtherCreationFailuresReturnMinusOne) {
  int add = 1;
  ed_threads_set_create_fn(RefusingCreate);
  EXPECT_EQ(-1, runThread(Work, &add));
  ed_threads_set_create_fn(nullptr);
}

}  // namespace
