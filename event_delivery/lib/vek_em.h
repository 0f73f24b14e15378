/* Event manager: the operation pointers through which a handle's events
 * leave (straight to the transport controller, or into the cache
 * controller's buffer) and through which received events reach the
 * application's callback.
 *
 * Ownership: one per handle, made by the handle configuration and freed at
 * handle destruction. Thread safety: the pointers are written during handle
 * creation and callback registration only; afterwards any thread calls them.
 */
#ifndef VEK_EM_H
#define VEK_EM_H

#include <stdint.h>

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CacheController;
struct Transport_t;

typedef int (*EM_PutFn)(VekHandle* handle, const char* text, long length);
typedef char* (*EM_GetFn)(VekHandle* handle, long max_size, long* length);
typedef void* (*EM_GetManyFn)(VekHandle* handle, int count);
typedef int (*EM_CallbackFn)(VekHandle* handle, const char* text, long length);

typedef struct EventManager {
  int32_t maxCount;
  int32_t count;
  int16_t cached; /* 1 when events go through a cache controller */
  VekHandle* handle;
  EM_PutFn put;
  EM_GetFn get;
  EM_GetManyFn getMany;
  EM_CallbackFn notify;   /* never set in this system */
  EM_CallbackFn callback; /* the application's */
} EventManager;

EventManager* em_create(void);
void em_init(EventManager* em);
int em_destroy(EventManager* em);
int em_test(EventManager* em);
/* 0 when all exist; -1 no event manager, -2 no handle, -3 no cache
 * controller, -4 no current transport. */
int get_handles(EventManager* em, VekHandle** handle, struct CacheController** cc,
                struct Transport_t** transport);
int em_put_cache_f(VekHandle* handle, const char* text, long length);
char* em_get_cache_f(VekHandle* handle, long max_size, long* length);
int em_flushing_cache(VekHandle* handle);
int em_cache_empty(VekHandle* handle);
/* Delivers a received event to notify or the callback: the length, or -1. */
int em_call_api(VekHandle* handle, const char* text, long length);

#ifdef __cplusplus
}
#endif

#endif
