/* The library's timers and its sleeps with a switch for single-threaded use
 * (OQA_threads_enabled, ed_threads.h). */
#ifndef ED_TIMERS_H
#define ED_TIMERS_H

#include <stdint.h>

#include "ed_threads.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ed_timer {
  int32_t tag;
  int32_t seconds;
  int32_t microseconds;
  EdCondition* condition;
} ed_timer;

/* A new timer of 5 s without condition (null when memory runs out). */
ed_timer* ed_timer_create(void);
/* Makes the condition and sets the time: 1, or 0 ("bad cond_init" printed). */
int ed_timer_set(ed_timer* timer, int seconds, int microseconds);
ed_timer* ed_timer_new(int seconds, int microseconds);
/* Waits until the timer's time has passed; 0. */
int ed_timer_wait(ed_timer* timer);
/* Destroys the condition; the record stays with the caller. */
void ed_timer_destroy(ed_timer* timer);

/* When threads are enabled, sleeps seconds and milliseconds; 0. The total
 * must stay below 2^32 microseconds (longer requests are cut to that). */
int ed_sleep(uint32_t seconds, uint32_t milliseconds);
/* When threads are enabled, sleeps seconds and microseconds by a timer; 0. */
int ed_sleep22(int seconds, int microseconds);

#ifdef __cplusplus
}
#endif

#endif
