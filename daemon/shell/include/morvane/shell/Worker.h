// A worker thread: one first-in-first-out work queue and one timer list
// under one lock.
//
// Work runs one item at a time, in queue order, on the worker's own thread;
// a work pass runs until the queue is empty, so work queued by running work
// runs in the same pass. Timers fire at one-second resolution: a timer pass
// comes every two seconds at whole seconds, and at least every two seconds
// while work keeps arriving, so a due timer is delayed by work, never
// starved. Among the timers due in one pass, they fire in the order they
// were started.
//
// No worker lock is held while an item or a timer runs: handlers may queue
// work, start, test, adjust or cancel timers on any worker, including their
// own. Owner references are never changed while the worker lock is held, so
// a reference drop that destroys an owner may re-enter the worker.
//
// Thread safety: all public operations may be called from any thread.
// Lifetime: the thread starts in the constructor; stopAndJoin() ends it (the
// destructor does so too). Queued items are not given back when it ends.
#pragma once

#include <atomic>
#include <ctime>
#include <list>

#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/TimerList.h"
#include "morvane/shell/WorkBlock.h"
#include "ixolock.h"
#include "moxa_base/CRunnable.h"

class Worker : public moxa_base::CRunnable {
 public:
  Worker();
  ~Worker() override;

  bool isRunning() const { return running.load(); }

  // Queues the item at the tail and takes a reference on its owner
  // (`locked` true: the caller holds the owner's object lock).
  void scheduleWork(WorkBlock* pWork, bool locked);
  // Adds the timer to the timer list and takes a reference on its owner.
  // The thread is not woken: the timer is seen at the next timer pass.
  void startTimer(TimeBlock* pTimer, bool locked);
  // Takes a listed timer off the list and then, with the worker lock
  // released, drops its reference on the owner. A timer that is not listed
  // (fired already, or never started) is left alone. The caller gives the
  // timer back to its pool.
  void cancelTimer(TimeBlock* pTimer, bool locked);
  // Whether the timer is listed; when it is and `lock` is true, it is also
  // held from firing until unLockTimer().
  bool testTimer(TimeBlock* pTimer, bool lock);
  void unLockTimer(TimeBlock* pTimer);
  // New expiry now + max(TO, 0) seconds for a listed timer; false for a
  // null or unlisted one.
  bool adjustTimer(TimeBlock* pTimer, int TO);

  // Ends the thread: posts the stop and wakes it; waits until it has left
  // its loop. The work and timers still listed stay listed.
  void stopAndJoin();

  // Seconds between timer passes.
  static constexpr int kTimerPassSeconds = 2;

 protected:
  void* run(void* arg) override;

 private:
  void processWorkblocks() QN_REQUIRES(its_Work_CV);
  void processTimeblocks(time_t now) QN_REQUIRES(its_Work_CV);
  static time_t wallSecond();

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  Ixo_Synchronize its_Work_CV;
  TimerList listTimeQ QN_GUARDED_BY(its_Work_CV);
  std::list<WorkBlock*> listWorkQ QN_GUARDED_BY(its_Work_CV);
};

// The daemon's three workers, made by the core object at start-up and kept
// while the daemon runs; null before. gpTimerWorkerThread runs the core
// object's work and timers and every resource time-out;
// gpEngineTimerWorkerThread the work of the rules-engine bridge and of
// operator requests; gpSubscriberThread the validation and event
// registration of resources made at start-up.
extern Worker* gpTimerWorkerThread;
extern Worker* gpEngineTimerWorkerThread;
extern Worker* gpSubscriberThread;
