#include "qn/clock.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qn/mutex.h"

namespace qn {

namespace {
// Never destroyed: threads that still wait or read the time while the
// process exits would otherwise call into a destroyed clock.
SystemClock& systemClock() {
  static SystemClock* const c = new SystemClock;
  return *c;
}
// The installed clock; null stands for the system clock.
std::atomic<Clock*> gClock{nullptr};
constexpr auto kPollSlice = std::chrono::milliseconds(1);
// Deadlines further away than this are taken as this far: it keeps the
// arithmetic far from the limits of the clock's representation.
constexpr long long kFarSeconds = 30LL * 366 * 24 * 3600;
}  // namespace

Clock& clock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c != nullptr ? *c : systemClock();
}

void setClock(Clock* c) { gClock.store(c, std::memory_order_release); }

MonoTime Clock::toMono(const struct timespec& wallDeadline) const {
  // Worked out as a distance in seconds from now: a deadline as a count of
  // nanoseconds since the epoch overflows past the year 2262, and "wait for
  // ever" is often written as the largest time_t.
  const struct timespec wallNowTs = wallTimespec();
  const MonoTime monoNow = now();
  long long ds;
  if (__builtin_sub_overflow(static_cast<long long>(wallDeadline.tv_sec),
                             static_cast<long long>(wallNowTs.tv_sec), &ds)) {
    ds = wallDeadline.tv_sec > wallNowTs.tv_sec ? kFarSeconds : -kFarSeconds;
  }
  if (ds > kFarSeconds) return monoNow + std::chrono::seconds(kFarSeconds);
  if (ds < -kFarSeconds) return monoNow - std::chrono::seconds(kFarSeconds);
  return monoNow + std::chrono::seconds(ds) +
         std::chrono::nanoseconds(wallDeadline.tv_nsec - wallNowTs.tv_nsec);
}

struct timespec Clock::wallTimespec() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

std::cv_status SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                      MonoTime deadline) {
  return cv.wait_until(lk, deadline);
}

void SystemClock::sleepUntil(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

// What waitIdle() needs to know of the threads that wait on a virtual
// clock. Lock order: a waiter's own mutex, then `mu`. A plain std::mutex:
// the waits on it are in real time (a test's patience), which qn::MutexLock
// does not offer on purpose; every use is in this file. The time is read
// under `mu` wherever a turn is counted, and advance() moves it under `mu`,
// so a turn can never count for a time its thread did not see.
struct VirtualClock::Turns {
  std::mutex mu;
  std::condition_variable cv;  // a turn was taken, a thread ended
  enum class State {
    Off,      // working on what its time made due, waiting for work, or new
    Waiting,  // inside waitUntil() or sleepUntil()
    Between,  // left a waitUntil() short of its deadline: back in a moment
  };
  std::unordered_map<std::thread::id, State> threads;  // guarded by mu
  // Threads that were waiting (or between slices) at the last advance() or
  // waitIdle() and have not taken a turn since.
  std::unordered_set<std::thread::id> owed;  // guarded by mu

  // The caller is left out: it moves the time or waits for the others, so
  // it is not busy with what the time made due (a test's own thread often
  // waited on the clock before, for an answer).
  void oweAllWaiting() {  // with mu held
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& [id, st] : threads) {
      if (st != State::Off && id != self) owed.insert(id);
    }
  }
  void forget(std::thread::id id) {
    {
      std::lock_guard<std::mutex> lk(mu);
      threads.erase(id);
      owed.erase(id);
    }
    cv.notify_all();
  }
};

namespace {
// The live virtual clocks, so that a thread's end releases it from each
// (a clock may end before or after the threads that waited on it). Never
// destroyed, like the system clock.
struct LiveClocks {
  qn::Mutex mu;
  std::vector<VirtualClock::Turns*> clocks QN_GUARDED_BY(mu);
};
LiveClocks& liveClocks() {
  static LiveClocks* const l = new LiveClocks;
  return *l;
}
// Set up on a thread's first wait on a virtual clock; its end tells the
// live clocks that the thread will take no more turns.
struct ThreadEndNote {
  bool armed = false;
  ~ThreadEndNote() {
    if (!armed) return;
    LiveClocks& l = liveClocks();
    qn::MutexLock lk(l.mu);
    for (VirtualClock::Turns* t : l.clocks) t->forget(std::this_thread::get_id());
  }
};
thread_local ThreadEndNote tThreadEndNote;
}  // namespace

