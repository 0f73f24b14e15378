// The lock library: mutexes, a condition, a mutex with a condition, the
// engine lock that a thread may obtain again, and deadlines.
//
// Return codes: every operation answers 0 on success or an errno value:
//   EDEADLK    an error-checking mutex was locked again by its holder
//   EPERM      unlock, release or wait by a thread that does not hold the lock
//   ETIMEDOUT  a timed wait reached its deadline without being signalled
//   EINVAL     a bad argument (null pointer, unknown mode, bad timespec)
// A failing call changes nothing: the lock is held or free exactly as before.
//
// Timed waits take an absolute wall-clock deadline (the time line of
// CLOCK_REALTIME, as ixo_getCurrentTime() makes it) and wait through
// qn::clock(), so a test that installs a virtual clock reaches the deadline by
// advancing that clock. The deadline is turned into monotonic time once, when
// the wait starts: a step of the system's wall clock during the wait neither
// stretches nor shortens it.
//
// Thread safety: every operation may be called from any thread; each lock
// object must outlive its users and must be free when it is destroyed.
// Lock objects cannot be copied or moved.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "ixo_time.h"
#include "qn/thread_annotations.h"
#include "qn/tsan_mutex.h"

enum Ixo_MutexType : int {
  // A second lock by the holder hangs, as with any plain mutex.
  IXO_MUTEX_DEFAULT = 0,
  // A second lock by the holder fails with EDEADLK instead of hanging.
  IXO_MUTEX_ERRORCHECK = 1,
};

class Ixo_Condition;
class Ixo_Synchronize;

class QN_CAPABILITY("mutex") Ixo_Mutex {
 public:
  explicit Ixo_Mutex(Ixo_MutexType type = IXO_MUTEX_DEFAULT) noexcept;
  ~Ixo_Mutex() { qn::tsanMutexEnds(&mutex_); }
  Ixo_Mutex(const Ixo_Mutex&) = delete;
  Ixo_Mutex& operator=(const Ixo_Mutex&) = delete;

  // 0; EDEADLK when an error-checking mutex is already held by the caller.
  int lock() QN_ACQUIRE();
  // 0; EPERM when the caller does not hold the mutex (either type: releasing
  // a mutex that another thread holds would break that thread's exclusion).
  int unlock() QN_RELEASE();

  // The thread that holds the mutex, 0 when it is free. For diagnostic
  // dumps only: the answer may be stale by the time the caller reads it.
  pthread_t getThreadId() const noexcept { return owner_.load(std::memory_order_relaxed); }
  Ixo_MutexType getType() const noexcept { return type_; }

 private:
  friend class Ixo_Condition;
  friend class Ixo_Synchronize;
  bool heldByCaller() const noexcept;

  std::mutex mutex_;
  // Written only by the holder (set right after locking, cleared right
  // before unlocking), so a thread that reads its own id holds the mutex.
  std::atomic<pthread_t> owner_{0};
  const Ixo_MutexType type_;
};

// A condition that waits with any Ixo_Mutex the caller holds.
//
// A wait ends only when signal() was called after the wait began or when
// its deadline has passed; wake-ups for no reason are absorbed here. A
// signal may still end the waits of several waiters, so callers re-check the
// state they wait for, as with any condition. To be sure a waiter sees a
// signal, change the waited-for state and signal with the mutex held.
class Ixo_Condition {
 public:
  Ixo_Condition() = default;
  Ixo_Condition(const Ixo_Condition&) = delete;
  Ixo_Condition& operator=(const Ixo_Condition&) = delete;

  // Releases `m` while waiting and holds it again on return (also on
  // ETIMEDOUT). 0 when signalled; EPERM when the caller does not hold `m`.
  int wait(Ixo_Mutex& m) QN_REQUIRES(m);
  // As wait(), ending with ETIMEDOUT once the wall-clock deadline `absTime`
  // has passed (at once when it already has). EINVAL for a null deadline or
  // tv_nsec outside 0..999999999.
  int timedWait(Ixo_Mutex& m, const struct timespec* absTime) QN_REQUIRES(m);
  // Wakes a waiter. Always 0.
  int signal();

 private:
  int waitUntil(Ixo_Mutex& m, const struct timespec* absTime);

  std::condition_variable cv_;
  std::atomic<std::uint64_t> signals_{0};
};

// A plain mutex with one condition: lock, unlock, wait, timed wait, signal.
class QN_CAPABILITY("mutex") Ixo_Synchronize : public Ixo_Mutex {
 public:
  Ixo_Synchronize() noexcept : Ixo_Mutex(IXO_MUTEX_DEFAULT) {}

  // Both as Ixo_Condition: 0 when signalled, ETIMEDOUT at the deadline,
  // EINVAL for a bad deadline, EPERM when the caller does not hold the lock.
  int wait() QN_REQUIRES(this) { return cond_.wait(*this); }
  int timedWait(const struct timespec* absTime) QN_REQUIRES(this) { return cond_.timedWait(*this, absTime); }
  // Wakes a waiter. May be called with or without the lock held; without
  // it, the lock is taken for a moment so that a thread about to wait cannot
  // miss the signal. Always 0.
  int signal();

 private:
  Ixo_Condition cond_;
};

// The engine lock. Exclusive between threads; the thread that holds it may
// obtain it again, and it is free once every obtain has had its release.
// Two modes exist: 1 for engine sequences, tree locks and diagnosis, 2 for
// command buffers and the simulation. Both exclude every other thread alike,
// and a holder may obtain it again in either mode.
//
// For the thread-safety analysis an obtain counts only when its answer was
// checked to be 0. The analysis knows no re-entrant locks: a function that
// obtains the lock while its caller already holds it must be marked
// QN_NO_THREAD_SAFETY_ANALYSIS.
class QN_CAPABILITY("mutex") Ixo_Lock {
 public:
  static constexpr int kModeSequence = 1;
  static constexpr int kModeDirect = 2;

  Ixo_Lock() = default;
  Ixo_Lock(const Ixo_Lock&) = delete;
  Ixo_Lock& operator=(const Ixo_Lock&) = delete;

  // Blocks while another thread holds the lock. 0; EINVAL for a mode other
  // than 1 or 2 (the lock is then not obtained).
  int obtain(int mode) QN_TRY_ACQUIRE(0);
  // Undoes one obtain. 0; EPERM when the caller does not hold the lock.
  int release() QN_RELEASE();

  // The holding thread (0 when free) and its count of obtains not yet
  // released; for diagnostics, possibly stale.
  pthread_t getThreadId() const noexcept { return owner_.load(std::memory_order_relaxed); }
  unsigned getDepth() const;

 private:
  mutable Ixo_Mutex mutex_;
  Ixo_Condition freed_;
  std::atomic<pthread_t> owner_{0};
  unsigned depth_ QN_GUARDED_BY(mutex_) = 0;
};

// The engine's entry points to its lock. new_Ixo_Lock() never answers null
// (a failed allocation throws std::bad_alloc); delete_Ixo_Lock(null) does
// nothing. Obtain and release answer as above, and EINVAL for a null lock.
Ixo_Lock* new_Ixo_Lock();
void delete_Ixo_Lock(Ixo_Lock* lock);
int IxoLockObtain(Ixo_Lock* lock, int mode) QN_TRY_ACQUIRE(0, *lock);
int IxoLockRelease(Ixo_Lock* lock) QN_RELEASE(*lock);
