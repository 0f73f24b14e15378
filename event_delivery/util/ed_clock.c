/* Monotonic time and timed waits behind one replaceable seam. */
#include "ed_clock.h"

#include <errno.h>
#include <stdatomic.h>

/* Supplies the time source and timed waits for the event-delivery code through two replaceable
   function pointers that start out as the system versions. ed_clock_now and ed_clock_timedwait
   call whichever function is installed, and ed_clock_deadline builds its result on ed_clock_now,
   so an installed clock moves deadlines and waits together. Conditions come from ed_cond_init,
   which ties them to the same monotonic clock. */
static void system_now(struct timespec* out) { clock_gettime(CLOCK_MONOTONIC, out); }

static int system_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  int rc = pthread_cond_timedwait(cond, mutex, deadline);
  return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

typedef void (*ed_now_fn)(struct timespec* out);
typedef int (*ed_timedwait_fn)(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);

/* Each operation is its own atomic word, so a thread that reads the clock
 * while another installs one sees either the old or the new function, never
 * a torn pointer. */
static _Atomic(ed_now_fn) current_now = system_now;
static _Atomic(ed_timedwait_fn) current_timedwait = system_timedwait;

/* A table lacking either function counts as null, so a half-filled one restores both system
   functions. */
void ed_clock_set_ops(const EdClockOps* ops) {
  int valid = ops && ops->now && ops->timedwait;
  atomic_store_explicit(&current_now, valid ? ops->now : system_now, memory_order_release);
  atomic_store_explicit(&current_timedwait, valid ? ops->timedwait : system_timedwait, memory_order_release);
}

void ed_clock_now(struct timespec* out) { atomic_load_explicit(&current_now, memory_order_acquire)(out); }

int ed_clock_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  return atomic_load_explicit(&current_timedwait, memory_order_acquire)(cond, mutex, deadline);
}

void ed_clock_deadline(struct timespec* out, long seconds, long microseconds) {
  struct timespec now;
  ed_clock_now(&now);
  long long sec = (long long)now.tv_sec + seconds;
  /* Nanoseconds are cut to whole microseconds before adding: 10.9 s plus 250000 us gives usec
     1150000, which carries to 11 s and 150000 us. */
  long long usec = now.tv_nsec / 1000 + (long long)microseconds;
  while (usec >= 1000000) {
    usec -= 1000000;
    ++sec;
  }
  while (usec < 0) {
    usec += 1000000;
    --sec;
  }
  out->tv_sec = (time_t)sec;
  out->tv_nsec = (long)(usec * 1000);
}

int ed_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  /* Without this the condition would measure monotonic deadlines against the wall clock. */
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}
