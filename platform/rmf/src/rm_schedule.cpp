// RMSchedule: one thread, a map of operations by due time.
#include "moxa_rmf/RMSchedule.h"

#include <chrono>
#include <exception>

#include "moxa_rmf/RMErrors.h"
#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

thread_local const RMSchedule* tlsRunningSchedule = nullptr;
// How long an empty schedule waits before it looks again (it is woken at
// once when an operation is added).
constexpr std::chrono::hours kIdleWait{24};

RMOperationHandle toHandle(std::uint64_t seq) {
  return reinterpret_cast<RMOperationHandle>(static_cast<std::uintptr_t>(seq));
}
std::uint64_t toSeq(RMOperationHandle h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

RMSchedule::RMSchedule(const char* name) : name_(name != nullptr ? name : "RMSchedule") {
  thread_ = std::thread([this] { run(); });
}

RMSchedule::~RMSchedule() {
  {
    qn::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RMOperationHandle RMSchedule::addOperation(const char* name, RMScheduleFunc fn, void* arg,
                                           const struct timespec& due) {
  if (fn == nullptr) return nullptr;
  const qn::MonoTime when = qn::clock().toMono(due);
  RMOperationHandle h;
  bool first;
  {
    qn::MutexLock lk(mu_);
    const std::uint64_t seq = nextSeq_++;
    const Key key{when, seq};
    const auto added = pending_.emplace(key, Op{name != nullptr ? name : "", fn, arg}).first;
    first = added == pending_.begin();
    index_.emplace(seq, key);
    h = toHandle(seq);
  }
  // The thread waits for the earliest operation: only a new earliest one
  // changes its wait. (A monitor adds one per run, mostly far behind the
  // first; waking the thread for each cost a switch to it and back.)
  if (first) cv_.notify_all();
  return h;
}

RMScheduleResult RMSchedule::removeOperation(RMOperationHandle handle) {
  const std::uint64_t seq = toSeq(handle);
  qn::MutexLock lk(mu_);
  auto it = index_.find(seq);
  if (it != index_.end()) {
    pending_.erase(it->second);
    index_.erase(it);
    return RM_SCHED_REMOVED;
  }
  if (seq != 0 && running_ == seq) return RM_SCHED_RUNNING;
  return RM_SCHED_NOT_FOUND;
}

RMScheduleResult RMSchedule::removeOperationWait(RMOperationHandle handle, int limitSeconds) {
  const std::uint64_t seq = toSeq(handle);
  const bool limited = limitSeconds > 0;
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::seconds(limited ? limitSeconds : 0);
  qn::MutexLock lk(mu_);
  auto it = index_.find(seq);
  if (it != index_.end()) {
    pending_.erase(it->second);
    index_.erase(it);
    return RM_SCHED_REMOVED;
  }
  if (seq == 0 || running_ != seq) return RM_SCHED_NOT_FOUND;
  // Waiting for itself would never end.
  if (tlsRunningSchedule == this) return RM_SCHED_RUNNING;
  while (running_ == seq) {
    if (limited) {
      if (lk.waitUntil(doneCv_, deadline) == std::cv_status::timeout && running_ == seq)
        return RM_SCHED_TIMEOUT;
    } else {
      lk.wait(doneCv_);
    }
  }
  return RM_SCHED_NOT_FOUND;
}

bool RMSchedule::waitUntilNotRunning(const void* arg) {
  if (arg == nullptr || tlsRunningSchedule == this) return false;
  qn::MutexLock lk(mu_);
  bool waited = false;
  while (running_ != 0 && runningArg_ == arg) {
    waited = true;
    lk.wait(doneCv_);
  }
  return waited;
}

std::size_t RMSchedule::pendingCount() const {
  qn::MutexLock lk(mu_);
  return pending_.size();
}

void RMSchedule::run() {
  tlsRunningSchedule = this;
  qn::MutexLock lk(mu_);
  // Whether this thread has told the clock that it works on what the time
  // made due (see below) since it last waited.
  bool working = false;
  while (!stop_) {
    if (pending_.empty()) {
      working = false;
      // A wait with a deadline, not one for work alone: an operation added
      // while the time moves may be due at once, so a virtual clock's
      // waitIdle() must count this thread as one that owes a turn until it
      // has seen the new operation (a thread back from a wait for work
      // owes none, and a test could move the time on before the operation
      // ran, which would then be scheduled again past every later advance).
      lk.waitUntil(cv_, qn::clock().now() + kIdleWait);
      continue;
    }
    auto first = pending_.begin();
    const qn::MonoTime due = first->first.first;
    if (qn::clock().now() < due) {
      working = false;
      lk.waitUntil(cv_, due);
      continue;
    }
    if (!working) {
      // A wait whose deadline has passed returns at once: to a virtual clock
      // it says that this thread now works on what the time made due, so
      // it owes no turn while an operation runs (one may block for long),
      // and one it owed is taken when it next waits. The list may have
      // changed meanwhile: look again.
      working = true;
      lk.waitUntil(cv_, due);
      continue;
    }
    const std::uint64_t seq = first->first.second;
    Op op = std::move(first->second);
    pending_.erase(first);
    index_.erase(seq);
    running_ = seq;
    runningArg_ = op.arg;
    // The lock is released while the operation runs so that it may add and
    // remove operations itself; running_ tells removers that it is under way.
    mu_.unlock();
    try {
      op.fn(op.arg);
    } catch (...) {
      cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      char* text = nullptr;
      if (e != nullptr) cu_get_errmsg_1(e, &text);
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpScheduleOpFailed, "%s: operation %s ended with: %s", name_.c_str(),
                      op.name.c_str(), text != nullptr ? text : "(no text)");
      cu_rel_errmsg_1(text);
      cu_rel_error_1(e);
    }
    mu_.lock();
    running_ = 0;
    runningArg_ = nullptr;
    doneCv_.notify_all();
  }
}

}  // namespace moxa_rmf2v

void RMGetFutureTime(struct timespec* out, std::uint32_t seconds, std::uint32_t nanoseconds) {
  if (out == nullptr) return;
  struct timespec now = qn::clock().wallTimespec();
  std::uint64_t ns = static_cast<std::uint64_t>(now.tv_nsec) + nanoseconds;
  out->tv_sec = now.tv_sec + static_cast<time_t>(seconds) + static_cast<time_t>(ns / 1000000000u);
  out->tv_nsec = static_cast<long>(ns % 1000000000u);
}
