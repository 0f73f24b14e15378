#include "qn/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, WaitReachesDeadlineOnlyWhenAdvanced) {
  qn::ScopedVirtualClock vc;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool timedOut = false;
  std::thread waiter([&] {
    std::unique_lock lk(m);
    auto deadline = qn::clock().now() + 60s;
    while (!done) {
      if (qn::clock().waitUntil(cv, lk, deadline) == std::cv_status::timeout) {
        timedOut = true;
        break;
      }
    }
  });
  ASSERT_TRUE(vc->waitForWaiters(1));
  vc->advance(59s);
  ASSERT_TRUE(vc->waitIdle());
  {
    std::lock_guard lk(m);
    EXPECT_FALSE(timedOut);
  }
  vc->advance(1s);
  waiter.join();
  EXPECT_TRUE(timedOut);
}

TEST(VirtualClock, NotificationEndsWaitBeforeDeadline) {
  qn::ScopedVirtualClock vc;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::cv_status last = std::cv_status::timeout;
  std::thread waiter([&] {
    std::unique_lock lk(m);
    auto deadline = qn::clock().now() + 10s;
    while (!done) last = qn::clock().waitUntil(cv, lk, deadline);
  });
  while (vc->waiters() == 0) std::this_thread::yield();
  {
    std::lock_guard lk(m);
    done = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(last, std::cv_status::no_timeout);
}

TEST(Clock, WallTimespecConvertsToMonotonicDeadline) {
  qn::ScopedVirtualClock vc;
  struct timespec ts = qn::clock().wallTimespec();
  ts.tv_sec += 5;
  auto mono = qn::clock().toMono(ts);
  auto delta = mono - qn::clock().now();
  EXPECT_GE(delta, 4999ms);
  EXPECT_LE(delta, 5001ms);
}

// A wall deadline names one instant of the virtual time line however the
// time moves while it is converted: a conversion that read the two time
// lines apart could straddle a step and land a whole step late (a periodic
// job re-armed as the test moved time on then missed its turn).
TEST(Clock, AWallDeadlineConvertsToOneInstantWhileTimeMoves) {
  qn::ScopedVirtualClock vc;
  struct timespec deadline = qn::clock().wallTimespec();
  deadline.tv_sec += 100000;
  const qn::MonoTime expected = qn::clock().now() + 100000s;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    for (int i = 0; i < 20000; ++i) vc->advance(1s);
    done = true;
  });
  int wrong = 0;
  while (!done.load())
    if (qn::clock().toMono(deadline) != expected) ++wrong;
  mover.join();
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(expected, qn::clock().toMono(deadline));
}

