/* IPC handles and framed messages: the lowest layer of the client's network
 * path. An IPC handle is one stream socket; every event text travels as one
 * frame (a 36-byte header, then the payload, docs/formats/edc-frame.md); a
 * server answers with raw peer replies ("SHUTDOWN", "SUSPEND", "CONNECTED").
 * Also the readiness checks on a handle and the ICMP echo that tells whether
 * a server host is reachable.
 *
 * Failures: every function reports failure by its result (-1 or null) and
 * stores one of the EIPC_ERR_* numbers into the error cell the caller
 * passes (the socket transport passes vek_errno). Nothing retries a failed
 * connect.
 *
 * Secured handles: a handle whose ssl.secured is set writes and reads
 * through its secure socket (ed_vtl.h) once the handshake has run
 * (eipc_secure_handshake); "would block" repeats a write when the socket
 * can take more and makes a read wait for input; the partner's close is a
 * lost connection (EIPC_ERR_CONN_LOST). Destroying the handle releases its
 * SSL state first.
 *
 * Waiting: every wait on a socket goes through eipc_poll (poll(2), so
 * descriptors above 1023 work), which tests may replace with
 * eipc_set_poll to move a virtual clock instead of waiting for real.
 *
 * Received payloads: a peer's announced length is checked against the
 * handle's cap (eipc_set_max_payload; the default is eipc_payload_cap of
 * the default EventMaxSize) before anything is allocated; a longer frame,
 * like a frame with an unknown tag, fails with EIPC_ERR_CORRUPT, after
 * which the stream position is lost and the connection should be closed.
 *
 * Ownership: a handle is owned by whoever created it and freed only by
 * eipc_destroy_handle. Payloads from eipc_recv are released with big_free.
 *
 * Thread safety: a handle is used by one thread at a time; nothing here
 * locks a handle. ed_ping serialises its process-wide ICMP state itself.
 * The inbound byte counters are updated atomically.
 */
#ifndef EIPC_H
#define EIPC_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "ed_vtl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EIPC_MODULE "ed_eipc"
#define EIPC_IMPL_MODULE "ed_socket_impl"
#define EIPC_POLL_MODULE "ed_eipc_poll"

/* ---- the frame header ---- */

#define EIPC_HEADER_SIZE 36
#define EIPC_TAG_SIZE 8
#define EIPC_INLINE_MAX 4
#define EIPC_TAG_DATA "<START>>"
#define EIPC_TAG_CONTROL "<CNTL>>>"
enum { EIPC_KIND_DATA = 0, EIPC_KIND_END = 1 };

/* The header as its fields; on the wire each integer is big-endian at the
 * offset of its field here (eipc_frame_encode / eipc_frame_decode). */
typedef struct eipc_frame_header {
  char tag[EIPC_TAG_SIZE]; /* 0: no terminator */
  uint32_t code;           /* 8: carried back to the reader, interpreted by nobody */
  uint32_t reserved12;     /* 12: 0 */
  uint32_t reserved16;     /* 16: 0 */
  uint32_t kind;           /* 20: EIPC_KIND_* */
  uint32_t reserved24;     /* 24: 0 */
  uint32_t length;         /* 28: payload bytes after the header */
  uint32_t inline_count;   /* 32: payload bytes in the header's write: min(length, 4) */
} eipc_frame_header;

#ifdef __cplusplus
#define EIPC_STATIC_ASSERT static_assert
#else
#define EIPC_STATIC_ASSERT _Static_assert
#endif
EIPC_STATIC_ASSERT(sizeof(eipc_frame_header) == EIPC_HEADER_SIZE, "the frame header is 36 bytes");
EIPC_STATIC_ASSERT(offsetof(eipc_frame_header, code) == 8, "code at 8");
EIPC_STATIC_ASSERT(offsetof(eipc_frame_header, kind) == 20, "kind at 20");
EIPC_STATIC_ASSERT(offsetof(eipc_frame_header, length) == 28, "length at 28");
EIPC_STATIC_ASSERT(offsetof(eipc_frame_header, inline_count) == 32, "inline count at 32");

void eipc_frame_encode(const eipc_frame_header* header, uint8_t out[EIPC_HEADER_SIZE]);
void eipc_frame_decode(const uint8_t in[EIPC_HEADER_SIZE], eipc_frame_header* header);

/* Largest payload a receiver accepts for a configuration whose largest
 * event is `event_max_size` bytes and whose largest packet of buffered
 * events is `max_packet_size`: the larger of the two, grown by the widest
 * conversion to UTF-8 (4 bytes per byte) and the marker and terminator the
 * client adds. */
uint32_t eipc_payload_cap(long event_max_size, long max_packet_size);

/* ---- peer replies ---- */

