// Mutexes the thread-safety analysis can see (libstdc++'s std::mutex carries
// no annotations). Mutex works with std::unique_lock and with qn::clock()
// waits through native(); MutexLock is the scoped holder.
#pragma once

#include <condition_variable>
#include <mutex>

#include "qn/clock.h"
#include "qn/thread_annotations.h"
#include "qn/tsan_mutex.h"

namespace qn {

class QN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() { tsanMutexBegins(&m_); }
  ~Mutex() { tsanMutexEnds(&m_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() QN_ACQUIRE() { m_.lock(); }
  void unlock() QN_RELEASE() { m_.unlock(); }
  bool try_lock() QN_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // The underlying mutex, for condition waits (std::unique_lock on it).
  std::mutex& native() QN_RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

class QN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QN_ACQUIRE(m) : lk_(m.native()) {}
  ~MutexLock() QN_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` through the process clock until notified or `deadline`;
  // the lock is held again on return. Same result rules as Clock::waitUntil.
  std::cv_status waitUntil(std::condition_variable& cv, MonoTime deadline) {
    return clock().waitUntil(cv, lk_, deadline);
  }
  // Waits until `pred()` holds or `deadline` passes; returns pred().
  template <class Pred>
  bool waitUntil(std::condition_variable& cv, MonoTime deadline, Pred pred) {
    while (!pred()) {
      if (clock().waitUntil(cv, lk_, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  // Waits on `cv` without a deadline until notified (or woken spuriously);
  // the lock is held again on return. For waits that must never time out.
  // Through the process clock, so that a virtual clock knows the thread
  // waits for work and not for time (VirtualClock::waitIdle).
  void wait(std::condition_variable& cv) { clock().waitNoDeadline(cv, lk_); }
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    while (!pred()) clock().waitNoDeadline(cv, lk_);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace qn
