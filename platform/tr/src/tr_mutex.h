// A mutex that clang's thread-safety analysis knows (std::mutex carries no
// capability annotation in libstdc++).
#pragma once

#include <mutex>

#include "qn/thread_annotations.h"

namespace moxa_base::tr_detail {

class QN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QN_ACQUIRE() { mu_.lock(); }
  void unlock() QN_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class QN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace moxa_base::tr_detail