#define EIPC_REPLY_SHUTDOWN "SHUTDOWN"
#define EIPC_REPLY_SUSPEND "SUSPEND"
#define EIPC_REPLY_CONNECTED "CONNECTED"
#define EIPC_REPLY_READ_MAX 128
enum {
  EIPC_PEER_NONE = 0,
  EIPC_PEER_SHUTDOWN = 1,
  EIPC_PEER_SUSPEND = 3,
  EIPC_PEER_CONNECTED = 5,
  EIPC_PEER_INVALID = 86,
  EIPC_PEER_FAILED = 99
};
/* Classifies the first bytes of a reply (EIPC_PEER_SHUTDOWN ... _INVALID). */
int eipc_classify_reply(const char* bytes, size_t count);

/* ---- error numbers ---- */

enum {
  EIPC_ERR_NOT_WRITABLE = -7,
  EIPC_ERR_INVALID = 29,
  EIPC_ERR_ADDR_IN_USE = 31,
  EIPC_ERR_NO_MEMORY = 32,
  EIPC_ERR_SOCKET = 38,
  EIPC_ERR_NO_SPACE = 61,
  EIPC_ERR_TOO_MANY_FILES = 66,
  EIPC_ERR_CONN_LOST = 67,
  EIPC_ERR_AGAIN = 68,
  EIPC_ERR_CORRUPT = 73
};
/* eipc_send_rtss: the peer asked the sender to stop. */
#define EIPC_RTSS_REFUSED (-86)

#define EIPC_MSG_CORRUPT "Corrupted IPC message received\n"

/* ---- the handle ---- */

typedef struct eipc_handle {
  int32_t fd;            /* -1 while there is none */
  int32_t network;       /* 1 for server handles and connections accepted from them */
  struct sockaddr* peer; /* owned; the peer of an accepted connection */
  socklen_t peer_len;
  int32_t active_recv;  /* raised on entry to eipc_recv, lowered on exit */
  int32_t shutdown_how; /* SHUT_* direction, initially both */
  int32_t keep_registration;
  /* SSL state: ssl.secured is the secure flag (the connection runs over the
   * secure transport), ssl.owns_env the owns-environment flag, then the
   * environment and the secure socket (ed_vtl.h). ssl.fd follows fd. */
  EdSslConn ssl;
  int16_t nonblocking;   /* sockets made or accepted for this handle are non-blocking */
  uint16_t port;         /* bound port, network order */
  int32_t server;        /* 1 for a server handle */
  uint32_t max_payload;  /* cap of received payloads; 0 = default */
  int32_t frame_wait_ms; /* most a read waits for more of a frame (non-blocking sockets); 0 = no limit */
} eipc_handle;

eipc_handle* eipc_new_handle(int* err);
void eipc_set_max_payload(eipc_handle* handle, uint32_t cap);

/* Connects to `address` (length `length`) on `port` (network order). Null
 * with EIPC_ERR_CONN_LOST when refused, EIPC_ERR_SOCKET otherwise. */
eipc_handle* eipc_create_remote_client(const struct sockaddr* address, socklen_t length, uint16_t port,
                                       int* err);
/* The same, then waits up to `wait_ms` for "CONNECTED" (0: without limit,
 * below 0: no wait). Null when the wait ran out or the peer went away. */
eipc_handle* eipc_create_remote_client_cts(const struct sockaddr* address, socklen_t length, uint16_t port,
                                           int* err, int wait_ms);
/* Waits up to `wait_ms` for the peer's "CONNECTED" on an open connection
 * (0: without limit, below 0: no wait): 0 once it came, -1 when the wait
 * ran out or the peer went away. The handle stays the caller's. */
int eipc_wait_connected(eipc_handle* handle, int* err, int wait_ms);
/* A listening server on `port` (network order; 0 = any), IPv6 wildcard
 * (which also takes IPv4) or, failing that, IPv4. Backlog 0: no listen. */
eipc_handle* eipc_create_remote_server(uint16_t port, int backlog, int* err);
/* Accepts one connection, waiting at most 500 ms (timed: the caller's wait,
 * null = block); *out (may be null) gets the result too. */
eipc_handle* eipc_remote_accept(eipc_handle* server, eipc_handle** out, int* err);
eipc_handle* eipc_accept(eipc_handle* server, eipc_handle** out, int* err);
eipc_handle* eipc_timed_accept(eipc_handle* server, const struct timeval* wait, eipc_handle** out, int* err);

void eipc_shutdown(eipc_handle* handle);
void eipc_partial_shutdown(eipc_handle* handle, int direction);
void eipc_close(eipc_handle* handle);
void eipc_destroy_handle(eipc_handle* handle);

/* Sends one frame: 0, or -1. A length below 1 sends nothing and gives 0. */
int eipc_send(eipc_handle* handle, const void* payload, long length, int32_t kind, int32_t code, int* err);
/* Looks (without waiting) for a pending "SHUTDOWN" first: then nothing is
 * sent and the result is EIPC_RTSS_REFUSED. A peer that has already closed
 * the connection fails the send with EIPC_ERR_CONN_LOST without writing. */
int eipc_send_rtss(eipc_handle* handle, const void* payload, long length, int32_t kind, int32_t code,
                   int* err);
