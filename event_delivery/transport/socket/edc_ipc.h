/* The receiving side of the client's network path: server sockets, the
 * accept thread that feeds accepted connections into a pool, the
 * process-wide poll set over the pooled connections, reading framed
 * messages from the ready ones and turning each payload into a buffer of
 * whole events (edc_evmsg.h), and the raw replies ("SHUTDOWN",
 * "CONNECTED") a receiving server sends its senders.
 *
 * Senders: the accept thread keeps a connection only when its peer address
 * is one of the senders the parameter block names (edc_senders.h); any
 * other connection is closed at once and counted as closed.
 *
 * Ownership: the pool owns its elements and each element its IPC handle
 * (EDC_IPC_shutdown destroys both). Buffers returned by the receive
 * functions belong to the caller (free). A server handle belongs to the
 * cell the parameter block names; whoever clears the cell destroys it under
 * the handle lock.
 *
 * Thread safety: one accept thread per server runs beside the thread that
 * receives. The accept thread holds the transport lock while it pools a
 * batch; the receiver holds it while it polls and reads; the pool and the
 * poll set lock themselves as well. The accept lock guards the server cell
 * and the batch settings (holding it suspends accepting); the handle lock
 * guards the server handle while the thread accepts on it.
 */
#ifndef EDC_IPC_H
#define EDC_IPC_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "ed_threads.h"
#include "edc_evmsg.h"
#include "edc_pool.h"
#include "edc_senders.h"
#include "eipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EDC_IPC_MODULE "ed_c_ipc"
#define EDC_ACCEPT_MODULE "ed_c_ipc_oqa_accept"
#define EDC_RECV_MSG_MODULE "ed_c_recv_msg"

#define EDC_IPC_MARKER 'I'
#define EDC_KIND_RECEIVER 'E'
#define EDC_KIND_CLIENT 'C'
#define EDC_KIND_NONE ' '
/* Element flags. */
#define EDC_FLAG_PAUSED 0x1
#define EDC_FLAG_READY 0x2
/* Frames read from one ready connection at a time. */
#define EDC_RECV_MAX_FRAMES 30
/* Event size limit when an element carries no transport information. */
#define EDC_DEFAULT_EVENT_LIMIT 4096
#define EDC_ACCEPT_MAX_BATCH 64
#define EDC_CTS_ATTEMPTS 64
#define EDC_CTS_ATTEMPTS_SHUTDOWN 192
#define EDC_ACCEPT_WAIT_US 50000
#define EDC_IDLE_SLEEP_MS 800
#define EDC_CTS_IDLE_SLEEP_MS 1500
#define EDC_ISREADY_WAIT_US 500000
#define EDC_IPC_LOWEST_VERSION 9999
/* Most time a pooled connection may leave a begun frame unfinished before
 * it is given up (the receiving thread waits for it holding the pool). */
#define EDC_FRAME_WAIT_MS 30000
/* Most time a secured connection's handshake may take in the accept thread. */
#define EDC_HANDSHAKE_LIMIT_S 5

/* Receive states of EDC_IPC_recv_one. */
enum { EDC_RECV_OK = 0, EDC_RECV_END = 1, EDC_RECV_ERROR = 2 };

/* Peer-reply texts (writable, as a server may change them). */
extern char EDC_IPC_SHUTDOWN_MSG[16];
extern char EDC_IPC_CONNECTED_MSG[16];
extern char EDC_IPC_END_MSG[4];
extern const char EDC_IPC_MSG_DELIMITOR_STR[2];
extern const char EDC_IPC_FLD_DELIMITOR_STR[2];
extern const char EDC_IPC_SUBFLD_DELIMITOR_STR[2];
/* Context number of the next element (EDC_IPC_POOL_init sets it to 1). */
extern int32_t EDC_IPC_context;

typedef struct EDC_IPC_POOL_ELT EDC_IPC_POOL_ELT;
typedef void (*edc_close_fn)(EDC_IPC_POOL_ELT* element);
typedef int (*edc_match_fn)(EDC_IPC_POOL_ELT* element, void* key);
typedef void (*edc_connection_fn)(EDC_IPC_POOL_ELT* element);

