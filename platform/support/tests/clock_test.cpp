#include "qn/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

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