TEST(Clock, SleepForAdvancesWithVirtualTime) {
  qn::ScopedVirtualClock vc;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    qn::clock().sleepFor(30s);
    woke = true;
  });
  while (vc->waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(woke.load());
  vc->advance(30s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

// A loop as the code under test has them: it waits for its next deadline,
// runs what is due, waits again. `holdAfterFiring` makes it block off the
// clock after a firing, as a thread that waits for something else does.
struct TimerLoop {
  std::mutex m;
  std::condition_variable cv;
  bool quit = false;
  bool holdAfterFiring = false;
  int fired = 0;
  qn::MonoTime due;
  std::thread thread;

  explicit TimerLoop(qn::Duration in, bool hold = false)
      : holdAfterFiring(hold), due(qn::clock().now() + in), thread([this] { run(); }) {}
  ~TimerLoop() {
    {
      std::lock_guard lk(m);
      quit = true;
    }
    cv.notify_all();
    thread.join();
  }
  void run() {
    std::unique_lock lk(m);
    while (!quit) {
      if (qn::clock().waitUntil(cv, lk, due) == std::cv_status::timeout) {
        ++fired;
        due += std::chrono::hours(1);
        while (holdAfterFiring && !quit) cv.wait(lk);
      }
    }
  }
  void release() {
    {
      std::lock_guard lk(m);
      holdAfterFiring = false;
    }
    cv.notify_all();
  }
  int firings() {
    std::lock_guard lk(m);
    return fired;
  }
};

TEST(VirtualClockIdle, NothingDueMeansNothingRanOnceIdle) {
  qn::ScopedVirtualClock vc;
  TimerLoop loop(5s);
  ASSERT_TRUE(vc->waitForWaiters(1));
  vc->advance(4999ms);
  ASSERT_TRUE(vc->waitIdle());
  EXPECT_EQ(loop.firings(), 0);
  // Once idle after the deadline, the work it made due has run: no polling.
  vc->advance(1ms);
  ASSERT_TRUE(vc->waitIdle());
  EXPECT_EQ(loop.firings(), 1);
}

TEST(VirtualClockIdle, AThreadTheTimeSentOffTheClockKeepsItBusy) {
  qn::ScopedVirtualClock vc;
  TimerLoop loop(1s, true);
  ASSERT_TRUE(vc->waitForWaiters(1));
  vc->advance(1s);
  EXPECT_FALSE(vc->waitIdle(50ms));
  loop.release();
  EXPECT_TRUE(vc->waitIdle());
  EXPECT_EQ(loop.firings(), 1);
}

// A test's own thread waited on the clock (for an answer) while another
// thread moved the time, so it owed a turn; it left that wait early. Its
// own advance and waitIdle afterwards must not wait for itself.
TEST(VirtualClockIdle, TheCallerOwesNoTurnAnotherThreadsAdvanceGaveIt) {
  qn::ScopedVirtualClock vc;
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::thread other([&] {
    ASSERT_TRUE(vc->waitForWaiters(1));  // this test's thread, below
    vc->advance(1ms);
    {
      std::lock_guard lk(m);
      answered = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lk(m);
    while (!answered) qn::clock().waitUntil(cv, lk, qn::clock().now() + 1h);
  }
  other.join();
  vc->advance(1s);
  EXPECT_TRUE(vc->waitIdle(2s));
}

TEST(VirtualClockIdle, ASleeperTakesTurnsAndItsEndReleasesIt) {
  qn::ScopedVirtualClock vc;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    qn::clock().sleepFor(10s);
    woke = true;
  });
  ASSERT_TRUE(vc->waitForWaiters(1));
  vc->advance(5s);
  ASSERT_TRUE(vc->waitIdle());
  EXPECT_FALSE(woke.load());
  vc->advance(5s);
  // The sleeper ends without another turn; its end counts.
  EXPECT_TRUE(vc->waitIdle());
  EXPECT_TRUE(woke.load());
  sleeper.join();
}

TEST(VirtualClockIdle, NoWaiterIsIdleAtOnceAndWaitForWaitersIsBounded) {
  qn::ScopedVirtualClock vc;
  vc->advance(1s);
  EXPECT_TRUE(vc->waitIdle(0ms));
  EXPECT_FALSE(vc->waitForWaiters(1, 10ms));
}

}  // namespace

#include "qn/mutex.h"

namespace {

TEST(MutexLock, PredicateWaitTimesOutOnVirtualClock) {
  qn::ScopedVirtualClock vc;
  qn::Mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool result = true;
  std::thread waiter([&] {
    qn::MutexLock lk(m);
    result = lk.waitUntil(cv, qn::clock().now() + std::chrono::seconds(2), [&] { return ready; });
  });
  while (vc->waiters() == 0) std::this_thread::yield();
  vc->advance(std::chrono::seconds(2));
  waiter.join();
  EXPECT_FALSE(result);
}

}  // namespace

namespace {

// Wall-clock deadlines as pthread timed waits take them, including the
// "wait for ever" idiom of the largest time_t and dates past the range of a
// nanosecond count.
struct WallDeadline {
  const char* name;
  time_t sec;
  long nsec;
  bool future;  // lies far ahead of now (else far behind)
};

void PrintTo(const WallDeadline& c, std::ostream* os) { *os << c.name; }

class ClockToMono : public ::testing::TestWithParam<WallDeadline> {};

TEST_P(ClockToMono, FarDeadlineKeepsItsSide) {
  qn::ScopedVirtualClock vc;
  const struct timespec ts = {GetParam().sec, GetParam().nsec};
  const auto delta = qn::clock().toMono(ts) - qn::clock().now();
  if (GetParam().future) {
    EXPECT_GT(delta, std::chrono::hours(24 * 365 * 20));
  } else {
    EXPECT_LT(delta, -std::chrono::hours(24 * 365 * 20));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockToMono,
    ::testing::Values(WallDeadline{"LargestTimeT", std::numeric_limits<time_t>::max(), 999999999, true},
                      WallDeadline{"Year3000", 32503680000, 0, true},
                      WallDeadline{"SmallestTimeT", std::numeric_limits<time_t>::min(), 0, false},
                      WallDeadline{"Year1900", -2208988800, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A process that ends while other threads still read the time: the
// threads of a daemon keep waiting through the clock while exit() runs the
// static destructors. Each child is a few chances for a reader to come after
// the clock's end; several children make a fault show at once.
TEST(ClockDeathTest, TheSystemClockOutlivesTheExitOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EXIT(
        {
          std::atomic<int> reading{0};
          for (int t = 0; t < 4; ++t) {
            std::thread([&reading] {
              reading.fetch_add(1);
              for (;;) (void)qn::clock().now();
            }).detach();
          }
          while (reading.load() < 4) std::this_thread::yield();
          std::exit(3);
        },
        ::testing::ExitedWithCode(3), ::testing::Not(::testing::HasSubstr("virtual")));
  }
}

}  // namespace

namespace {

// Installing and removing a clock while other threads wait through it: the
// removal wakes them, returns once none is inside, and each waits again on
// the clock current after it.

using Scoped = std::unique_ptr<qn::ScopedVirtualClock>;

// Runs `end` (a clock's removal or end) on another thread; false when that
// took longer than the bound (the removal waits for a thread it should not
// wait for). It has run either way on return, once `unstick` has run.
bool endsWithin(const std::function<void()>& end, const std::function<void()>& unstick) {
  std::promise<void> ended;
  std::future<void> f = ended.get_future();
  std::thread t([&] {
    end();
    ended.set_value();
  });
  const bool inTime = f.wait_for(10s) == std::future_status::ready;
  if (!inTime) unstick();
  t.join();
  return inTime;
}
bool endsWithin(Scoped& scope, const std::function<void()>& unstick) {
  return endsWithin([&] { scope.reset(); }, unstick);
}

// One thread that waits through qn::clock() as the code under test does;
// `kind` says how.
enum class WaitKind { Deadline, Sleep, NoDeadline };

struct Waiter {
  const WaitKind kind;
  qn::Mutex m;
  std::condition_variable cv;
  bool quit QN_GUARDED_BY(m) = false;
  bool timedOut QN_GUARDED_BY(m) = false;
  bool waitingForWork QN_GUARDED_BY(m) = false;
  std::atomic<bool> done{false};
  std::thread thread;

  explicit Waiter(WaitKind k) : kind(k), thread([this] { run(); }) {}
  ~Waiter() {
    stop();
    join();
  }
  void stop() {
    {
      qn::MutexLock lk(m);
      quit = true;
    }
    cv.notify_all();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // The thread has gone into its wait without deadline (it let go of m
  // only there).
  bool inWaitForWork() {
    qn::MutexLock lk(m);
    return waitingForWork;
  }
  // Returns once the thread waits: inside `c` for a timed wait (false
  // after its bound), in its wait for work otherwise.
  bool waitsOn(qn::VirtualClock& c) {
    if (kind != WaitKind::NoDeadline) return c.waitForWaiters(1);
    while (!inWaitForWork()) std::this_thread::yield();
    return true;
  }
  // Ends the wait as its kind ends, on `c`, the clock it is to wait on now:
  // its time ends a timed wait or sleep, a notification the other (waiting
  // for work, the thread is inside no clock). True once the thread ended.
  bool endOn(qn::VirtualClock& c) {
    if (kind != WaitKind::NoDeadline) {
      if (!c.waitForWaiters(1)) return false;
      c.advance(std::chrono::hours(1));
    } else {
      EXPECT_EQ(c.waiters(), 0);
      stop();
    }
    join();
    return done.load();
  }
  void run() {
    switch (kind) {
      case WaitKind::Deadline: {
        qn::MutexLock lk(m);
        const qn::MonoTime deadline = qn::clock().now() + 10s;
        const bool quitSeen = lk.waitUntil(cv, deadline, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return quit; });
        timedOut = !quitSeen;
        break;
      }
      case WaitKind::Sleep: {
        // A sleep returns early when its clock goes; the caller looks at
        // the time again, on the clock current then.
        const qn::MonoTime until = qn::clock().now() + 10s;
        while (qn::clock().now() < until) qn::clock().sleepUntil(until);
        break;
      }
      case WaitKind::NoDeadline: {
        qn::MutexLock lk(m);
        waitingForWork = true;
        lk.wait(cv, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return quit; });
        break;
      }
    }
    done = true;
  }
};

struct WaitCase {
  const char* name;
  WaitKind kind;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ClockRemoval : public ::testing::TestWithParam<WaitCase> {};

// The thread waits on an inner clock that covers an outer one; the inner
// one ends under it: its scope ends, or, installed by hand, it is destroyed
// with no removal first. Either returns only once the thread left it. The
// thread's wait then goes on against the outer clock: its time ends a timed
// wait or sleep, a notification the other.
TEST_P(ClockRemoval, AWaiterOnTheRemovedClockWaitsOnOnTheOneBelow) {
  for (const bool byHand : {false, true}) {
    SCOPED_TRACE(byHand ? "a clock installed by hand is destroyed" : "a scope ends");
    qn::ScopedVirtualClock outer;
    Scoped scope;
    std::unique_ptr<qn::VirtualClock> own;
    qn::VirtualClock* inner = nullptr;
    if (byHand) {
      own = std::make_unique<qn::VirtualClock>();
      qn::setClock(own.get());
      inner = own.get();
    } else {
      scope = std::make_unique<qn::ScopedVirtualClock>();
      inner = &**scope;
    }
    Waiter w(GetParam().kind);
    ASSERT_TRUE(w.waitsOn(*inner));
    ASSERT_TRUE(endsWithin(
        [&] {
          scope.reset();
          own.reset();
        },
        [&] { w.stop(); }));
    EXPECT_FALSE(w.done.load());
    EXPECT_TRUE(w.endOn(*outer));
    qn::MutexLock lk(w.m);
    EXPECT_EQ(w.timedOut, GetParam().kind == WaitKind::Deadline);
  }
}

// What a test body does when its fixture's threads already wait on the
// fixture's clock: it installs a clock of its own over them, and ends it.
// The waiter moves onto the new clock, and back when it ends (before the
// body's clock ends, not after).
TEST_P(ClockRemoval, AWaiterAlreadyWaitingMovesOntoATestBodysClockAndBackWhenItEnds) {
  qn::ScopedVirtualClock fixture;
  Waiter w(GetParam().kind);
  ASSERT_TRUE(w.waitsOn(*fixture));
  Scoped body = std::make_unique<qn::ScopedVirtualClock>();
  if (GetParam().kind != WaitKind::NoDeadline) {
    ASSERT_TRUE((*body)->waitForWaiters(1));
    EXPECT_EQ(fixture->waiters(), 0);
  }
  ASSERT_TRUE(endsWithin(body, [&] { w.stop(); }));
  EXPECT_FALSE(w.done.load());
  EXPECT_TRUE(w.endOn(*fixture));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClockRemoval,
                         ::testing::Values(WaitCase{"WithDeadline", WaitKind::Deadline},
                                           WaitCase{"Sleeping", WaitKind::Sleep},
                                           WaitCase{"WithoutDeadline", WaitKind::NoDeadline}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no clock below, a waiter goes on on the system clock, where a
// notification still reaches it. (A sleeper would sleep on for real.)
TEST(ClockRemoval, AWaiterOnTheLastClockGoesOnOnTheSystemClock) {
  for (WaitKind kind : {WaitKind::Deadline, WaitKind::NoDeadline}) {
    Scoped only = std::make_unique<qn::ScopedVirtualClock>();
    Waiter w(kind);
    ASSERT_TRUE(w.waitsOn(**only));
    ASSERT_TRUE(endsWithin(only, [&] { w.stop(); }));
    w.stop();
    w.join();
    EXPECT_TRUE(w.done.load());
    qn::MutexLock lk(w.m);
    EXPECT_FALSE(w.timedOut);
  }
}

// Which of the clocks the process clock is now: each has been moved on by
// a different amount, far more than the real time a test takes.
int currentOf(std::initializer_list<qn::VirtualClock*> clocks) {
  int i = 0;
  for (qn::VirtualClock* c : clocks) {
    if (qn::clock().now() == c->now()) return i;
    ++i;
  }
  return -1;
}

TEST(ClockRemoval, NestedClocksEndInTurn) {
  Scoped outer = std::make_unique<qn::ScopedVirtualClock>();
  (*outer)->advance(std::chrono::hours(1000));
  Scoped inner = std::make_unique<qn::ScopedVirtualClock>();
  (*inner)->advance(std::chrono::hours(2000));
  EXPECT_EQ(currentOf({&**outer, &**inner}), 1);
  inner.reset();
  EXPECT_EQ(currentOf({&**outer}), 0);
  outer.reset();
  // The system clock again: far behind either virtual time.
  EXPECT_LT(qn::clock().now(), std::chrono::steady_clock::now() + std::chrono::hours(1));
}

// Scopes that end out of turn: each removes its own clock, so the one that
// still lives stays the process clock.
TEST(ClockRemoval, NestedClocksEndOutOfTurn) {
  Scoped outer = std::make_unique<qn::ScopedVirtualClock>();
  (*outer)->advance(std::chrono::hours(1000));
  Scoped inner = std::make_unique<qn::ScopedVirtualClock>();
  (*inner)->advance(std::chrono::hours(2000));
  outer.reset();
  EXPECT_EQ(currentOf({&**inner}), 0);
  inner.reset();
  EXPECT_LT(qn::clock().now(), std::chrono::steady_clock::now() + std::chrono::hours(1));
}

// Threads that keep reading the time, waiting and sleeping through the
// clock while clocks come and go under them, nested scopes ending in turn
// and out of turn: a clock must never end with one of them inside (the
// sanitizers see a use after its end at once). Each round waits until the
// timed ones are inside the clock that is about to go.
TEST(ClockRemoval, ClocksComeAndGoUnderBusyThreads) {
  qn::Mutex m;
  std::condition_variable cv;
  bool stop = false;  // guarded by m
  auto stopping = [&] {
    qn::MutexLock lk(m);
    return stop;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stopping()) (void)qn::clock().toMono(qn::clock().wallTimespec());
  });
  threads.emplace_back([&] {
    qn::MutexLock lk(m);
    while (!stop) (void)lk.waitUntil(cv, qn::clock().now() + 1ms);
  });
  threads.emplace_back([&] {
    while (!stopping()) qn::clock().sleepFor(1ms);
  });
  threads.emplace_back([&] {
    qn::MutexLock lk(m);
    while (!stop) lk.wait(cv);
  });
  for (int round = 0; round < 200; ++round) {
    Scoped outer = std::make_unique<qn::ScopedVirtualClock>();
    Scoped inner = std::make_unique<qn::ScopedVirtualClock>();
    EXPECT_TRUE((*inner)->waitForWaiters(2));
    if (round % 2 == 0) {
      inner.reset();
      EXPECT_TRUE((*outer)->waitForWaiters(2));
    } else {
      outer.reset();
    }
    cv.notify_all();
  }
  {
    qn::MutexLock lk(m);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace

namespace {

// A removal that its waiter cannot leave: the remover holds the mutex the
// woken thread needs to return from its wait. The clock cannot end, and
// waiting on would hang the test program; the process aborts naming the
// hazard instead.
TEST(ClockDeathTest, ARemovalTheWaitersCannotLeaveAbortsNamingTheHazard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)qn::setClockRemovalBound(200ms);
        auto scope = std::make_unique<qn::ScopedVirtualClock>();
        Waiter w(WaitKind::NoDeadline);
        (void)w.waitsOn(**scope);
        // Got back only once the waiter let go of it in its wait.
        qn::MutexLock held(w.m);
        scope.reset();
      },
      "still inside one of its waits.*must outlive every thread that waits on it");
}

}  // namespace