/* Raw bytes without a frame header (peer replies); kind and code unused. */
int eipc_ssend(eipc_handle* handle, const void* bytes, long length, int32_t kind, int32_t code, int* err);
/* One whole frame: 0 with *payload (null for length 0; one zero byte
 * follows the payload and is not counted), *length, *kind and *code; or -1.
 * A control frame is read to its end and refused with EIPC_ERR_CORRUPT.
 * On a non-blocking socket with frame_wait_ms set, a peer that sends
 * nothing more for that long fails the read with EIPC_ERR_CONN_LOST. */
int eipc_recv(eipc_handle* handle, char** payload, long* length, int32_t* kind, int32_t* code, int* err);

/* The frame reader behind eipc_recv, over any byte source (tests, fuzzing).
 * `read` returns bytes read (> 0), or -1 with *err set; EIPC_ERR_AGAIN
 * makes the reader try again. */
typedef int (*eipc_read_fn)(void* context, void* buffer, size_t length, int* err);
int eipc_recv_from(eipc_read_fn read, void* context, uint32_t cap, char** payload, long* length,
                   int32_t* kind, int32_t* code, int* err);

int eipc_query(eipc_handle* handle, uint16_t* port, int* err);
int eipc_get_sockopts(eipc_handle* handle, int level, int name, void* value, socklen_t* length, int* err);
int eipc_set_sockopts(eipc_handle* handle, int level, int name, const void* value, socklen_t length,
                      int* err);
int eipc_check_recv(eipc_handle* handle);
int eipc_timed_check_recv(eipc_handle* handle, const struct timeval* wait);
/* 1 when a secured handle holds decrypted bytes that a read returns
 * without waiting (the socket itself may then look idle), else 0. */
int eipc_secure_pending(eipc_handle* handle);
/* Runs the secure handshake on the handle's socket (ed_vtl_do_ssl_handshake
 * with `validator`, which may be null): 0 or the secure transport's code. */
int eipc_secure_handshake(eipc_handle* handle, EdCertValidator validator);

/* Readiness: 1 ready, -1 error condition or failed wait, 0 time ran out.
 * A null wait blocks. */
int _imp_eipc_timed_check_read(eipc_handle* handle, const struct timeval* wait);
int _imp_eipc_timed_check_write(eipc_handle* handle, const struct timeval* wait);
int _imp_eipc_check_read(eipc_handle* handle);
int _imp_eipc_check_write(eipc_handle* handle);
int _imp_eipc_check_peer(eipc_handle* handle);
int _imp_eipc_timed_check_peer(eipc_handle* handle, const struct timeval* wait);
int _imp_eipc_default_recv_poll(eipc_handle* handle, const struct timeval* wait, int* err);

/* One peer reply within `wait` (EIPC_PEER_*). */
int get_peer_response_timed(eipc_handle* handle, int* err, const struct timeval* wait);

/* ---- the waiting seam ---- */

typedef int (*eipc_poll_fn)(struct pollfd* fds, nfds_t count, int timeout_ms);
/* Installs `fn` in place of poll(2); null restores it. Only while no other
 * thread waits on a socket (test set-up and tear-down). */
void eipc_set_poll(eipc_poll_fn fn);
int eipc_poll(struct pollfd* fds, nfds_t count, int timeout_ms);

/* ---- ICMP echo ---- */

/* Size of the matching reply (> 0) when the host answered within `seconds`,
 * otherwise 0 or -1; 1 at once when seconds is 0. Needs raw sockets (root). */
int ed_ping(const struct sockaddr* address, socklen_t length, int seconds);
/* Sequence number of the last echo request (0 before the first). */
uint16_t ed_ping_last_sequence(void);

/* ---- small helpers ---- */

void ed_get_time(struct timeval* out);
void ed_diff_time(const struct timeval* start, long* seconds, long* microseconds);
uint16_t in_cksum(const void* bytes, int length);
void* big_malloc(size_t size);
void big_free(void* block);
int fd_set_async(int fd);
const char* vek_get_port_range(void);
int vek_get_disp_flags(void);

/* Inbound payload bytes on network and on other handles. */
extern unsigned long eipc_rdata_in;
extern unsigned long eipc_ldata_in;

/* Interface operations that do nothing in this system (trace, then 0). */
int eipc_local_accept(void);
int eipc_fd_get_set(void);
int eipc_recv_poll(void);
int eipc_default_set_input(void);
int eipc_default_clear_input(void);
int eipc_default_check_input(void);
int eipc_default_fd_get_set(void);
int eipc_cancel_accept(void);
int eipc_shutdown_hard(void);
int eipc_timed_send(void);
int eipc_timed_recv(void);
int eipc_new_remote_client_init(void);
int eipc_create_new_remote_client(void);
int eipc_create_new_remote_server(void);
int eipc_new_remote_server_init(void);
int eipc_create_privileged_remote_client(void);
int eipc_protocol_init(void);
int eipc_default_recv_poll(void);

#ifdef __cplusplus
}
#endif

#endif
