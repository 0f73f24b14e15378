// The wait point of a synchronous requester: a mutex, a condition and ten
// signed result slots (0 until set), used as pending flags or counters.
//
// Ownership: reference counted. The requester makes it (one reference) and
// every response or callback that may signal it takes one more for its own
// life, so an answer that arrives after the requester gave up never touches
// freed memory. The last release deletes it.
//
// Thread safety: the slots are guarded by aMutex. A requester holds aMutex
// (through a BundleLock) while it submits, sends and evaluates; waitUntil
// releases it while waiting. Responses take it only to change their slot
// and signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qn/clock.h"
#include "qn/mutex.h"

inline constexpr int kBundleSlots = 10;

class ConditionBundle {
 public:
  static ConditionBundle* create() { return new ConditionBundle(); }
  void upRef() { refs_.fetch_add(1); }
  // Drops one reference; the last deletes the bundle. Null-safe.
  static void release(ConditionBundle* b) {
    if (b != nullptr && b->refs_.fetch_sub(1) == 1) delete b;
  }
  int refCount() const { return refs_.load(); }

  void lock() QN_ACQUIRE(aMutex) { aMutex.lock(); }
  void unlock() QN_RELEASE(aMutex) { aMutex.unlock(); }
  // One timed wait through the process clock; the mutex is held on return.
  std::cv_status waitUntil(qn::MonoTime deadline) QN_REQUIRES(aMutex);
  // True while any of the first `slots` slots is above 0.
  bool anyPending(int slots) const QN_REQUIRES(aMutex);
  // Response side, under the mutex: lower a counter slot, or clear a flag
  // slot, and signal.
  void lowerAndSignal(int slot, std::int32_t by) QN_REQUIRES(aMutex);
  void clearAndSignal(int slot) QN_REQUIRES(aMutex);

  qn::Mutex aMutex;
  std::condition_variable aCondVar;
  std::int32_t aValue[kBundleSlots] QN_GUARDED_BY(aMutex) = {};

 private:
  ConditionBundle() = default;
  ~ConditionBundle() = default;
  std::atomic<int> refs_{1};
};

// A requester's hold on a bundle's mutex for one scope. A failure thrown
// out of the scope releases the mutex, so no path has to remember whether
// it holds it. The bundle must outlive the hold while it is held; unlock()
// ends the hold early (before the bundle's last release).
class QN_SCOPED_CAPABILITY BundleLock {
 public:
  explicit BundleLock(ConditionBundle* b) QN_ACQUIRE(b->aMutex) : lk_(b->aMutex.native()) {}
  ~BundleLock() QN_RELEASE() {}
  BundleLock(const BundleLock&) = delete;
  BundleLock& operator=(const BundleLock&) = delete;

  void unlock() QN_RELEASE() { lk_.unlock(); }
  // Runs `f` with the mutex let go and takes it again: for calls that take
  // a lock a responder holds while it takes the bundle's mutex (a
  // callback's signalling lock).
  template <class F>
  void whileReleased(F f) {
    lk_.unlock();
    f();
    lk_.lock();
  }

 private:
  std::unique_lock<std::mutex> lk_;
};
