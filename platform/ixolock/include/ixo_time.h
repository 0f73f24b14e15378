/* Deadlines for the lock library and its users.
 *
 * ixo_getCurrentTime() gives the wall-clock time (the time line of
 * CLOCK_REALTIME and of pthread_cond_timedwait) plus an interval. Interval 0
 * is the current time. The time comes from the process clock seam, so tests
 * that install a virtual clock see virtual time here as well.
 *
 * Thread safety: may be called from any thread.
 * Usable from C and C++. */
#ifndef IXO_TIME_H
#define IXO_TIME_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores now + seconds + nanoseconds in *out, normalised so that tv_nsec lies
 * in 0..999999999. Negative intervals are allowed. A result that would not
 * fit in time_t is clamped to the largest (or smallest) value.
 * Returns 0, or EINVAL when out is null (nothing is written). */
int ixo_getCurrentTime(struct timespec* out, long seconds, long nanoseconds);

#ifdef __cplusplus
}
#endif

#endif /* IXO_TIME_H */
