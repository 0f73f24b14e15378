#include "FollowerThreads.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "moxa_base/CException.h"

namespace moxa_base::detail {

namespace {

// The signals a thread keeps receiving whatever it blocks: they report its
// own faults and cannot be deferred.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

// Blocks every asynchronous signal on this thread for its life, so that a
// thread made meanwhile starts with them blocked.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    for (int sig : kSynchronousSignals) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

FollowerThreads& FollowerThreads::instance() {
  static FollowerThreads* const threads = new FollowerThreads();
  return *threads;
}

bool FollowerThreads::handOver(std::function<void()>& job) {
  qn::MutexLock lk(mu_);
  if (idle_ <= queued_.size()) return false;
  queued_.push_back(std::move(job));
  return true;
}

void FollowerThreads::run(std::function<void()> job) {
  if (handOver(job)) {
    // Woken with the lock free: a thread woken under it would wake only to
    // block on the lock until this one let go of it, a switch to it and
    // back on every run a monitor starts.
    cv_.notify_one();
    return;
  }
  try {
    BlockedSignals blocked;
    std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
  } catch (const std::system_error& e) {
    throw CException(e.code().value(), std::string("Cannot create a thread: ") + e.what());
  }
}

std::size_t FollowerThreads::idleCount() const {
  qn::MutexLock lk(mu_);
  return idle_;
}

bool FollowerThreads::waitIdle(std::size_t n, qn::Duration limit) {
  qn::MutexLock lk(mu_);
  const qn::MonoTime deadline = qn::clock().now() + limit;
  while (idle_ < n) {
    if (lk.waitUntil(idleCv_, deadline) == std::cv_status::timeout) break;
  }
  return idle_ >= n;
}

void FollowerThreads::runJob(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Command follower: a run ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Command follower: a run ended by an exception outside the standard family\n");
  }
}

void FollowerThreads::serve(std::function<void()> first) {
  runJob(first);
  first = nullptr;
  for (;;) {
    std::function<void()> job;
    {
      qn::MutexLock lk(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      idleCv_.notify_all();
      // A wait for work, not for time: no deadline (through the clock, so
      // that a virtual one knows this thread is idle).
      while (queued_.empty()) lk.wait(cv_);
      --idle_;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    runJob(job);
  }
}

}  // namespace moxa_base::detail
