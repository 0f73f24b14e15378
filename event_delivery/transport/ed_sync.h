/* A plain mutex and a monotonic condition with clang thread-safety
 * annotations, for the controllers of the event-delivery client (the
 * library's EdLock is opaque, so the analysis cannot see it).
 *
 * Timed waits go through the library's clock seam (ed_clock.h), so tests on
 * a virtual clock move time instead of sleeping.
 *
 * Thread safety: the functions are as safe as the pthread calls behind them.
 * The mutex is not recursive: code using it never takes it twice.
 */
#ifndef ED_SYNC_H
#define ED_SYNC_H

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "ed_annotations.h"
#include "ed_clock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ED_CAPABILITY("mutex") EdMutex {
  pthread_mutex_t m;
} EdMutex;

/* Initialisation failures mean the process is out of resources. */
static inline void ed_mutex_init(EdMutex* mu) {
  if (pthread_mutex_init(&mu->m, NULL) != 0) abort();
}
static inline void ed_mutex_destroy(EdMutex* mu) { pthread_mutex_destroy(&mu->m); }
static inline void ed_mutex_lock(EdMutex* mu) ED_ACQUIRE(mu) ED_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&mu->m);
}
static inline void ed_mutex_unlock(EdMutex* mu) ED_RELEASE(mu) ED_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(&mu->m);
}

static inline void ed_cond_init_or_die(pthread_cond_t* cond) {
  if (ed_cond_init(cond) != 0) abort();
}

/* Waits on `cond` with `mu` held until signalled (for hand-overs between
 * threads that always signal; no time is involved). */
static inline void ed_cond_wait(pthread_cond_t* cond, EdMutex* mu) ED_REQUIRES(mu) {
  pthread_cond_wait(cond, &mu->m);
}

/* Waits on `cond` with `mu` held until signalled or the monotonic deadline
 * has passed: 0 when woken (the caller re-checks its predicate), ETIMEDOUT
 * once the deadline has passed. */
static inline int ed_cond_wait_until(pthread_cond_t* cond, EdMutex* mu, const struct timespec* deadline)
    ED_REQUIRES(mu) {
  return ed_clock_timedwait(cond, &mu->m, deadline);
}

#ifdef __cplusplus
}
#endif

#endif
