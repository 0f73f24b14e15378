/* Transport controller: holds a handle's ordered transport list, activates
 * transports lazily, keeps one of them active, sends each payload with the
 * primary's retry policy and fails over along the list; for receive
 * handles it runs a receiver loop that polls the transports every 80 ms and
 * hands what arrives to its process function.
 *
 * Activation: a transport is activated the first time it is selected. An
 * activation that fails leaves the handle without an active transport for
 * the moment; the next send selects the primary again with the arguments
 * TC_primaryTransport was given, so a transport that could not start (a
 * server that was not there yet, a missing directory) is retried with every
 * send instead of stopping delivery for good.
 *
 * Waits: the pauses between send attempts and of the receiver loop go
 * through TC_sleep, which TC_interrupt ends at once; stopping a buffering
 * handle's sender (cc_stop, part of handle destruction) interrupts the
 * controller, so no retry wait delays destruction. Transports with waits of
 * their own should wait through TC_sleep too.
 *
 * Ownership: the controller owns its list items, their names and their
 * Transport_t records. It writes the handle's currentTransport and
 * currentTransportType, atomically and only when they change, since a
 * sender thread may change them while application threads read them.
 * Thread safety: tc_put_f runs on one thread at a time per handle (the
 * caller's, or a buffering sender's); the controller takes no lock for
 * sending. The receiver state, its stop request, the process function and
 * the interruption are guarded by the controller's lock. TC_interrupt and
 * TC_sleep may be called from any thread.
 */
#ifndef ED_TC_H
#define ED_TC_H

#include <pthread.h>
#include <stdint.h>

#include "ed_slist.h"
#include "ed_sync.h"
#include "vek_config.h"
#include "vek_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which transport tc_doNewTransport selects. */
enum {
  TC_SELECT_PRIMARY = 1,
  TC_SELECT_LAST_GOOD = 2,
  TC_SELECT_NEXT = 3,
  TC_SELECT_PRIMARY_AGAIN = 4,
  TC_SELECT_LAST = 5
};
/* Receiver states. */
enum { TC_RECEIVER_RUNNING = 2, TC_RECEIVER_IDLE = 3, TC_RECEIVER_NONE = 5 };
/* Pause of the receiver loop between polls. */
#define TC_RECEIVER_DELAY_MS 80
#define TC_RECEIVER_TAG 'x'
#define TC_RECEIVER_TIMER_TAG 109

/* Ranks of list items. */
enum { TC_RANK_PRIMARY = 1, TC_RANK_OTHER = 2 };

typedef int (*TC_ProcessFn)(VekHandle* handle, const char* payload, long length);

typedef struct tl_item {
  char* name;
  int sequence; /* 1-based */
  int activated;
  int rank;
  Transport_t* transport;
} tl_item;

typedef struct TransportController {
  EdMutex lock;
  pthread_cond_t cond; /* with lock: receiver state, stop request, interruption */
  int receiverState ED_GUARDED_BY(lock);
  int receiverStop ED_GUARDED_BY(lock);
  int receiverThreads ED_GUARDED_BY(lock); /* receiver threads started and not yet ended */
  long receiverRuns ED_GUARDED_BY(lock);   /* receiver loops entered */
  int interrupted ED_GUARDED_BY(lock);
  int currXport; /* sequence of the active transport, 0 = none */
  int lastsuccess_Xport;
  int wrapCount;
  VekHandle* handle;
  TC_ProcessFn process ED_GUARDED_BY(lock);
  void* receiverControl;
  SList* transportList; /* tl_item* */
  /* Arguments of TC_primaryTransport, for activations after a failure. */
  int primaryKnown;
  char* primaryLocation;
  uint16_t primaryPort;
  int primaryOption;
  int primaryConnectionMode;
  int primaryDeliveryMode;
} TransportController;

TransportController* TC_create(void);
int TC_init(TransportController* tc);
int TC_setProcess(TransportController* tc, TC_ProcessFn process);
TC_ProcessFn TC_getProcess(TransportController* tc);
/* One item per name of the handle's list; the number created. */
int TC_init_transport_list(TransportController* tc);
/* Selects and activates the first transport: its sequence (1), or 0 / -1. */
int TC_primaryTransport(TransportController* tc, const char* location, uint16_t port, int transport_option,
                        int connection_mode, int delivery_mode);
int tc_doNewTransport(TransportController* tc, int which, const char* location, uint16_t port,
                      int transport_option, int connection_mode, int delivery_mode);

/* Bytes sent (> 0) or -1. Without an active transport (an earlier
 * activation failed) it first selects the primary again. */
int tc_put_f(VekHandle* handle, const char* payload, long length);
/* A payload (caller frees) and its length, or null. */
char* tc_get_f(VekHandle* handle, long packet_size, long* length);
void* tc_get_many_f(VekHandle* handle, int count);
int tc_stop_receivers(VekHandle* handle, int check);
/* Starts the receiver thread (receive handles) and waits until it runs:
 * 0, or -1 ("tc receiver thread failed!!!!"). Nothing when one runs. */
int TC_start_receiver(VekHandle* handle);
/* Runs the receiver loop on the calling thread until TC_stop_receiver. */
int TC_run_receiver(VekHandle* handle);
/* Asks the receiver loop to end and waits until it has: 0. */
int TC_stop_receiver(TransportController* tc);

/* Sleeps through the clock seam: 0 when the time passed, 1 when the
 * controller is (or becomes) interrupted. Returns 0 at once while threads
 * are not enabled (as ed_sleep). A null controller just sleeps. */
int TC_sleep(TransportController* tc, uint32_t seconds, uint32_t milliseconds);
/* on 1: ends every TC_sleep now and makes later ones return at once, and
 * makes tc_put_f give up after its current attempt; on 0: back to normal. */
void TC_interrupt(TransportController* tc, int on);
int TC_is_interrupted(TransportController* tc);

Transport_t* TC_get_transport_byseq(TransportController* tc, int sequence);
Transport_t* TC_get_transport_byrank(TransportController* tc, int rank);
int TC_numTransports(TransportController* tc);
void TC_test(TransportController* tc);
int TC_destroy(TransportController* tc);

#ifdef __cplusplus
}
#endif

#endif
