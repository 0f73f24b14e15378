/* Detached threads, recursive locks, conditions, polled flags and sleeps. */
#define _GNU_SOURCE
#include "ed_threads.h"

#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <stdio.h>
#include <stdlib.h>

#include "ed_clock.h"
#include "ed_mem.h"
#include "ed_threads_internal.h"

/* Wraps pthreads in a small C interface for detached threads, recursive locks, conditions, polled
   flags and sleeps. runThread passes a heap record to thread_main, which runs the function, keeps
   the running count and frees the record. Conditions count their signals under a mutex, so a
   waiter can tell a signal from a spurious wake-up. Timed waits and sleeps go through the ed_clock
   functions, so a replaced clock governs them too. The polled flags combine a lock with repeated
   short sleeps instead of using a condition variable. */
#define ED_THREAD_BACKOFF_FIRST_US 1000u
#define ED_THREAD_BACKOFF_MAX_US 100000u
#define ED_CONDITION_EX_POLL_MS 100
#define ED_CONDITION_EX_LOCK_NAME "createConditionEx"

struct EdLock {
  pthread_mutex_t mutex;
};

/* A waiter notes the generation on entry and returns once it differs. A signal sent while nobody
   waits is therefore not kept for a later wait. */
struct EdCondition {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  unsigned long generation; /* guarded by mutex; bumped by every signal */
};

/* Lives on the heap because runThread may return before the new thread reads it. */
typedef struct ThreadStart {
  EdThreadFn fn;
  void* argument;
} ThreadStart;

int OQA_threads_enabled = 0;
static int thread_count = 0;
static pthread_once_t thread_init_once = PTHREAD_ONCE_INIT;
static EdThreadCreateFn create_fn = pthread_create;

/* The pointer is a plain variable, so set it while no other thread is in runThread. */
void ed_threads_set_create_fn(EdThreadCreateFn fn) { create_fn = fn ? fn : pthread_create; }

static void check_libc(void) {
  const char* version = gnu_get_libc_version();
  long part[3] = {0, 0, 0};
  int n = 0;
  const char* p = version;
  while (n < 3 && p && *p) {
    char* end = NULL;
    part[n++] = strtol(p, &end, 10);
    if (!end || *end != '.') break;
    p = end + 1;
  }
  /* Packs the version into one number: "2.31" becomes 2031000 and is skipped, "2.2.5" becomes
     2002005 and qualifies. Unparsable text gives 0, which the lower bound rejects. */
  long combined = part[0] * 1000000L + part[1] * 1000L + part[2];
  if (combined >= 1 && combined <= 2002999) {
    /* Only C libraries before 2.3.0 need their thread library started by hand. */
    void (*init)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "__pthread_initialize");
    /* The symbol is looked up at run time, so a library without it yields null and nothing is
       called. */
    if (init) init();
  }
}

void threadInit(void) { pthread_once(&thread_init_once, check_libc); }

/* The count rises once the thread is running, so getThreadCount right after runThread may not
   include it yet. The function must return normally, because pthread_exit inside it would skip the
   decrement and the free. */
static void* thread_main(void* arg) {
  ThreadStart* start = (ThreadStart*)arg;
  __atomic_add_fetch(&thread_count, 1, __ATOMIC_RELAXED);
  start->fn(start->argument);
  __atomic_sub_fetch(&thread_count, 1, __ATOMIC_RELAXED);
  free(start);
  return NULL;
}

/* Failure to prepare the start record or the attributes ends the process, whereas a failed thread
   creation returns -1. EAGAIN is retried without limit, so the call can block for as long as the
   shortage lasts. */
int runThread(EdThreadFn fn, void* argument) {
  threadInit();
  ThreadStart* start = malloc(sizeof *start);
  if (!start) exit(1);
  start->fn = fn;
  start->argument = argument;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) exit(1);
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) exit(1);
  pthread_t thread;
  uint32_t pause_us = ED_THREAD_BACKOFF_FIRST_US;
  int rc;
  /* A temporary lack of resources is waited out with a growing pause
   * rather than retried at full speed. */
  while ((rc = create_fn(&thread, &attr, thread_main, start)) == EAGAIN) {
    doSleepMs(pause_us);
    /* The pauses run 1000, 2000, 4000 and so on to 64000 us; doubling that would pass the cap, so
       they stay at 100000 us. */
    pause_us = pause_us * 2 > ED_THREAD_BACKOFF_MAX_US ? ED_THREAD_BACKOFF_MAX_US : pause_us * 2;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    /* No thread was created to take over the record, so it is freed here. */
    free(start);
    return -1;
  }
  return 0;
}

