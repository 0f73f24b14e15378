#include <cerrno>

#include "ixolock.h"

Ixo_Mutex::Ixo_Mutex(Ixo_MutexType type) noexcept : type_(type) { qn::tsanMutexBegins(&mutex_); }

bool Ixo_Mutex::heldByCaller() const noexcept {
  return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// The analysis cannot follow the early EDEADLK answer, which leaves the
// mutex held exactly as the caller already held it.
int Ixo_Mutex::lock() QN_NO_THREAD_SAFETY_ANALYSIS {
  if (type_ == IXO_MUTEX_ERRORCHECK && heldByCaller()) return EDEADLK;
  mutex_.lock();
  owner_.store(pthread_self(), std::memory_order_relaxed);
  return 0;
}

int Ixo_Mutex::unlock() QN_NO_THREAD_SAFETY_ANALYSIS {
  if (!heldByCaller()) return EPERM;
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
  return 0;
}
