#include "qn/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
constexpr auto kPollSlice = std::chrono::milliseconds(1);
// Deadlines further away than this are taken as this far: it keeps the
// arithmetic far from the limits of the clock's representation.
constexpr long long kFarSeconds = 30LL * 366 * 24 * 3600;

// The installed clocks and the threads inside them; never destroyed, like
// the system clock. A thread is "inside" a clock from the moment qn::clock()
// picked it for a call until that call returned, so a clock may end once it
// is no longer installed and no thread is inside it. Plain std::mutex: the
// remover's waits are in real time, which qn::MutexLock's (through this very
// seam) cannot be; every use is in this file. Lock order: a caller's own
// mutex, then `gate`; `swap` before `gate`.
struct Seam {
  std::mutex swap;  // one installation or removal at a time
  std::mutex gate;
  std::condition_variable left;  // a thread left a clock
  // Installed clocks, oldest first; the last one is the process clock.
  std::vector<Clock*> installed;  // guarded by gate
  // How many threads are inside each clock; only the process clock gains.
  std::unordered_map<const Clock*, int> inside;  // guarded by gate
  // The conditions the threads inside wait on, with their clock: notified
  // while the clock is being removed. An entry lives while its thread is
  // inside (both under gate), so its condition is alive while it is here.
  std::vector<std::pair<const Clock*, std::condition_variable*>> parked;  // guarded by gate
  // installed.back(), or null: "none installed" is told without a lock, so
  // the system clock's path takes none.
  std::atomic<Clock*> current{nullptr};
  // setClockRemovalBound(), in nanoseconds.
  std::atomic<std::int64_t> removalBoundNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
};
Seam& seam() {
  static Seam* const s = new Seam;
  return *s;
}

// One call's hold on the process clock; `parkOn` (if any) is the condition
// the call waits on, notified should the clock be removed meanwhile.
class Held {
 public:
  explicit Held(std::condition_variable* parkOn = nullptr) : parkOn_(parkOn) {
    Seam& s = seam();
    std::lock_guard<std::mutex> lk(s.gate);
    if (s.installed.empty()) return;
    clock_ = s.installed.back();
    ++s.inside[clock_];
    if (parkOn_ != nullptr) s.parked.emplace_back(clock_, parkOn_);
  }
  ~Held() {
    if (clock_ == nullptr) return;
    Seam& s = seam();
    std::lock_guard<std::mutex> lk(s.gate);
    if (parkOn_ != nullptr) {
      const std::pair<const Clock*, std::condition_variable*> mine(clock_, parkOn_);
      s.parked.erase(std::find(s.parked.begin(), s.parked.end(), mine));
    }
    auto it = s.inside.find(clock_);
    if (--it->second == 0) {
      s.inside.erase(it);
      s.left.notify_all();
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Null when none is installed: the system clock serves.
  Clock* clock() const { return clock_; }
  // False once the clock held is no longer the process clock.
  bool stillCurrent() const { return seam().current.load(std::memory_order_acquire) == clock_; }

 private:
  Clock* clock_ = nullptr;
  std::condition_variable* const parkOn_;
};

bool noneInstalled() { return seam().current.load(std::memory_order_acquire) == nullptr; }

// What a removal that cannot end says before it aborts.
constexpr const char* kStuckInside =
    "qn::clock: a clock is being removed or destroyed while %d thread(s) are still inside one of its waits, "
    "%lld ms after they were woken; ending it would leave them in freed memory. A clock must outlive every "
    "thread that waits on it (install it before those threads start, or stop them before it ends), and its "
    "removal must not hold a lock that one of them needs to leave its wait. Aborting.\n";

[[noreturn]] void stuckInside(int threads, Duration waited) {
  std::fprintf(stderr, kStuckInside, threads,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  std::fflush(stderr);
  std::abort();
}

// With `gate` held by `lk`, once `c` is no longer the process clock (so no
// thread enters it): wakes the threads inside it and returns once they
// left. It notifies again each slice: a thread may have parked but not yet
// begun to wait when it was first notified. Past the removal bound the
// process aborts (stuckInside): those threads cannot leave, and returning
// would let the clock end under them.
void waitUntilLeft(Seam& s, std::unique_lock<std::mutex>& lk, const Clock* c) {
  const auto start = std::chrono::steady_clock::now();
  const Duration bound(s.removalBoundNs.load());
  while (s.inside.count(c) != 0) {
    const Duration waited = std::chrono::steady_clock::now() - start;
    if (waited >= bound) stuckInside(s.inside.at(c), waited);
    for (const auto& [clock, cv] : s.parked) {
      if (clock == c) cv->notify_all();
    }
    s.left.wait_for(lk, kPollSlice);
  }
}

// With `swap` held: takes `c` out of the installed clocks, wherever it is,
// and returns once no thread is inside it.
void removeInstalled(Clock* c) {
  Seam& s = seam();
  std::unique_lock<std::mutex> lk(s.gate);
  auto it = std::find(s.installed.begin(), s.installed.end(), c);
  if (it == s.installed.end()) return;
  s.installed.erase(it);
  s.current.store(s.installed.empty() ? nullptr : s.installed.back(), std::memory_order_release);
  waitUntilLeft(s, lk, c);
}

// What qn::clock() is: each call goes to the process clock of the moment
// and holds it until it returns. The waits of a virtual clock are slices,
// so a removal is seen within one; a sleep on one is made of such waits.
class CurrentClock final : public Clock {
 public:
  MonoTime now() const override {
    if (noneInstalled()) return systemClock().SystemClock::now();
    Held h;
    return h.clock() != nullptr ? h.clock()->now() : systemClock().SystemClock::now();
  }
  WallTime wallNow() const override {
    if (noneInstalled()) return systemClock().SystemClock::wallNow();
    Held h;
    return h.clock() != nullptr ? h.clock()->wallNow() : systemClock().SystemClock::wallNow();
  }
  void nowPair(MonoTime* mono, WallTime* wall) const override {
    if (noneInstalled()) return systemClock().SystemClock::nowPair(mono, wall);
    Held h;
    if (h.clock() != nullptr) return h.clock()->nowPair(mono, wall);
    systemClock().SystemClock::nowPair(mono, wall);
  }
  std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           MonoTime deadline) override {
    if (noneInstalled()) return systemClock().SystemClock::waitUntil(cv, lk, deadline);
    Held h(&cv);
    if (h.clock() == nullptr) return systemClock().SystemClock::waitUntil(cv, lk, deadline);
    return h.clock()->waitUntil(cv, lk, deadline);
  }
  void waitNoDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk) override {
    if (noneInstalled()) return cv.wait(lk);
    Held h(&cv);
    if (h.clock() == nullptr) return cv.wait(lk);
    h.clock()->waitNoDeadline(cv, lk);
  }
  // A sleep returns early when its clock is removed: its deadline was read
  // on that clock's time line, which the next clock need not share, so the
  // sleeper had better look at the time again.
  void sleepUntil(MonoTime deadline) override {
    if (noneInstalled()) return systemClock().SystemClock::sleepUntil(deadline);
    std::mutex m;
    std::condition_variable cv;  // never notified but by a removal
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      Held h(&cv);
      if (h.clock() == nullptr) {
        lk.unlock();
        return systemClock().SystemClock::sleepUntil(deadline);
      }
      if (h.clock()->waitUntil(cv, lk, deadline) == std::cv_status::timeout || !h.stillCurrent()) return;
    }
  }
};
}  // namespace

