/* The element pool: an array of element pointers in insertion order, a
 * registry of open iterators, and the safety condition. */
#include "edc_pool.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"

/* Keeps separately allocated elements in one growing pointer array and lets iterators walk it
   while other threads add and remove. Allocation appends, freeing closes the gap and shifts the
   registered iterators, and browsing moves an iterator's index forward. These steps share the
   pool's mutex. A producer that must not outrun its consumers calls EDC_pool_safety_wait, which
   sleeps on a condition variable until frees bring the count down to the low-water mark or the
   pool is released. */
#define M EDC_POOL_MODULE
#define POOL_GROWTH 16

struct edc_pool_iter {
  edc_pool* pool;
  int index; /* position of the element returned last; -1 before the first */
};

struct edc_pool {
  pthread_mutex_t mutex;
  /* Broadcast when the count is at or below the low-water mark, and on release. */
  pthread_cond_t below_limit;
  void** items;
  int count;
  int capacity;
  /* Open iterators are registered here so that a removal can correct their positions. */
  edc_pool_iter** iters;
  int iter_count;
  int iter_capacity;
  size_t element_size;
  int limit;
  int percent;
  int released;
  edc_pool_match_fn match;
};

/* Adds a single step of POOL_GROWTH, which is enough because callers ask for one slot more than
   they use. On failure the old array and capacity stay valid. */
static int grow(void*** array, int* capacity, int needed) {
  if (needed <= *capacity) return 0;
  int cap = *capacity + POOL_GROWTH;
  void** bigger = realloc(*array, (size_t)cap * sizeof **array);
  if (!bigger) return -1;
  *array = bigger;
  *capacity = cap;
  return 0;
}

edc_pool* EDC_init_pool(size_t element_size) { return EDC_init_pool_safe(element_size, 0, 50); }

edc_pool* EDC_init_pool_safe(size_t element_size, int limit, int percent) {
  edc_pool* p = calloc(1, sizeof *p);
  /* A zero element size is refused with the same message as a failed allocation; free accepts the
     null pointer. */
  if (!p || element_size == 0) {
    free(p);
    fputs(EDC_POOL_MSG_OVERFLOW, stderr);
    return NULL;
  }
  pthread_mutex_init(&p->mutex, NULL);
  pthread_cond_init(&p->below_limit, NULL);
  p->element_size = element_size;
  p->limit = limit > 0 ? limit : 0;
  p->percent = percent < 1 ? 1 : (percent > 99 ? 99 : percent);
  return p;
}

/* Takes no lock, so no other thread may still use the pool or wait on it. Iterators die here too
   and must not be freed afterwards. */
void EDC_destroy_pool(edc_pool* p) {
  if (!p) return;
  for (int i = 0; i < p->count; i++) free(p->items[i]);
  for (int i = 0; i < p->iter_count; i++) free(p->iters[i]);
  free(p->items);
  free(p->iters);
  pthread_cond_destroy(&p->below_limit);
  pthread_mutex_destroy(&p->mutex);
  free(p);
}

void EDC_pool_set_match(edc_pool* p, edc_pool_match_fn match) {
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  p->match = match;
  pthread_mutex_unlock(&p->mutex);
}

void* EDC_alloc_pool_elt(edc_pool* p) {
  if (!p) return NULL;
  /* The element is zero-filled and allocated before the lock is taken. The limit is not checked
     here; only EDC_pool_safety_wait holds a producer back. */
  void* e = calloc(1, p->element_size);
  if (!e) return NULL;
  pthread_mutex_lock(&p->mutex);
  if (grow(&p->items, &p->capacity, p->count + 1) != 0) {
    pthread_mutex_unlock(&p->mutex);
    free(e);
    return NULL;
  }
  p->items[p->count++] = e;
  pthread_mutex_unlock(&p->mutex);
  return e;
}

/* Limit 10 at 25 percent gives 2; limit 1 at 50 percent gives 0, raised to 1. No lock is needed,
   as limit and percent stay fixed after creation. */
int EDC_pool_low_water(const edc_pool* p) {
  if (!p || p->limit <= 0) return 0;
  int mark = p->limit * p->percent / 100;
  return mark < 1 ? 1 : mark;
}

int EDC_pool_limit(const edc_pool* p) { return p ? p->limit : 0; }

/* The caller must hold the mutex. */
static void signal_locked(edc_pool* p) {
  if (p->limit > 0 && p->count <= EDC_pool_low_water(p)) pthread_cond_broadcast(&p->below_limit);
}

