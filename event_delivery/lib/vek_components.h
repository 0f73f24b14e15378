/* Components that the client interface reaches for: the cache controller
 * (event buffering) and the state correlator. This build provides neither:
 * the functions below refuse with a clear diagnostic, so a handle that asks
 * for buffering (BufferEvents, on when the key is absent) or correlation
 * (UseStateCorrelation) is not created and says why.
 *
 * Thread safety: as the handle (vek_handle.h).
 */
#ifndef VEK_COMPONENTS_H
#define VEK_COMPONENTS_H

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CacheController CacheController;
typedef int (*CC_ProcessFn)(VekHandle *handle, const char *payload, long length);

/* A new controller record (never null). */
CacheController *cc_create(void);
int cc_init(CacheController *cc);
void cc_link_handle(CacheController *cc, VekHandle *handle);
/* 0, or -1 when the buffer cannot be opened. */
int cc_open(CacheController *cc);
/* Sets the sender's process function and starts the sender: 0 or -1. */
int cc_setProcessFunction(CacheController *cc, CC_ProcessFn process);
/* Bytes buffered (> 0), 0 when a cache filter discarded everything, -1. */
int cc_put(CacheController *cc, const char *text);
/* The next event or packet (caller frees) and its length, or null. */
char *cc_get(CacheController *cc, long packet_size, long *length);
int cc_is_flushing(CacheController *cc);
int cc_cache_empty(CacheController *cc);
int cc_commit(CacheController *cc);
int cc_destroy(CacheController *cc);

/* State correlation. */
int init_jvm(VekHandle *handle);                                  /* 1 = available */
int init_state_correlator(VekHandle *handle, char *config_text);  /* takes the text; 1 = created */
int correlate_event(VekHandle *handle, const char *text);         /* 1 = taken */
int delete_state_correlator(VekHandle *handle);                   /* 0 */

#ifdef __cplusplus
}
#endif

#endif
