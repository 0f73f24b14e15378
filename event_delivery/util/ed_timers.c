/* Library timers and the sleeps that single-threaded use switches off. */
#include "ed_timers.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "ed_mem.h"

#define ED_TIMER_DEFAULT_SECONDS 5
#define ED_SLEEP22_TAG 108

/* Relies on doCalloc for a null condition, which ed_timer_set reads as not made yet and
   ed_timer_wait as nothing to wait on. */
ed_timer* ed_timer_create(void) {
  ed_timer* timer = doCalloc(1, sizeof *timer);
  if (timer) timer->seconds = ED_TIMER_DEFAULT_SECONDS;
  return timer;
}

/* A second call keeps the condition and only replaces the time; when no condition can be made, the
   old time stays as it was. */
int ed_timer_set(ed_timer* timer, int seconds, int microseconds) {
  if (!timer) return 0;
  if (!timer->condition) timer->condition = createCondition();
  if (!timer->condition) {
    printf("bad cond_init\n");
    return 0;
  }
  timer->seconds = seconds;
  timer->microseconds = microseconds;
  return 1;
}

ed_timer* ed_timer_new(int seconds, int microseconds) {
  ed_timer* timer = ed_timer_create();
  if (!timer) return NULL;
  if (!ed_timer_set(timer, seconds, microseconds)) {
    doFree(timer);
    return NULL;
  }
  return timer;
}

int ed_timer_wait(ed_timer* timer) {
  if (!timer || !timer->condition) return 0;
  /* Nobody signals a timer: wait out its whole time. */
  while (waitCondition(timer->condition, timer->seconds, timer->microseconds) != ETIMEDOUT) {
  }
  return 0;
}

void ed_timer_destroy(ed_timer* timer) {
  if (!timer) return;
  destroyCondition(timer->condition);
  /* A cleared pointer lets ed_timer_set make a new condition later and makes a further
     ed_timer_wait return at once. */
  timer->condition = NULL;
}

int ed_sleep(uint32_t seconds, uint32_t milliseconds) {
  if (!__atomic_load_n(&OQA_threads_enabled, __ATOMIC_RELAXED)) return 0;
  /* Widened first, since 4295 s is already 4295000000 us, past UINT32_MAX (4294967295), and would
     wrap to a pause of about 33 ms. */
  uint64_t us = (uint64_t)seconds * 1000000u + (uint64_t)milliseconds * 1000u;
  doSleepMs(us > UINT32_MAX ? UINT32_MAX : (uint32_t)us);
  return 0;
}

int ed_sleep22(int seconds, int microseconds) {
  if (!__atomic_load_n(&OQA_threads_enabled, __ATOMIC_RELAXED)) return 0;
  ed_timer* timer = ed_timer_new(seconds, microseconds);
  if (!timer) return 0;
  timer->tag = ED_SLEEP22_TAG;
  ed_timer_wait(timer);
  ed_timer_destroy(timer);
  doFree(timer);
  return 0;
}
