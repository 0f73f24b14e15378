/* Monotonic time and timed waits behind one replaceable seam. */
#include "ed_clock.h"

#include <errno.h>

static void system_now(struct timespec* out) { clock_gettime(CLOCK_MONOTONIC, out); }

static int system_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  int rc = pthread_cond_timedwait(cond, mutex, deadline);
  return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

static const EdClockOps system_ops = {system_now, system_timedwait};
static EdClockOps current_ops = {system_now, system_timedwait};

void ed_clock_set_ops(const EdClockOps* ops) {
  current_ops = (ops && ops->now && ops->timedwait) ? *ops : system_ops;
}

void ed_clock_now(struct timespec* out) { current_ops.now(out); }

int ed_clock_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  return current_ops.timedwait(cond, mutex, deadline);
}

void ed_clock_deadline(struct timespec* out, long seconds, long microseconds) {
  struct timespec now;
  ed_clock_now(&now);
  long long sec = (long long)now.tv_sec + seconds;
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
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}