int getThreadCount(void) { return __atomic_load_n(&thread_count, __ATOMIC_RELAXED); }

pthread_t getThreadID(void) { return pthread_self(); }

int runAsThread(void* ignored) {
  (void)ignored;
  return 0;
}

/* The name is ignored. The mutex is recursive: its owner may take it again, and must release it as
   many times as it took it. */
EdLock* createLock(const char* name) {
  (void)name;
  EdLock* lock = malloc(sizeof *lock);
  if (!lock) return NULL;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    free(lock);
    return NULL;
  }
  int ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
           pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0 &&
           pthread_mutex_init(&lock->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    free(lock);
    return NULL;
  }
  return lock;
}

int takeLock(EdLock* lock) {
  if (!lock) return -1;
  return pthread_mutex_lock(&lock->mutex) == 0 ? 0 : -1;
}

int takeLockEx(EdLock* lock) { return takeLock(lock); }

int releaseLock(EdLock* lock) {
  if (!lock) return -1;
  return pthread_mutex_unlock(&lock->mutex) == 0 ? 0 : -1;
}

int releaseLockEx(EdLock* lock) { return releaseLock(lock); }

/* Returns 0 when taken, EBUSY when another thread holds it and -1 for errors. The owner's own
   attempt succeeds and adds one more level to release. */
int tryLock(EdLock* lock) {
  if (!lock) return -1;
  int rc = pthread_mutex_trylock(&lock->mutex);
  if (rc == 0) return 0;
  return rc == EBUSY ? EBUSY : -1;
}

/* The record is freed even when destroying the mutex fails, so the pointer is dead after either
   result. */
int destroyLock(EdLock* lock) {
  if (!lock) return -1;
  int rc = pthread_mutex_destroy(&lock->mutex);
  free(lock);
  return rc == 0 ? 0 : -1;
}

static int condition_init(EdCondition* cond) {
  cond->generation = 0;
  int rc = ed_cond_init(&cond->cond);
  if (rc != 0) return rc;
  rc = pthread_mutex_init(&cond->mutex, NULL);
  /* Undoes the first half, so after a failure the caller has just the record's memory to free. */
  if (rc != 0) pthread_cond_destroy(&cond->cond);
  return rc;
}

static void condition_fini(EdCondition* cond) {
  pthread_cond_destroy(&cond->cond);
  pthread_mutex_destroy(&cond->mutex);
}

EdCondition* createCondition(void) {
  EdCondition* cond = doMalloc(sizeof *cond);
  if (!cond) return NULL;
  if (condition_init(cond) != 0) {
    doFree(cond);
    return NULL;
  }
  return cond;
}

int waitOnCondition(EdCondition* cond) {
  if (!cond) return EINVAL;
  pthread_mutex_lock(&cond->mutex);
  unsigned long seen = cond->generation;
  while (cond->generation == seen) pthread_cond_wait(&cond->cond, &cond->mutex);
  pthread_mutex_unlock(&cond->mutex);
  return 0;
}

/* Waits with cond->mutex held until a signal newer than `seen` or the deadline. */
static int wait_until_locked(EdCondition* cond, unsigned long seen, const struct timespec* deadline) {
  while (cond->generation == seen) {
    /* After a timeout the generation is compared once more, so a signal that came while the mutex
       was being retaken counts as a wake-up. */
    if (ed_clock_timedwait(&cond->cond, &cond->mutex, deadline) == ETIMEDOUT)
      return cond->generation == seen ? ETIMEDOUT : 0;
  }
  return 0;
}

