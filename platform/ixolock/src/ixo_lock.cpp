/*
 * A re-entrant lock made of an owner, a depth and a condition, with mutex_ held only while these
 * are read or changed. Two obtains by one thread give depth 2; the first release leaves 1 and the
 * second frees the lock and signals.
 */
#include <cerrno>

#include "ixolock.h"

// obtain() keeps mutex_ only for the bookkeeping; the capability it hands
// out is the Ixo_Lock itself, which the analysis cannot relate to mutex_.
int Ixo_Lock::obtain(int mode) QN_NO_THREAD_SAFETY_ANALYSIS {
  // The mode is only checked, not stored, so a release need not match it.
  if (mode != kModeSequence && mode != kModeDirect) return EINVAL;
  const pthread_t self = pthread_self();
  mutex_.lock();
  if (depth_ > 0 && pthread_equal(owner_.load(std::memory_order_relaxed), self)) {
    ++depth_;
  } else {
    while (depth_ > 0) freed_.wait(mutex_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  mutex_.unlock();
  return 0;
}

int Ixo_Lock::release() QN_NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  if (depth_ == 0 || !pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) {
    mutex_.unlock();
    return EPERM;
  }
  // Signalling with mutex_ held means that a thread between its depth check and its wait cannot
  // miss it.
  if (--depth_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    freed_.signal();
  }
  mutex_.unlock();
  return 0;
}

unsigned Ixo_Lock::getDepth() const {
  mutex_.lock();
  const unsigned d = depth_;
  mutex_.unlock();
  return d;
}

Ixo_Lock* new_Ixo_Lock() { return new Ixo_Lock(); }

void delete_Ixo_Lock(Ixo_Lock* lock) { delete lock; }

int IxoLockObtain(Ixo_Lock* lock, int mode) QN_NO_THREAD_SAFETY_ANALYSIS {
  return lock ? lock->obtain(mode) : EINVAL;
}

int IxoLockRelease(Ixo_Lock* lock) QN_NO_THREAD_SAFETY_ANALYSIS { return lock ? lock->release() : EINVAL; }
