// FollowerThreads: the threads that follow asynchronous command runs
// (CCommand), kept for the next run instead of one being made and ended for
// each: a monitor starts a run per resource per period, and making a
// thread for each run was about a sixth of the daemon's own CPU while it
// monitored hundreds of resources.
//
// A job runs on a thread of its own for as long as it takes (a follower
// blocks on its child's pipes): an idle thread takes it, or a new one is
// made. A thread that has finished a job waits for the next one; beyond
// kMaxIdle waiting threads it ends instead. The threads start with every
// asynchronous signal blocked (as the command objects' own threads did) and
// are detached: the process may end with some of them waiting.
//
// Thread safety: run() may be called from any thread, from a job too.
// Exceptions that escape a job are written to standard error; the thread
// goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

namespace moxa_base::detail {

class FollowerThreads {
 public:
  static constexpr std::size_t kMaxIdle = 16;

  // The process's one set (never destroyed: detached threads may still
  // wait in it while the process ends).
  static FollowerThreads& instance();

  // Runs `job` on a thread of its own. Throws CException with the error of
  // the thread creation when no thread is idle and none can be made; the
  // job has then not run.
  void run(std::function<void()> job);

  // Threads waiting for a job (tests).
  std::size_t idleCount() const;
  // Waits until at least `n` threads wait for a job; false when that has
  // not come within `limit` (tests).
  bool waitIdle(std::size_t n, qn::Duration limit);

 private:
  FollowerThreads() = default;
  // A thread's life: `first`, then queued jobs until too many wait.
  void serve(std::function<void()> first);
  // Hands `job` to an idle thread (taking it) when one is free; false, with
  // `job` untouched, when none is.
  bool handOver(std::function<void()>& job);
  static void runJob(const std::function<void()>& job);

  mutable qn::Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::function<void()>> queued_ QN_GUARDED_BY(mu_);
  // Threads waiting for a job; those beyond queued_.size() are free.
  std::size_t idle_ QN_GUARDED_BY(mu_) = 0;
};

}  // namespace moxa_base::detail
