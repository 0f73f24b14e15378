/* Event manager. */
#include "vek_em.h"

#include <stdio.h>
#include <stdlib.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_components.h"
#include "vek_handle.h"

/* Connects a handle's events to its cache controller and passes received events to the
   application. The handle configuration installs the put and get functions here as the manager's
   operation pointers when buffering is on. Every cache function first checks for a cache
   controller, so a handle without one gets a fixed answer: an error, null, not flushing, or empty. */
#define EM_TEST_FORMAT "EM test maxCount: %ld\n"

EventManager* em_create(void) {
  EventManager* em = ed_xcalloc(1, sizeof *em);
  em->maxCount = 1;
  return em;
}

void em_init(EventManager* em) { (void)em; }

int em_destroy(EventManager* em) {
  if (!em) return 0;
  em->put = NULL;
  free(em);
  return 0;
}

int em_test(EventManager* em) {
  printf(EM_TEST_FORMAT, em ? (long)em->maxCount : 0L);
  return 0;
}

/* Outputs are written step by step, so a negative result keeps those already set: at -3, handle is
   filled and cc set to null, but transport is untouched. */
int get_handles(EventManager* em, VekHandle** handle, struct CacheController** cc,
                struct Transport_t** transport) {
  if (!em) return -1;
  if (handle) *handle = em->handle;
  if (!em->handle) return -2;
  if (cc) *cc = em->handle->cacheController;
  if (!em->handle->cacheController) return -3;
  if (transport) *transport = em->handle->currentTransport;
  if (!em->handle->currentTransport) return -4;
  return 0;
}

int em_put_cache_f(VekHandle* handle, const char* text, long length) {
  (void)length;
  if (!handle || !handle->eventManager || !handle->cacheController) return -1;
  /* No current transport is fine: the event waits in the buffer. */
  return cc_put(handle->cacheController, text);
}

char* em_get_cache_f(VekHandle* handle, long max_size, long* length) {
  if (length) *length = 0;
  if (!handle || !handle->eventManager || !handle->cacheController) return NULL;
  return cc_get(handle->cacheController, max_size, length);
}

int em_flushing_cache(VekHandle* handle) {
  if (!handle || !handle->cacheController) return 0;
  return cc_is_flushing(handle->cacheController);
}

int em_cache_empty(VekHandle* handle) {
  if (!handle || !handle->cacheController) return 1;
  return cc_cache_empty(handle->cacheController);
}

/* A negative result from notify falls through to callback, so one event may reach both. Success
   returns the given length, not the function's own result. */
int em_call_api(VekHandle* handle, const char* text, long length) {
  if (!handle || !handle->eventManager) return -1;
  EventManager* em = handle->eventManager;
  elog("em_call_api");
  if (em->notify && em->notify(handle, text, 0) >= 0) return (int)length;
  if (em->callback && em->callback(handle, text, length) >= 0) return (int)length;
  return -1;
}
