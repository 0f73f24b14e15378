#include <cerrno>

#include "ixolock.h"
#include "qn/clock.h"

namespace {

bool validDeadline(const struct timespec* t) {
  return t != nullptr && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L;
}

// Deadlines further away than this are waited for this long; it keeps the
// arithmetic far from the limits of the clock's representation.
constexpr long long kFarSeconds = 30LL * 366 * 24 * 3600;

qn::MonoTime toMonoDeadline(qn::Clock& clk, const struct timespec& abs) {
  const struct timespec now = clk.wallTimespec();
  const qn::MonoTime mono = clk.now();
  long long ds;
  if (__builtin_sub_overflow(static_cast<long long>(abs.tv_sec), static_cast<long long>(now.tv_sec), &ds)) {
    ds = abs.tv_sec > now.tv_sec ? kFarSeconds : -kFarSeconds;
  }
  if (ds > kFarSeconds) return mono + std::chrono::seconds(kFarSeconds);
  if (ds < -kFarSeconds) return mono - std::chrono::seconds(kFarSeconds);
  return mono + std::chrono::seconds(ds) + std::chrono::nanoseconds(abs.tv_nsec - now.tv_nsec);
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
  const qn::MonoTime deadline = absTime ? toMonoDeadline(clk, *absTime) : qn::MonoTime();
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
