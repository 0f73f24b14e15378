// RMSchedule: operations that run once at their time on the schedule's own
// thread. All timing goes through qn::clock() (tests use a virtual clock).
//
// Handles: addOperation returns an opaque handle that is never dereferenced;
// it stays safe to pass to removeOperation / removeOperationWait after the
// operation ran (they answer RM_SCHED_NOT_FOUND). Handles are not reused.
//
// Order: operations run one at a time, by due time, those due at the same
// time in the order they were added.
//
// Thread safety: every member may be called from any thread, also from
// inside a running operation (an operation that removes itself with
// removeOperationWait gets RM_SCHED_RUNNING at once instead of waiting for
// itself). The destructor must not be called from an operation; it waits
// for a running operation and drops the pending ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

namespace moxa_rmf2v {

using RMScheduleFunc = void (*)(void* arg);
using RMOperationHandle = struct RMScheduledOperation*;

enum RMScheduleResult {
  RM_SCHED_REMOVED = 0,    // removed before it ran: it will not run
  RM_SCHED_NOT_FOUND = 1,  // already ran, or never was an operation of this schedule
  RM_SCHED_RUNNING = 2,    // running now (removeOperation does not wait)
  RM_SCHED_TIMEOUT = 3,    // removeOperationWait's limit passed while it ran
};

class RMSchedule {
 public:
  explicit RMSchedule(const char* name = "RMSchedule");
  ~RMSchedule();
  RMSchedule(const RMSchedule&) = delete;
  RMSchedule& operator=(const RMSchedule&) = delete;

  // Runs fn(arg) once at `due` (wall-clock time as RMGetFutureTime gives
  // it; a time that has passed runs at once). `name` is kept for the trace.
  // Returns the handle, or null for a null fn.
  RMOperationHandle addOperation(const char* name, RMScheduleFunc fn, void* arg, const struct timespec& due);
  // Removes a pending operation; never waits.
  RMScheduleResult removeOperation(RMOperationHandle handle);
  // Removes a pending operation, or waits until the running one has ended
  // (at most `limitSeconds`, 0 or less: no limit), then answers
  // RM_SCHED_NOT_FOUND for it.
  RMScheduleResult removeOperationWait(RMOperationHandle handle, int limitSeconds = 0);
  // Waits until no operation with this argument is running (at once on the
  // schedule's own thread, where waiting would never end). An owner that
  // removed its operations calls it before it frees what they point at: an
  // operation already taken off the list to run is no longer found by its
  // handle, and another thread may have forgotten that handle meanwhile.
  // True when it found one running (which may have added others).
  bool waitUntilNotRunning(const void* arg);

  // Number of pending operations (tests and diagnostics).
  std::size_t pendingCount() const;
  const std::string& getName() const { return name_; }

 private:
  struct Op {
    std::string name;
    RMScheduleFunc fn;
    void* arg;
  };
  using Key = std::pair<qn::MonoTime, std::uint64_t>;

  void run();

  const std::string name_;
  mutable qn::Mutex mu_;
  std::condition_variable cv_;      // new work, stop
  std::condition_variable doneCv_;  // an operation ended
  std::map<Key, Op> pending_ QN_GUARDED_BY(mu_);
  std::map<std::uint64_t, Key> index_ QN_GUARDED_BY(mu_);
  std::uint64_t nextSeq_ QN_GUARDED_BY(mu_) = 1;
  std::uint64_t running_ QN_GUARDED_BY(mu_) = 0;         // sequence number of the running one
  const void* runningArg_ QN_GUARDED_BY(mu_) = nullptr;  // and its argument
  bool stop_ QN_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace moxa_rmf2v

// The wall-clock time `seconds` and `nanoseconds` from now (qn::clock()).
// A null `out` is ignored; nanoseconds above a second carry over.
void RMGetFutureTime(struct timespec* out, std::uint32_t seconds, std::uint32_t nanoseconds);