int waitCondition(EdCondition* cond, long seconds, long microseconds) {
  if (!cond) return EINVAL;
  struct timespec deadline;
  /* The deadline is fixed once, before locking, so spurious wake-ups and time spent waiting for
     the mutex do not lengthen the wait. */
  ed_clock_deadline(&deadline, seconds, microseconds);
  pthread_mutex_lock(&cond->mutex);
  int rc = wait_until_locked(cond, cond->generation, &deadline);
  pthread_mutex_unlock(&cond->mutex);
  return rc;
}

int signalCondition(EdCondition* cond) {
  if (!cond) return EINVAL;
  /* Signalling under the mutex: a waiter between its check and its wait
   * cannot miss the wake-up. */
  pthread_mutex_lock(&cond->mutex);
  /* One waiter is woken, but another that wakes by itself also sees the new generation and
     returns. */
  ++cond->generation;
  int rc = pthread_cond_signal(&cond->cond);
  pthread_mutex_unlock(&cond->mutex);
  return rc;
}

/* No thread may still be waiting on the condition when it is destroyed. */
int destroyCondition(EdCondition* cond) {
  if (!cond) return 0;
  condition_fini(cond);
  doFree(cond);
  return 0;
}

/* The argument is in microseconds despite the name: 1500000 sleeps 1 s plus 500000 us. */
int doSleepMs(uint32_t microseconds) {
  EdCondition cond;
  int rc = condition_init(&cond);
  if (rc != 0) return rc;
  struct timespec deadline;
  pthread_mutex_lock(&cond.mutex);
  ed_clock_deadline(&deadline, (long)(microseconds / 1000000u), (long)(microseconds % 1000000u));
  /* Nothing signals this private condition: every return before the
   * deadline is spurious. */
  while (ed_clock_timedwait(&cond.cond, &cond.mutex, &deadline) != ETIMEDOUT) {
  }
  pthread_mutex_unlock(&cond.mutex);
  condition_fini(&cond);
  return 0;
}

int doSleep(uint32_t seconds) {
  uint64_t us = (uint64_t)seconds * 1000000u;
  /* The microsecond count must fit 32 bits: 4294 s passes unchanged, while 4295 s and more are cut
     to about 4294.97 s. */
  return doSleepMs(us > UINT32_MAX ? UINT32_MAX : (uint32_t)us);
}

ConditionEx* createConditionEx(void) {
  ConditionEx* cond = doMalloc(sizeof *cond);
  if (!cond) return NULL;
  cond->lock = createLock(ED_CONDITION_EX_LOCK_NAME);
  if (!cond->lock) {
    doFree(cond);
    return NULL;
  }
  cond->magic = ED_CONDITION_EX_MAGIC;
  cond->flag = 0;
  return cond;
}

/* The flag stays set until a wait consumes it, so a signal sent before the wait still counts.
   Several signals before one wait merge into one. */
int signalConditionEx(ConditionEx* cond) {
  if (!cond || cond->magic != ED_CONDITION_EX_MAGIC) return 0;
  takeLock(cond->lock);
  cond->flag = 1;
  releaseLock(cond->lock);
  return 1;
}

int waitConditionEx(ConditionEx* cond, int seconds) {
  if (!cond || cond->magic != ED_CONDITION_EX_MAGIC) return -1;
  long budget = (long)seconds * 1000;
  if (budget < 0) return -1;
  for (;;) {
    takeLock(cond->lock);
    int flag = cond->flag;
    /* Reading and clearing happen under one hold of the lock, so a signal cannot slip in between
       and be wiped unseen. */
    cond->flag = 0;
    releaseLock(cond->lock);
    if (flag) return 0;
    doSleepMs(ED_CONDITION_EX_POLL_MS * 1000u);
    budget -= ED_CONDITION_EX_POLL_MS;
    /* The flag is checked before each pause, and a budget of exactly 0 still allows another round.
       Waiting 1 second means 11 checks and 11 pauses, about 1.1 s; 0 seconds means one of each. */
    if (budget < 0) return -1;
  }
}

/* A record whose magic does not match is left alone and gives 0. No thread may still be using the
   flag, since its lock goes too. */
int destroyConditionEx(ConditionEx* cond) {
  if (!cond || cond->magic != ED_CONDITION_EX_MAGIC) return 0;
  destroyLock(cond->lock);
  cond->magic = 0;
  doFree(cond);
  return 1;
}
