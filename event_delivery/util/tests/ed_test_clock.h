// Test seam for the C library's clock: backs ed_clock.h with qn::clock()
// under a qn::ScopedVirtualClock. In auto mode a wait that would block moves
// virtual time to its deadline at once (sleeps take no real time); in manual
// mode waiters poll briefly in real time until the test advances the clock.
// Its end waits until no thread is inside its wait; a thread that comes in
// after that (it read the seam just before the end) finds no clock and
// returns as if woken, to wait again on what the seam holds then.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <qn/clock.h>

#include "ed_clock.h"

namespace edtest {

class EdVirtualClock {
 public:
  enum Mode { kAuto, kManual };
  explicit EdVirtualClock(Mode mode) {
    mode_ = mode;
    instance().store(this);
    EdClockOps ops{&Now, &Wait};
    ed_clock_set_ops(&ops);
    // Deadlines are kept in whole microseconds: start on one so that
    // elapsed times come out exact.
    auto ns = qn::clock().now().time_since_epoch().count() % 1000;
    if (ns != 0) clock_->advance(std::chrono::nanoseconds(1000 - ns));
    start_ = qn::clock().now();
  }
  ~EdVirtualClock() {
    ed_clock_set_ops(nullptr);
    instance().store(nullptr);
    while (inside().load() != 0) std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) { clock_->advance(d); }
  std::chrono::nanoseconds elapsed() const { return qn::clock().now() - start_; }
  int waiters() const { return waiters_.load(); }
  // Manual mode: how many times a waiter has gone to sleep on the clock. A
  // waiter whose count rose twice since a reading has looked at the clock
  // after that reading.
  long sleeps() const { return sleeps_.load(); }

 private:
  static std::atomic<EdVirtualClock*>& instance() {
    static std::atomic<EdVirtualClock*> self{nullptr};
    return self;
  }
  // Threads inside Wait(). Counted before the clock is looked up, and the
  // end clears the clock before it reads the count: either the end waits for
  // a thread, or that thread finds no clock.
  static std::atomic<int>& inside() {
    static std::atomic<int> n{0};
    return n;
  }
  struct Inside {
    Inside() { inside().fetch_add(1); }
    ~Inside() { inside().fetch_sub(1); }
  };
  static void Now(struct timespec* out) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(qn::clock().now().time_since_epoch()).count();
    out->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    out->tv_nsec = static_cast<long>(ns % 1000000000LL);
  }
  static long long ToNs(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  }
  static int Wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
    struct timespec now;
    Now(&now);
    long long left = ToNs(*deadline) - ToNs(now);
    if (left <= 0) return ETIMEDOUT;
    Inside in;
    EdVirtualClock* self = instance().load();
    if (self == nullptr) return 0;
    if (self->mode_ == kAuto) {
      self->clock_->advance(std::chrono::nanoseconds(left));
      return ETIMEDOUT;
    }
    ++self->waiters_;
    ++self->sleeps_;
    struct timespec real;
    clock_gettime(CLOCK_MONOTONIC, &real);
    real.tv_nsec += 1000000;
    if (real.tv_nsec >= 1000000000L) {
      real.tv_nsec -= 1000000000L;
      ++real.tv_sec;
    }
    pthread_cond_timedwait(cond, mutex, &real);
    --self->waiters_;
    return 0;
  }

  qn::ScopedVirtualClock clock_;
  Mode mode_ = kAuto;
  std::atomic<int> waiters_{0};
  std::atomic<long> sleeps_{0};
  qn::MonoTime start_ = qn::clock().now();
};

}  // namespace edtest
