/* Transport controller: holds a handle's ordered transport list, activates
 * transports lazily, keeps one of them active, sends each payload with the
 * primary's retry policy and fails over along the list.
 *
 * This build has no receiver thread: TC_start_receiver refuses with a clear
 * diagnostic. tc_get_f polls the transports on the caller's thread.
 *
 * Ownership: the controller owns its list items, their names and their
 * Transport_t records. It writes the handle's currentTransport and
 * currentTransportType.
 * Thread safety: tc_put_f runs on one thread at a time per handle (the
 * caller's, or a buffering sender's); the controller takes no lock for it.
 */
#ifndef ED_TC_H
#define ED_TC_H

#include <stdint.h>

#include "ed_slist.h"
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
/* Ranks of list items. */
enum { TC_RANK_PRIMARY = 1, TC_RANK_OTHER = 2 };

typedef int (*TC_ProcessFn)(VekHandle *handle, const char *payload, long length);

typedef struct tl_item {
  char *name;
  int sequence; /* 1-based */
  int activated;
  int rank;
  Transport_t *transport;
} tl_item;

typedef struct TransportController {
  int receiverState;
  int receiverStop;
  int currXport;         /* sequence of the active transport, 0 = none */
  int lastsuccess_Xport;
  int wrapCount;
  VekHandle *handle;
  TC_ProcessFn process;
  void *receiverControl;
  SList *transportList;  /* tl_item* */
} TransportController;

TransportController *TC_create(void);
int TC_init(TransportController *tc);
int TC_setProcess(TransportController *tc, TC_ProcessFn process);
/* One item per name of the handle's list; the number created. */
int TC_init_transport_list(TransportController *tc);
/* Selects and activates the first transport: its sequence (1), or 0 / -1. */
int TC_primaryTransport(TransportController *tc, const char *location, uint16_t port,
                        int transport_option, int connection_mode, int delivery_mode);
int tc_doNewTransport(TransportController *tc, int which, const char *location, uint16_t port,
                      int transport_option, int connection_mode, int delivery_mode);

/* Bytes sent (> 0) or -1. */
int tc_put_f(VekHandle *handle, const char *payload, long length);
/* A payload (caller frees) and its length, or null. */
char *tc_get_f(VekHandle *handle, long packet_size, long *length);
void *tc_get_many_f(VekHandle *handle, int count);
int tc_stop_receivers(VekHandle *handle, int check);
int TC_start_receiver(VekHandle *handle);

Transport_t *TC_get_transport_byseq(TransportController *tc, int sequence);
Transport_t *TC_get_transport_byrank(TransportController *tc, int rank);
int TC_numTransports(TransportController *tc);
void TC_test(TransportController *tc);
int TC_destroy(TransportController *tc);

#ifdef __cplusplus
}
#endif

#endif