struct EDC_IPC_POOL_ELT {
  char marker1;        /* EDC_IPC_MARKER */
  eipc_handle* handle; /* owned */
  char kind;           /* EDC_KIND_* */
  char marker2;        /* EDC_IPC_MARKER */
  int32_t context;
  int32_t user;
  uint32_t flags;       /* EDC_FLAG_* */
  void* transport_info; /* the receiver's argument record (not owned) */
  edc_close_fn close_cb;
  edc_match_fn match;
  int32_t event_limit; /* the transport's largest event; 0: EDC_DEFAULT_EVENT_LIMIT */
};

/* What the accept thread reads; filled by the receiving transport, which
 * keeps it alive until the thread has ended (edc_accept_join). */
typedef struct EdcAcceptParams {
  edc_pool* pool;
  eipc_handle** server; /* the thread runs while the cell holds a handle */
  EdLock* transport_lock;
  EdLock* accept_lock;
  EdLock* handle_lock;
  edc_connection_fn connection_made;
  edc_match_fn match;
  int32_t user;
  char kind;
  void* transport_info; /* the receiver's argument record */
  int stop_state;       /* 0 running, else shutting down; read and written atomically */
  int cts;              /* a clear-to-send probe port */
  int send_connected;
  int send_shutdown;
  int batch_override;
  int quick_loops_normal;
  int quick_loops_shutdown;
  int secure; /* accepted connections run the secure handshake */
  EdCertValidator validator;
  const edc_sender_list* senders; /* peers allowed to connect (none: nobody) */
  int event_limit;                /* largest event a receiver takes (given to each element) */
  uint32_t payload_cap; /* largest frame payload a pooled connection takes (0: the framing's default) */
  /* Counts, for the report at the end and for tests. */
  int recognized, pooled, after_shutdown, closed, refused;
  pthread_t thread;
  int started;
} EdcAcceptParams;

/* ---- the poll set (process-wide) ---- */

#define EDC_POLL_GROWTH 10
int eipc_input_init(void);
void eipc_input_init_close(void);
/* which 0: input interest, otherwise output. */
void eipc_set_input(eipc_handle* handle, int which);
void eipc_clear_input(eipc_handle* handle, int which);
/* Removes the handle's entry whatever its keep-registration flag says. */
void eipc_forget_input(eipc_handle* handle);
int eipc_check_input(eipc_handle* handle, int which);
/* Polls the whole set (null wait: block): the number of ready entries, 0
 * (also when interrupted), or -1. */
int eipc_input_poll(const struct timeval* wait);
int eipc_input_count(void);

/* ---- the pool of connections ---- */

/* Makes the pool (limit and percent as EDC_init_pool_safe) and the poll
 * set: 0, or -1 ("Connection Pool not generated"). */
int EDC_IPC_init_safe(edc_pool** pool, int limit, int percent);
int EDC_IPC_init(edc_pool** pool);
edc_pool* EDC_IPC_POOL_init(int limit, int percent);
/* A new element for `handle` (TCP_NODELAY switched on), or null. */
EDC_IPC_POOL_ELT* EDC_IPC_POOL_add_eipc_handle(edc_pool* pool, eipc_handle* handle, char kind, int32_t user);
/* Clears the element's poll entry and shuts its connection down. */
void EDC_IPC_shutdown_only(EDC_IPC_POOL_ELT* element);
/* Runs the close callback, shuts down and destroys the handle, frees the
 * element (which may wake a safety waiter). */
void EDC_IPC_shutdown(edc_pool* pool, EDC_IPC_POOL_ELT* element);
void EDC_IPC_shutdown_all(edc_pool* pool);
/* Sends "SHUTDOWN" on every pooled connection (they stay). */
void EDC_IPC_shutdown_pool_gently(edc_pool* pool);
/* The raw replies: 0, or 1 when they could not be sent. */
int EDC_IPC_shutdown_message(eipc_handle* handle);
int EDC_IPC_connected_response(eipc_handle* handle);
/* Sends the end message and waits for one frame: 1 when one came or on a
 * failure, 0 when the partner closed. */
int EDC_IPC_req_shutdown(eipc_handle* handle);
/* Interests: input on and output off for every element; both off for all
 * or the matching elements; one element by its paused flag. */