int EDC_free_pool_elt(edc_pool* p, void* element) {
  if (!p || !element) return -1;
  pthread_mutex_lock(&p->mutex);
  int at = -1;
  for (int i = 0; i < p->count; i++) {
    if (p->items[i] == element) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    pthread_mutex_unlock(&p->mutex);
    return -1;
  }
  /* Closing the gap keeps insertion order. With A, B, C and an iterator at index 1 (B returned),
     removing B moves it to 0, so its next step returns C, now at 1. */
  memmove(p->items + at, p->items + at + 1, (size_t)(p->count - at - 1) * sizeof *p->items);
  p->count--;
  /* An iterator at or behind the removed position steps back with it. */
  for (int i = 0; i < p->iter_count; i++)
    if (p->iters[i]->index >= at) p->iters[i]->index--;
  signal_locked(p);
  pthread_mutex_unlock(&p->mutex);
  /* The element is out of the array by now, so it can be freed outside the lock. */
  free(element);
  return 0;
}

int EDC_get_pool_count(edc_pool* p) {
  if (!p) return 0;
  pthread_mutex_lock(&p->mutex);
  int n = p->count;
  pthread_mutex_unlock(&p->mutex);
  return n;
}

edc_pool_iter* EDC_init_pool_browse(edc_pool* p) {
  if (!p) return NULL;
  edc_pool_iter* it = calloc(1, sizeof *it);
  if (!it) return NULL;
  it->pool = p;
  it->index = -1;
  pthread_mutex_lock(&p->mutex);
  if (grow((void***)&p->iters, &p->iter_capacity, p->iter_count + 1) != 0) {
    pthread_mutex_unlock(&p->mutex);
    free(it);
    return NULL;
  }
  p->iters[p->iter_count++] = it;
  pthread_mutex_unlock(&p->mutex);
  return it;
}

/* Runs under the mutex, so the match function must not call pool operations that lock it. At the
   end the index stays on the last element, so one appended later is still found. */
static void* next_locked(edc_pool_iter* it, int use_key, void* key) {
  edc_pool* p = it->pool;
  while (it->index + 1 < p->count) {
    void* e = p->items[++it->index];
    if (!use_key || !p->match || p->match(e, key)) return e;
  }
  return NULL;
}

void* EDC_pool_browse_next(edc_pool_iter* it) {
  if (!it) return NULL;
  pthread_mutex_lock(&it->pool->mutex);
  void* e = next_locked(it, 0, NULL);
  pthread_mutex_unlock(&it->pool->mutex);
  return e;
}

void* EDC_pool_browse_next_match(edc_pool_iter* it, void* key) {
  if (!it) return NULL;
  pthread_mutex_lock(&it->pool->mutex);
  void* e = next_locked(it, 1, key);
  pthread_mutex_unlock(&it->pool->mutex);
  return e;
}

void EDC_free_pool_iterator(edc_pool_iter* it) {
  if (!it) return;
  edc_pool* p = it->pool;
  pthread_mutex_lock(&p->mutex);
  for (int i = 0; i < p->iter_count; i++) {
    if (p->iters[i] == it) {
      /* The last entry fills the hole, since the registry's order does not matter. */
      p->iters[i] = p->iters[--p->iter_count];
      break;
    }
  }
  pthread_mutex_unlock(&p->mutex);
  free(it);
}

void EDC_pool_safety_wait(edc_pool* p) {
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  /* With limit 10 at 50 percent, a producer starts waiting at 10 elements and goes on at 5;
     arriving with 9 it does not wait. */
  if (p->limit > 0 && p->count >= p->limit && !p->released) {
    ED_DIAG(ED_DIAG_TRACE0, M, "Waiting for pool of [%d] elements to be reduced.", p->count);
    /* Woken at the low-water mark, not at the first free slot, so the
     * accept thread does not take connections one at a time. */
    while (p->count > EDC_pool_low_water(p) && !p->released) pthread_cond_wait(&p->below_limit, &p->mutex);
  }
  pthread_mutex_unlock(&p->mutex);
}

void EDC_pool_safety_signal(edc_pool* p) {
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  signal_locked(p);
  pthread_mutex_unlock(&p->mutex);
}

void EDC_pool_safety_release(edc_pool* p) {
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  p->released = 1;
  pthread_cond_broadcast(&p->below_limit);
  pthread_mutex_unlock(&p->mutex);
}

void EDC_pool_safety_rearm(edc_pool* p) {
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  p->released = 0;
  pthread_mutex_unlock(&p->mutex);
}
