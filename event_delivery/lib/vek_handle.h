/* The delivery handle record: every component of the event-delivery client
 * hangs from one handle (configuration copy, event buffer, cache controller,
 * transport controller and its transports, event manager, correlator).
 *
 * Ownership: a handle is allocated zeroed and freed only by the client
 * interface (vek_api.h); every pointer field below is owned by the handle,
 * made while it is created and released while it is destroyed.
 *
 * Thread safety: the record is written only during creation and destruction,
 * which callers must not overlap with other calls on the same handle;
 * afterwards its components read it from any thread. `destroying` is the one
 * field written while other threads may run: use the accessors below.
 *
 * Handle mode (1 send, 2 receive) is not stored here: it lives in the
 * delivery mode of the current transport's TransportInfo (vek_transport.h).
 */
#ifndef VEK_HANDLE_H
#define VEK_HANDLE_H

#include <stdint.h>
#include <stdio.h>

#include "kuv_codeset.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handle modes. */
enum { VEK_MODE_SEND = 1, VEK_MODE_RECEIVE = 2 };

/* Most server locations a handle keeps. */
#define VEK_MAX_SERVER_LOCATIONS 8
/* Retry interval when RetryInterval is absent or 0. */
#define VEK_DEFAULT_RETRY_INTERVAL 120
/* Ping calls when PingTimeout is set and NumberOfPingCalls is 0. */
#define VEK_DEFAULT_PING_CALLS 3

struct EventManager;
struct TransportController;
struct Transport_t;
struct CacheController;
struct EventCache;

struct VekHandle {
  AgentInfo* agentInfo; /* must stay first: see VEK_HANDLE_AGENT_INFO */
  char* serverLocations[VEK_MAX_SERVER_LOCATIONS];
  int locationCount;
  FILE* testStream;  /* closed by destruction when open */
  int retryInterval; /* seconds */
  int pingTimeout;
  int pingCalls;
  kuv_cs* localCodeSet;
  kuv_cs* serverCodeSet;
  uint8_t in_flush_events; /* put path neither filters, converts nor normalises */
  uint8_t testMode;
  uint8_t noUtf8Conversion;
  struct EventCache* cacheHandler;
  struct CacheController* cacheController; /* null when buffering is off */
  int currentTransportType;
  struct Transport_t* currentTransport; /* set by the transport controller */
  struct EventManager* eventManager;
  struct TransportController* transportController;
  int transportCount;
  char** transportNames;
  uint8_t useStateCorrelation;
  char* stateCorrelationConfigURL;
  void* stateCorrelator;
  int destroying; /* 1 once destruction began; use the accessors */
};

static inline void vek_handle_set_destroying(VekHandle* handle) {
  __atomic_store_n(&handle->destroying, 1, __ATOMIC_RELEASE);
}
static inline int vek_handle_is_destroying(const VekHandle* handle) {
  return handle != 0 && __atomic_load_n(&handle->destroying, __ATOMIC_ACQUIRE) != 0;
}

/* A zeroed record (memory exhaustion ends the process). */
VekHandle* vek_handle_alloc(void);
/* Frees the record itself (its components must be released before). */
void vek_handle_free(VekHandle* handle);
/* Records allocated and not yet freed, and records allocated in all, since
 * the process started (for leak reports and tests). */
long vek_handle_live_count(void);
long vek_handle_created_count(void);

/* The handle's mode: the current transport's delivery mode, or 0 when the
 * handle has no current transport (such a handle passes every mode guard). */
int vek_handle_mode(const VekHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
