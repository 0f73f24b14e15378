#include "qn/clock.h"

#include <thread>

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

VirtualClock::VirtualClock()
    : monoBase_(std::chrono::steady_clock::now()), wallBase_(std::chrono::system_clock::now()) {}

MonoTime VirtualClock::now() const { return monoBase_ + Duration(offsetNs_.load()); }

WallTime VirtualClock::wallNow() const {
  return wallBase_ + std::chrono::duration_cast<WallTime::duration>(Duration(offsetNs_.load()));
}

void VirtualClock::advance(Duration d) { offsetNs_.fetch_add(d.count()); }

std::cv_status VirtualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                       MonoTime deadline) {
  // One short real-time slice, then back to the caller, who re-checks its
  // predicate and waits again: virtual time can move at any moment, and a
  // notification is seen within the slice.
  if (now() >= deadline) return std::cv_status::timeout;
  waiters_.fetch_add(1);
  cv.wait_for(lk, kPollSlice);
  waiters_.fetch_sub(1);
  return now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void VirtualClock::sleepUntil(MonoTime deadline) {
  waiters_.fetch_add(1);
  while (now() < deadline) std::this_thread::sleep_for(kPollSlice);
  waiters_.fetch_sub(1);
}

}  // namespace qn