Clock& clock() {
  static CurrentClock* const c = new CurrentClock;
  return *c;
}

void removeClock(Clock* c) {
  if (c == nullptr) return;
  std::lock_guard<std::mutex> swap(seam().swap);
  removeInstalled(c);
}

Duration setClockRemovalBound(Duration bound) {
  return Duration(seam().removalBoundNs.exchange(bound.count()));
}

// Non-null: installs `c` over the process clock; the threads inside the one
// it covers are woken and left it before this returns (they go on on `c`).
// Null: removes the latest clock installed (scoped clocks nest), as above.
void setClock(Clock* c) {
  Seam& s = seam();
  std::lock_guard<std::mutex> swap(s.swap);
  if (c == nullptr) {
    Clock* latest = nullptr;
    {
      std::lock_guard<std::mutex> lk(s.gate);
      if (!s.installed.empty()) latest = s.installed.back();
    }
    if (latest != nullptr) removeInstalled(latest);
    return;
  }
  std::unique_lock<std::mutex> lk(s.gate);
  const Clock* covered = s.installed.empty() ? nullptr : s.installed.back();
  // The dispatcher itself would call itself; the current clock is in place.
  if (c == &clock() || c == covered) return;
  s.installed.push_back(c);
  s.current.store(c, std::memory_order_release);
  // Covered, it gains no thread; those inside it leave as at a removal.
  if (covered != nullptr) waitUntilLeft(s, lk, covered);
}

MonoTime Clock::toMono(const struct timespec& wallDeadline) const {
  // Worked out as a distance in seconds from now: a deadline as a count of
  // nanoseconds since the epoch overflows past the year 2262, and "wait for
  // ever" is often written as the largest time_t.
  MonoTime monoNow;
  WallTime wallNowT;
  nowPair(&monoNow, &wallNowT);
  const auto wallNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wallNowT.time_since_epoch()).count();
  struct timespec wallNowTs;
  wallNowTs.tv_sec = static_cast<time_t>(wallNs / 1000000000);
  wallNowTs.tv_nsec = static_cast<long>(wallNs % 1000000000);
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
  // waited on the clock before, for an answer). So is a turn another
  // thread's advance() made it owe while it waited on the clock: it is
  // here now, not on its way back to that wait, and would otherwise keep
  // its own waitIdle() waiting for itself.
  void oweAllWaiting() {  // with mu held
    const std::thread::id self = std::this_thread::get_id();
    owed.erase(self);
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
  // Its ScopedVirtualClock has removed it already, unless scopes ended out
  // of order; either way it must not end installed or under a thread.
  {
    Seam& s = seam();
    std::lock_guard<std::mutex> swap(s.swap);
    removeInstalled(this);
  }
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

void VirtualClock::nowPair(MonoTime* mono, WallTime* wall) const {
  const Duration offset(offsetNs_.load());
  *mono = monoBase_ + offset;
  *wall = wallBase_ + std::chrono::duration_cast<WallTime::duration>(offset);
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