VirtualClock::VirtualClock()
    : monoBase_(std::chrono::steady_clock::now()),
      wallBase_(std::chrono::system_clock::now()),
      turns_(std::make_unique<Turns>()) {
  LiveClocks& l = liveClocks();
  qn::MutexLock lk(l.mu);
  l.clocks.push_back(turns_.get());
}

VirtualClock::~VirtualClock() {
  LiveClocks& l = liveClocks();
  qn::MutexLock lk(l.mu);
  l.clocks.erase(std::find(l.clocks.begin(), l.clocks.end(), turns_.get()));
}

bool VirtualClock::enterTurn(MonoTime deadline) {
  tThreadEndNote.armed = true;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lk(turns_->mu);
    if (now() >= deadline) {
      // Due: the caller goes to work; a turn is owed until it waits again.
      turns_->threads[self] = Turns::State::Off;
      return false;
    }
    turns_->threads[self] = Turns::State::Waiting;
    turns_->owed.erase(self);
  }
  waiters_.fetch_add(1);
  turns_->cv.notify_all();
  return true;
}

void VirtualClock::leaveTurn(MonoTime deadline) {
  waiters_.fetch_sub(1);
  std::lock_guard<std::mutex> lk(turns_->mu);
  turns_->threads[std::this_thread::get_id()] = now() >= deadline ? Turns::State::Off : Turns::State::Between;
}

void VirtualClock::waitNoDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk) {
  // Going to wait for work is the end of a turn: the thread has seen the
  // time and found nothing left that it could make due.
  tThreadEndNote.armed = true;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(turns_->mu);
    turns_->threads[self] = Turns::State::Off;
    turns_->owed.erase(self);
  }
  turns_->cv.notify_all();
  cv.wait(lk);
}

bool VirtualClock::waitForWaiters(int n, Duration bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lk(turns_->mu);
  auto enough = [&] {
    int waiting = 0;
    for (const auto& [id, st] : turns_->threads) waiting += st == Turns::State::Waiting ? 1 : 0;
    return waiting >= n;
  };
  while (!enough()) {
    // Real time on purpose: the bound is the test's patience, not a
    // deadline of the code under test.
    if (turns_->cv.wait_until(lk, limit) == std::cv_status::timeout) return enough();
  }
  return true;
}

bool VirtualClock::waitIdle(Duration bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lk(turns_->mu);
  turns_->oweAllWaiting();
  while (!turns_->owed.empty()) {
    if (turns_->cv.wait_until(lk, limit) == std::cv_status::timeout) return turns_->owed.empty();
  }
  return true;
}

MonoTime VirtualClock::now() const { return monoBase_ + Duration(offsetNs_.load()); }

WallTime VirtualClock::wallNow() const {
  return wallBase_ + std::chrono::duration_cast<WallTime::duration>(Duration(offsetNs_.load()));
}

void VirtualClock::advance(Duration d) {
  // The threads waiting now owe a turn with the new time (waitIdle); those
  // busy elsewhere will see it when they next look.
  std::lock_guard<std::mutex> lk(turns_->mu);
  offsetNs_.fetch_add(d.count());
  turns_->oweAllWaiting();
}

std::cv_status VirtualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                       MonoTime deadline) {
  // One short real-time slice, then back to the caller, who re-checks its
  // predicate and waits again: virtual time can move at any moment, and a
  // notification is seen within the slice.
  if (!enterTurn(deadline)) return std::cv_status::timeout;
  cv.wait_for(lk, kPollSlice);
  leaveTurn(deadline);
  return now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void VirtualClock::sleepUntil(MonoTime deadline) {
  // Each slice still short of the deadline is a turn: the sleeper has seen
  // the time and goes on sleeping.
  while (enterTurn(deadline)) {
    std::this_thread::sleep_for(kPollSlice);
    leaveTurn(deadline);
  }
}

}  // namespace qn
