// A mutex the thread-safety analysis can see (std::mutex carries no
// annotations in libstdc++). It lends its std::mutex to condition waits,
// which go through qn::clock() and need a std::unique_lock.
#pragma once

#include <mutex>

#include "qn/thread_annotations.h"

namespace moxa_base::base_detail {

class QN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QN_ACQUIRE() { mu_.lock(); }
  void unlock() QN_RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the lock for its scope; unlock()/lock() let a holder wait on a
// condition or call out for a while.
class QN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QN_ACQUIRE(mu) : lk_(mu.native()) {}
  ~MutexLock() QN_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QN_RELEASE() { lk_.unlock(); }
  void lock() QN_ACQUIRE() { lk_.lock(); }
  // For condition waits: the wait releases and retakes the lock itself.
  std::unique_lock<std::mutex>& unique() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace moxa_base::base_detail
