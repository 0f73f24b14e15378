// The one seam for time. Every deadline, timed wait and sleep goes through
// qn::clock(), a dispatcher to the installed clock (the system clock when
// none is), so tests install a VirtualClock and move time on. Any thread may
// call any member, setClock() too: each call holds the clock it went to till
// it returns, and a clock's removal (or its end: a VirtualClock removes
// itself) wakes the threads inside it, who re-check on the next clock, and
// returns only once none is left inside it. So a clock never ends under a
// waiting thread, whatever the order of the test's scopes and threads. A
// woken thread must get its own mutex back to leave: a removal made while
// holding a mutex one of them waits with cannot end, and aborts the process
// after a bound (setClockRemovalBound) with a message that says so, instead
// of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

namespace qn {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: for every deadline that must not jump with the wall clock.
  virtual MonoTime now() const = 0;
  // Wall-clock time: for time stamps and absolute "struct timespec" deadlines.
  virtual WallTime wallNow() const = 0;
  // Waits on `cv` (with `lk` held) until notified or `deadline` has passed.
  // Returns std::cv_status::timeout only when the deadline has passed; a
  // notification or a spurious wake-up (the clock's removal is one) returns
  // no_timeout, and the caller re-checks its predicate as with any wait.
  virtual std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                   MonoTime deadline) = 0;
  virtual void sleepUntil(MonoTime deadline) = 0;
  // Waits on `cv` (with `lk` held) with no deadline, until notified (or
  // woken spuriously). It goes through the clock only so that a virtual
  // clock knows the thread now waits for work, not for time (see above).
  virtual void waitNoDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk) { cv.wait(lk); }

  // Both time lines read at one instant. A clock that can jump (a virtual
  // one) gives a pair no jump falls between; two separate reads could
  // straddle one and be a whole step apart.
  virtual void nowPair(MonoTime* mono, WallTime* wall) const {
    *wall = wallNow();
    *mono = now();
  }

  void sleepFor(Duration d) { sleepUntil(now() + d); }
  std::cv_status waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d) {
    return waitUntil(cv, lk, now() + d);
  }
  // Converts a wall-clock deadline (as taken by pthread timed waits) to the
  // monotonic time line, so a wall-clock step does not stretch the wait.
  // A deadline more than 30 years away (the largest time_t, say) is taken as
  // 30 years away, on its own side of now.
  MonoTime toMono(const struct timespec& wallDeadline) const;
  struct timespec wallTimespec() const;
};

// The real clocks of the C library.
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           MonoTime deadline) override;
  void sleepUntil(MonoTime deadline) override;
};

// A clock that moves only when advance() is called. Waiters poll their
// condition briefly in real time, so a notification is seen at once and a
// deadline is reached as soon as the test advances past it. Removed or
// ended, it wakes the threads that wait or sleep in it through qn::clock()
// (a sleep returns early) and ends only once none is inside it.
// Idle hook: every entry into waitUntil() or waitNoDeadline(), and every
// slice a sleepUntil() spends still asleep, is a "turn" of the waiting
// thread with the time it saw. waitIdle() proves that nothing happened
// after time moved on, without sleeping and hoping: it returns once each
// thread waiting here at the last advance() (or at the call), or just out
// of such a wait, has taken a turn since: it ran what that time made due
// and waits again. A thread's end releases it; one in waitNoDeadline()
// (qn::MutexLock::wait) waits for work, so time owes it nothing. One that
// left a wait here for one the clock does not see (a bare condition
// variable, a pipe) keeps waitIdle() waiting up to its bound. The hook
// costs the waiters one short internal lock per turn and nothing else.
class VirtualClock final : public Clock {
 public:
  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  MonoTime now() const override;
  WallTime wallNow() const override;
  std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           MonoTime deadline) override;
  void sleepUntil(MonoTime deadline) override;
  void waitNoDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk) override;
  void nowPair(MonoTime* mono, WallTime* wall) const override;
  void advance(Duration d);
  // Number of threads currently inside waitUntil() or sleepUntil(): lets a
  // test advance only once the code under test has started to wait.
  int waiters() const { return waiters_.load(); }
  // Waits in real time, at most `bound`, until at least `n` threads wait
  // here; false after the bound.
  bool waitForWaiters(int n = 1, Duration bound = std::chrono::seconds(10));
  // Waits in real time, at most `bound`, until every thread that was
  // waiting here at the last advance() or at this call has taken a turn
  // (see above) or ended; the threads that called advance() or this are
  // left out. False after the bound: a thread the time woke did
  // not come back to this clock, because it still works or because it went
  // on to block on something else (a wait without a deadline); the caller
  // then knows nothing about that thread and should fail.
  bool waitIdle(Duration bound = std::chrono::seconds(10));
  // Called by the clock's waiters (and by the end of a waiting thread);
  // the state behind them lives in clock.cpp.
  struct Turns;

 private:
  // Counts a turn and returns true unless `deadline` has passed.
  bool enterTurn(MonoTime deadline);
  void leaveTurn(MonoTime deadline);

  std::atomic<std::int64_t> offsetNs_{0};
  std::atomic<int> waiters_{0};
  const MonoTime monoBase_;
  const WallTime wallBase_;
  const std::unique_ptr<Turns> turns_;
};

Clock& clock();
// Installs `c` over the process clock; null removes the latest one.
void setClock(Clock* c);
// Removes `c` wherever it is among the installed clocks (the one it covered,
// or the one covering it, stays as it was); nothing when it is not
// installed. Returns once no thread is inside `c`: the caller may end it.
void removeClock(Clock* c);
// How long a removal waits, in real time, for the threads inside the clock
// to leave once woken before it aborts the process naming the hazard (30 s
// unless set; tests of that failure shorten it). Returns the bound before.
Duration setClockRemovalBound(Duration bound);

// Installs a virtual clock for the lifetime of the object (tests); nests,
// and scopes may end in any order: each removes its own clock.
class ScopedVirtualClock {
 public:
  ScopedVirtualClock() { setClock(&clock_); }
  ~ScopedVirtualClock() { removeClock(&clock_); }
  VirtualClock& operator*() { return clock_; }
  VirtualClock* operator->() { return &clock_; }

 private:
  VirtualClock clock_;
};

}  // namespace qn
