/* The one time seam of the event-delivery library. Every deadline uses the
 * monotonic clock and every timed wait goes through ed_clock_timedwait, so a
 * test can install its own operations and move time without sleeping.
 *
 * Thread safety: ed_clock_set_ops is safe beside readers (each operation is
 * swapped atomically), but a thread inside the old operations keeps running
 * them; install and remove a clock in set-up and tear-down.
 */
#ifndef ED_CLOCK_H
#define ED_CLOCK_H

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EdClockOps {
  /* Monotonic now. */
  void (*now)(struct timespec* out);
  /* Waits on `cond` (with `mutex` held) until signalled or the monotonic
   * deadline has passed. Returns 0 when woken (the caller re-checks its
   * predicate, so an early or spurious return is allowed) or ETIMEDOUT once
   * the deadline has passed. Conditions passed here were made with
   * ed_cond_init. */
  int (*timedwait)(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
} EdClockOps;

/* Installs `ops` (copied); null restores the system clock. */
void ed_clock_set_ops(const EdClockOps* ops);
void ed_clock_now(struct timespec* out);
int ed_clock_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
/* now + seconds + microseconds, normalised (microseconds may exceed 1e6). */
void ed_clock_deadline(struct timespec* out, long seconds, long microseconds);
/* Initialises a condition variable on the monotonic clock; 0 or an error code. */
int ed_cond_init(pthread_cond_t* cond);

#ifdef __cplusplus
}
#endif

#endif
