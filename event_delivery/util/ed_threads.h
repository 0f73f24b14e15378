/* Threads, recursive locks, timed conditions, polled event flags and sleeps.
 *
 * Locks are process-private recursive mutexes: a holder may take one again
 * and must release it as often. A condition carries its own plain mutex;
 * signalCondition signals with that mutex held and wakes only waiters that
 * started waiting before it (a signal is not remembered: use ConditionEx for
 * a guaranteed hand-over). All deadlines are monotonic (ed_clock.h).
 */
#ifndef ED_THREADS_H
#define ED_THREADS_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EdLock EdLock;
typedef struct EdCondition EdCondition;

#define ED_CONDITION_EX_MAGIC 0xA5C0771Fu

typedef struct ConditionEx {
  uint32_t magic; /* ED_CONDITION_EX_MAGIC while valid */
  EdLock* lock;
  int flag; /* 1 = signalled; guarded by lock */
} ConditionEx;

typedef void* (*EdThreadFn)(void* argument);

/* Process-wide switch: until set, ed_sleep and ed_sleep22 return at once. */
extern int OQA_threads_enabled; /* read and written atomically */

void threadInit(void);
/* Starts a detached thread running fn(argument). 0 when started; -1 when
 * creation failed for a reason other than a temporary shortage (EAGAIN, which
 * is retried with a growing pause). */
int runThread(EdThreadFn fn, void* argument);
int getThreadCount(void);
pthread_t getThreadID(void);
int runAsThread(void* ignored);

/* `name` says what the lock guards; it is not stored. Null on failure. */
EdLock* createLock(const char* name);
int takeLock(EdLock* lock); /* 0, or -1 (absent lock / failure) */
int takeLockEx(EdLock* lock);
int releaseLock(EdLock* lock); /* 0, or -1 */
int releaseLockEx(EdLock* lock);
int tryLock(EdLock* lock);     /* 0, EBUSY, or -1 for an absent lock */
int destroyLock(EdLock* lock); /* frees it; 0, or -1 (absent / destroy failed) */

EdCondition* createCondition(void);
/* Waits for a signal without limit; 0. */
int waitOnCondition(EdCondition* cond);
/* Waits for a signal or until now + seconds + microseconds: 0 when signalled,
 * ETIMEDOUT otherwise (EINVAL for an absent condition). */
int waitCondition(EdCondition* cond, long seconds, long microseconds);
int signalCondition(EdCondition* cond);
int destroyCondition(EdCondition* cond);

/* Sleeps `microseconds` through the clock seam; 0, or an error code. */
int doSleepMs(uint32_t microseconds);
int doSleep(uint32_t seconds);

ConditionEx* createConditionEx(void);
int signalConditionEx(ConditionEx* cond); /* 1, or 0 for a bad record */
/* Polls the flag every 100 ms for `seconds`; 0 when found set (and cleared),
 * -1 at the end of the time or for a bad record. */
int waitConditionEx(ConditionEx* cond, int seconds);
int destroyConditionEx(ConditionEx* cond); /* 1, or 0 for a bad record */

#ifdef __cplusplus
}
#endif

#endif