void EDC_IPC_set_all_poll_flags(edc_pool* pool);
void EDC_IPC_clear_all_poll_flags(edc_pool* pool);
void EDC_IPC_clear_all_poll_flags_match(edc_pool* pool, void* key);
void EDC_set_input(EDC_IPC_POOL_ELT* element);
void EDC_set_ipc_oqa_input(edc_pool* pool);
/* Input readiness of the element in the last poll. */
int EDC_IPC_check_input(EDC_IPC_POOL_ELT* element);
int EDC_IPC_set_type(void);
int EDC_IPC_lowest_version(void);
/* Trace output (detail level). */
void EDC_IPC_POOL_print(edc_pool* pool, const char* text);
void EDC_IPC_print_recv_packet(char kind, const char* bytes, long size);
/* Shows the delimiters 0x01, 0x02 and 0x05 as '|', '~' and '#' (in place). */
char* strtr(char* text);
/* Shuts every connection down and ends any safety wait. */
void EDC_IPC_close(edc_pool* pool);
/* Destroys the pool (after EDC_IPC_close) and clears the cell. */
void EDC_IPC_uninit(edc_pool** pool);

/* A listening server on *port (host order); with 0 the system chooses the
 * port, which is written into the cell. Null on failure (a chosen port's
 * cell then holds 0). */
eipc_handle* EDC_IPC_create_server(int* port, int backlog);
int EDC_IPC_destroy_server(eipc_handle* server);
/* Shuts down the receive direction only. */
int EDC_IPC_halfclose_server(eipc_handle* server);
/* 1 when a connection waits to be accepted on the server. */
int EDC_IPC_check_server_input(eipc_handle* server);

/* Sets the ready flag of an element whose connection has input. */
void check_ready(EDC_IPC_POOL_ELT* element);
/* Polls the pool's connections up to `wait` (null: block): the number of
 * ready descriptors, 0 when interrupted, or -1. */
int EDC_IPC_timedIsReady(const struct timeval* wait, edc_pool* pool);
int EDC_IPC_isready(edc_pool* pool);
/* Sets the interests under `lock`, then polls outside it. */
int EDC_IPC_mtIsReady(EdLock* lock, const struct timeval* wait, edc_pool* pool);
/* 1 at once when an element is already flagged ready; otherwise polls up
 * to `wait` and counts the elements with input (or decrypted bytes
 * waiting); -1 on failure. */
int EDC_IPC_timedIsReady_q(edc_pool* pool, const struct timeval* wait);
/* Reads one ready element (mode 0: check readiness first; 1: as flagged):
 * the buffer of events or null; *state EDC_RECV_*; *size its length. */
char* EDC_IPC_recv_one(edc_pool* pool, EDC_IPC_POOL_ELT* element, int mode, int* state, long* size);
/* The first result of the pool's ready elements; ended connections are
 * shut down and leave the pool. */
char* EDC_IPC_recv(edc_pool* pool, long* size);
/* The same over the elements matching `key` (all for null), reading as
 * flagged; stops at the first element that ended, which leaves the pool.
 * *which: the element read last (null when it ended). */
char* EDC_IPC_recv_wch(edc_pool* pool, void* key, EDC_IPC_POOL_ELT** which, long* size);

/* The events of a received payload (the payload passes to the call). */
char* EDC_MSG_recv(EDC_IPC_POOL_ELT* element, char* payload, long length, long* size);
void EDC_MSG_recv_err(edc_pool* pool, EDC_IPC_POOL_ELT* element, int error);
void EDC_MSG_recv_end(edc_pool* pool, EDC_IPC_POOL_ELT* element);
/* evmsg_evaluate_int on a received payload. */
int EDC_process_recv(void* ignored, char** payload, long* length, int limit, int* flags);

/* ---- the accept thread ---- */

void* EdcIpcAcceptThread(void* params);
/* Starts the thread on `params` (joinable): 0, or -1 ("runThread() failed!!!!"). */
int edc_accept_start(EdcAcceptParams* params);
/* Waits for a started thread to end. The caller has cleared the server
 * cell or asked for shutdown, and does not hold the accept lock. */
void edc_accept_join(EdcAcceptParams* params);

#ifdef __cplusplus
}
#endif

#endif
