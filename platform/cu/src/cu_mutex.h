// A mutex the thread-safety analysis can see (std::mutex carries no
// annotations in libstdc++), for the few locks inside the common utilities.
#pragma once

#include <mutex>

#include "qn/thread_annotations.h"

namespace qn::cu {

class QN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QN_ACQUIRE() { m_.lock(); }
  void unlock() QN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class QN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace qn::cu
