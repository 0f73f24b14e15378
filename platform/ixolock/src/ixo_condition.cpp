#include <cerrno>

#include "ixolock.h"
#include "qn/clock.h"

namespace {

bool validDeadline(const struct timespec* t) {
  return t != nullptr && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L;
}

}  // namespace

int Ixo_Condition::signal() {
  signals_.fetch_add(1, std::memory_order_relaxed);
  cv_.notify_one();
  return 0;
}

int Ixo_Condition::wait(Ixo_Mutex& m) { return waitUntil(m, nullptr); }

int Ixo_Condition::timedWait(Ixo_Mutex& m, const struct timespec* absTime) {
  if (!validDeadline(absTime)) return EINVAL;
  return waitUntil(m, absTime);
}

// The caller's lock of m.mutex_ is handed to a unique_lock for the wait and
// taken back afterwards; the owner mark is cleared meanwhile so that other
// threads may lock, and error checks see the mutex as free.
int Ixo_Condition::waitUntil(Ixo_Mutex& m, const struct timespec* absTime) {
  if (!m.heldByCaller()) return EPERM;
  qn::Clock& clk = qn::clock();
  const qn::MonoTime deadline = absTime ? clk.toMono(*absTime) : qn::MonoTime();
  const std::uint64_t seen = signals_.load(std::memory_order_relaxed);
  int rc = 0;
  m.owner_.store(0, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> lk(m.mutex_, std::adopt_lock);
    while (signals_.load(std::memory_order_relaxed) == seen) {
      if (absTime == nullptr) {
        cv_.wait(lk);
      } else if (clk.waitUntil(cv_, lk, deadline) == std::cv_status::timeout &&
                 signals_.load(std::memory_order_relaxed) == seen) {
        rc = ETIMEDOUT;
        break;
      }
    }
    lk.release();
  }
  m.owner_.store(pthread_self(), std::memory_order_relaxed);
  return rc;
}

int Ixo_Synchronize::signal() QN_NO_THREAD_SAFETY_ANALYSIS {
  if (heldByCaller()) return cond_.signal();
  mutex_.lock();
  cond_.signal();
  mutex_.unlock();
  return 0;
}
