/*
 * Adds a signed interval to the current wall-clock time and gives a normalised timespec. Seconds
 * that leave the range of time_t are clamped to its nearest end instead of wrapping.
 */
#include "ixo_time.h"

#include <cerrno>
#include <limits>

#include "qn/clock.h"

namespace {

constexpr long kNsPerSec = 1000000000L;

time_t saturatingAdd(time_t a, long long b) {
  time_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
  }
  return out;
}

}  // namespace

extern "C" int ixo_getCurrentTime(struct timespec* out, long seconds, long nanoseconds) {
  if (out == nullptr) return EINVAL;
  struct timespec now = qn::clock().wallTimespec();
  // Fold the nanoseconds first so that no sum below can overflow a long.
  long long carry = nanoseconds / kNsPerSec;
  long ns = now.tv_nsec + nanoseconds % kNsPerSec;
  if (ns >= kNsPerSec) {
    ns -= kNsPerSec;
    ++carry;
  } else if (ns < 0) {
    // With 0.2 s on the clock and -0.5 s to add, ns is -300000000; borrowing one second makes it
    // 700000000.
    ns += kNsPerSec;
    --carry;
  }
  time_t sec = saturatingAdd(now.tv_sec, seconds);
  sec = saturatingAdd(sec, carry);
  out->tv_sec = sec;
  out->tv_nsec = ns;
  return 0;
}
