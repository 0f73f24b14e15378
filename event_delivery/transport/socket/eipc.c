/* IPC handles, framed send and reassembled receive, peer replies, the
 * confirmation wait, server and accept. */
#define _GNU_SOURCE
#include "eipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ed_diag.h"
#include "ed_timers.h"
#include "ipc_oqa.h"
#include "vek_buffer_settings.h"

/* Carries framed messages over stream sockets, through a secure session when the handle has one. A
   handle comes from connecting to an address or from accepting on a server handle, and it owns its
   descriptor, peer address and secure state until it is destroyed. Sending writes an encoded
   header and the payload through write_block; receiving collects both through read_block, however
   the stream splits them. Bytes coming back on a sending handle are read as short reply words,
   which the confirmation wait and eipc_send_rtss act on. Polling goes through one replaceable
   function. */
#define M EIPC_MODULE
#define MI EIPC_IMPL_MODULE
#define MP EIPC_POLL_MODULE

/* Fixed waits, in milliseconds. */
#define EIPC_SSEND_WAIT_MS 100
#define EIPC_READER_WAIT_MS 10
#define EIPC_ACCEPT_WAIT_MS 500
#define EIPC_CTS_CHECK_MS 500
#define EIPC_CTS_SLEEP_MS 100
#define EIPC_SSEND_SETTLE_MS 10
/* Growth allowed for conversion to UTF-8, and room for marker and terminator. */
#define EIPC_CAP_GROWTH 4
#define EIPC_CAP_SLACK 64

#define MSG_NOT_IMPLEMENTED "-------- not implemented yet !!"

/* Payload bytes of completely received frames: this counter for network handles, the next for the
   others. Headers are not counted, and eipc_recv updates both atomically because receives may run
   in several threads. */
unsigned long eipc_rdata_in = 0;
unsigned long eipc_ldata_in = 0;

/* ---- frame header ---- */

static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static uint32_t get32(const uint8_t* p) {
  /* Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
     more would be shifted into the sign bit. */
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* Seven 32-bit fields follow the tag, at offsets 8 to 35. Writing them one by one keeps struct
   padding and host byte order off the wire, and eipc_frame_decode must use the same offsets. */
void eipc_frame_encode(const eipc_frame_header* h, uint8_t out[EIPC_HEADER_SIZE]) {
  memcpy(out, h->tag, EIPC_TAG_SIZE);
  put32(out + 8, h->code);
  put32(out + 12, h->reserved12);
  put32(out + 16, h->reserved16);
  put32(out + 20, h->kind);
  put32(out + 24, h->reserved24);
  put32(out + 28, h->length);
  put32(out + 32, h->inline_count);
}

void eipc_frame_decode(const uint8_t in[EIPC_HEADER_SIZE], eipc_frame_header* h) {
  memcpy(h->tag, in, EIPC_TAG_SIZE);
  h->code = get32(in + 8);
  h->reserved12 = get32(in + 12);
  h->reserved16 = get32(in + 16);
  h->kind = get32(in + 20);
  h->reserved24 = get32(in + 24);
  /* The receive path goes by length alone: the inline bytes and the rest follow each other on the
     stream without a break, so inline_count is not needed to put them together. */
  h->length = get32(in + 28);
  h->inline_count = get32(in + 32);
}

/* Takes the larger of the two sizes, or the default when neither is positive, then allows for
   growth: sizes 1000 and 0 give 1000 * 4 + 64 = 4064. The product is formed in 64 bits and cut to
   what the 32-bit length field can express. */
uint32_t eipc_payload_cap(long event_max_size, long max_packet_size) {
  long largest = event_max_size > max_packet_size ? event_max_size : max_packet_size;
  if (largest <= 0) largest = VEK_DEFAULT_EVENT_MAX_SIZE;
  unsigned long long cap = (unsigned long long)largest * EIPC_CAP_GROWTH + EIPC_CAP_SLACK;
  return cap > UINT32_MAX ? UINT32_MAX : (uint32_t)cap;
}

/* ---- the waiting seam ---- */

static int system_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return poll(fds, count, timeout_ms);
}

static eipc_poll_fn current_poll = system_poll;

void eipc_set_poll(eipc_poll_fn fn) {
  /* A null function restores the system's poll. The release store pairs with the acquire load in
     eipc_poll, so a thread that sees the new pointer also sees what was written before it was set. */
  __atomic_store_n(&current_poll, fn ? fn : system_poll, __ATOMIC_RELEASE);
}

int eipc_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  eipc_poll_fn fn = __atomic_load_n(&current_poll, __ATOMIC_ACQUIRE);
  return fn(fds, count, timeout_ms);
}

/* Milliseconds of a wait, rounded up; -1 (block) for none. */
static int wait_ms(const struct timeval* wait) {
  if (!wait) return -1;
  /* Rounding up keeps a short wait from turning into a poll that does not wait at all: 1
     microsecond gives 1 ms, and 1 s plus 500 microseconds gives 1001 ms. Negative totals become 0,
     because poll would take a negative timeout as "block". */
  long long ms = (long long)wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000;
  if (ms < 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

/* Returns 1 when the descriptor is ready for the wanted events, 0 on timeout and -1 on failure. An
   interrupted poll starts again with the full timeout, so signals can stretch the wait beyond
   timeout_ms. */
static int wait_fd(int fd, short events, int timeout_ms) {
  if (fd < 0) return -1;
  struct pollfd p = {.fd = fd, .events = events, .revents = 0};
  int rc;
  do {
    rc = eipc_poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ED_DIAG(ED_DIAG_WARNING, MP, "poll on fd %d failed: %s", fd, strerror(errno));
    return -1;
  }
  if (rc == 0) return 0;
  if (p.revents & events) return 1;
  /* A hang-up reads as end of data, so a reader sees it as readable. */
  if ((p.revents & POLLHUP) && (events & POLLIN)) return 1;
  /* Reached when poll reports only an error or an invalid descriptor, or a hang-up while waiting
     to write. */
  return -1;
}

/* A null wait blocks without limit and a zero wait only looks; results are those of wait_fd. */
int _imp_eipc_timed_check_read(eipc_handle* h, const struct timeval* wait) {
  return h ? wait_fd(h->fd, POLLIN, wait_ms(wait)) : -1;
}
int _imp_eipc_timed_check_write(eipc_handle* h, const struct timeval* wait) {
  return h ? wait_fd(h->fd, POLLOUT, wait_ms(wait)) : -1;
}
int _imp_eipc_check_read(eipc_handle* h) { return _imp_eipc_timed_check_read(h, NULL); }
int _imp_eipc_check_write(eipc_handle* h) { return _imp_eipc_timed_check_write(h, NULL); }
int _imp_eipc_check_peer(eipc_handle* h) {
  struct timeval w = {0, EIPC_READER_WAIT_MS * 1000};
  return _imp_eipc_timed_check_read(h, &w);
}
int _imp_eipc_timed_check_peer(eipc_handle* h, const struct timeval* wait) {
  return _imp_eipc_timed_check_read(h, wait);
}

/* Polls once, without the retry of wait_fd: an interrupted poll returns 0 and leaves the error
   cell alone, so that the caller can come back. */
int _imp_eipc_default_recv_poll(eipc_handle* h, const struct timeval* wait, int* err) {
  if (!h || h->fd < 0) {
    if (err) *err = EIPC_ERR_SOCKET;
    return -1;
  }
  struct pollfd p = {.fd = h->fd, .events = POLLIN, .revents = 0};
  int rc = eipc_poll(&p, 1, wait_ms(wait));
  if (rc > 0 && (p.revents & (POLLIN | POLLHUP))) return 1;
  if (rc < 0 && errno == EINTR) return 0;
  if (err) *err = EIPC_ERR_SOCKET;
  return -1;
}

/* Folds failure into 0, so a caller cannot tell a broken socket from a silent one here; the next
   read shows the difference. */
int eipc_check_recv(eipc_handle* h) {
  struct timeval zero = {0, 0};
  return _imp_eipc_timed_check_read(h, &zero) == 1 ? 1 : 0;
}

int eipc_timed_check_recv(eipc_handle* h, const struct timeval* wait) {
  return _imp_eipc_timed_check_read(h, wait) == 1 ? 1 : 0;
}

/* ---- handles and sockets ---- */

eipc_handle* eipc_new_handle(int* err) {
  eipc_handle* h = calloc(1, sizeof *h);
  if (!h) {
    if (err) *err = EIPC_ERR_NO_MEMORY;
    return NULL;
  }
  /* Descriptor 0 is a valid one, so the zero fill of calloc would not do as "no socket". The -1
     lets eipc_close and eipc_destroy_handle work on a handle that never got one. */
  h->fd = -1;
  h->ssl.fd = -1;
  h->shutdown_how = SHUT_RDWR;
  return h;
}

void eipc_set_max_payload(eipc_handle* h, uint32_t cap) {
  if (h) h->max_payload = cap;
}

static uint32_t handle_cap(const eipc_handle* h) {
  /* A max_payload of 0 means it was never set, and the default event size decides. */
  return h->max_payload ? h->max_payload : eipc_payload_cap(VEK_DEFAULT_EVENT_MAX_SIZE, 0);
}

static int errno_to_socket_error(int e) {
  if (e == EMFILE) return EIPC_ERR_TOO_MANY_FILES;
  if (e == ENOSPC) return EIPC_ERR_NO_SPACE;
  return EIPC_ERR_SOCKET;
}

/* kind 0: a local stream socket; kind 1: one of `family`. */
static int _imp_eipc_new_fd(eipc_handle* h, int kind, int family, int* err) {
  /* The error cell is set on each failure, and h->fd is assigned only on success, so a failed call
     leaves the handle's descriptor as it was. */
  if (kind != 0 && kind != 1) {
    if (err) *err = EIPC_ERR_INVALID;
    return -1;
  }
  int type = SOCK_STREAM | SOCK_CLOEXEC | (h->nonblocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = socket(kind == 0 ? AF_UNIX : family, type, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = errno_to_socket_error(errno);
    ED_DIAG(ED_DIAG_WARNING, MI, "socket failed: %s", strerror(errno));
    return -1;
  }
  h->fd = fd;
  return 0;
}

static eipc_handle* _imp_eipc_create_remote_client(const struct sockaddr* address, socklen_t length,
                                                   uint16_t port, int* err) {
  /* The length check comes first because the address is copied into a fixed sockaddr_storage
     below. */
  if (!address || length == 0 || length > sizeof(struct sockaddr_storage)) {
    if (err) *err = EIPC_ERR_INVALID;
    return NULL;
  }
  eipc_handle* h = eipc_new_handle(err);
  if (!h) return NULL;
  struct sockaddr_storage target;
  memset(&target, 0, sizeof target);
  /* Working on a copy lets the port be written into the address without changing the caller's. */
  memcpy(&target, address, length);
  int family = ipc_oqa_sock_get_family((const struct sockaddr*)&target);
  if (_imp_eipc_new_fd(h, 1, family, err) != 0) {
    eipc_destroy_handle(h);
    return NULL;
  }
  int on = 1;
  /* Turns off Nagle's algorithm, which could hold back a small write, such as the tail of a frame,
     until earlier data is acknowledged. A failure is ignored since the connection works without
     the option. */
  setsockopt(h->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ipc_oqa_sock_set_port((struct sockaddr*)&target, length, port);
  int rc;
  do {
    rc = connect(h->fd, (const struct sockaddr*)&target, length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    /* errno is saved first, because the logging and the cleanup may change it. */
    int e = errno;
    if (err) *err = e == ECONNREFUSED ? EIPC_ERR_CONN_LOST : EIPC_ERR_SOCKET;
    ED_DIAG(ED_DIAG_ERROR, M, "cannot connect rc %d", e);
    eipc_destroy_handle(h);
    return NULL;
  }
  return h;
}

eipc_handle* eipc_create_remote_client(const struct sockaddr* address, socklen_t length, uint16_t port,
                                       int* err) {
  return _imp_eipc_create_remote_client(address, length, port, err);
}

/* Returns 0 once the peer has sent its confirmation. A negative wait skips the check and counts as
   success, 0 waits without a time limit, and a positive value is a budget in milliseconds. A
   failed connection ends the wait in either mode. The handle stays open on failure;
   eipc_create_remote_client_cts is what destroys it. */
int eipc_wait_connected(eipc_handle* h, int* err, int wait) {
  if (!h) return -1;
  if (wait < 0) return 0;
  int unlimited = wait == 0;
  long remaining = wait;
  /* Without a limit each check only looks, and the two sleeps below set the pace; with a limit the
     check itself waits up to 500 ms. */
  struct timeval check = {0, unlimited ? 0 : EIPC_CTS_CHECK_MS * 1000};
  if (unlimited) ED_DIAG(ED_DIAG_TRACE0, M, "wait for connection response..indefinitely");
  for (;;) {
    int value = get_peer_response_timed(h, err, &check);
    /* The full check time is charged even when a reply came sooner. A wait of 1000 goes to 500
       after the first silent check, to 400 after the sleep and to -100 after the second check,
       which ends it. */
    if (!unlimited) remaining -= EIPC_CTS_CHECK_MS;
    if (value == EIPC_PEER_CONNECTED) return 0;
    /* A peer that went away never confirms: stop waiting for it. */
    if (value == EIPC_PEER_FAILED) break;
    /* Another word than the confirmation was read, so look again at once, as the confirmation may
       be right behind it. */
    if (value != EIPC_PEER_NONE) {
      if (unlimited || remaining > 0) continue;
      break;
    }
    if (unlimited) {
      ed_sleep(0, EIPC_CTS_SLEEP_MS);
      ed_sleep(0, EIPC_CTS_SLEEP_MS);
      continue;
    }
    /* Limits the trace to some rounds: with 5400 ms left the value is 6 and a line is written,
       with 4400 ms it is 5 and none is. */
    if ((remaining / 1000 + 1) % 3 == 0) {
      long left = remaining / 1000 + 1;
      ED_DIAG(ED_DIAG_TRACE1, M, "waiting for connection response..nearly %ld %s remaining", left,
              left == 1 ? "second" : "seconds");
    }
    long step = EIPC_CTS_SLEEP_MS;
    /* The last sleep is cut to what is left, and to 0 when the check has already overdrawn the
       budget. */
    if (remaining < step) {
      step = remaining < 0 ? 0 : remaining;
      ED_DIAG(ED_DIAG_TRACE1, M, "finishing wait for connection");
    }
    remaining -= step;
    ed_sleep(0, (uint32_t)step);
    if (remaining <= 0) break;
  }
  ED_DIAG(ED_DIAG_WARNING, M, "connection timed out");
  ED_DIAG(ED_DIAG_WARNING, M, "connection could not be established");
  return -1;
}

/* The caller owns the returned handle. When the confirmation does not come, the connection is
   closed here and NULL returned, so no half-confirmed handle gets out. */
eipc_handle* eipc_create_remote_client_cts(const struct sockaddr* address, socklen_t length, uint16_t port,
                                           int* err, int wait) {
  eipc_handle* h = eipc_create_remote_client(address, length, port, err);
  if (!h || wait < 0) return h;
  if (eipc_wait_connected(h, err, wait) == 0) return h;
  eipc_destroy_handle(h);
  return NULL;
}

static int _imp_eipc_remote_server_init(eipc_handle* h, uint16_t port, int backlog, int* err) {
  int family = AF_INET6;
  int gai = 0;
  /* The port arrives in network byte order, and the lookup wants it in host order. IPv6 is tried
     first; IPv4 follows when the lookup or the socket fails, after the first address list has been
     released. */
  ipc_oqa_addrinfo* any = ipc_oqa_get_server_addr_any(ntohs(port), AF_INET6, &gai);
  if (!any || _imp_eipc_new_fd(h, 1, AF_INET6, err) != 0) {
    ipc_oqa_freeaddrinfo(any);
    family = AF_INET;
    any = ipc_oqa_get_server_addr_any(ntohs(port), AF_INET, &gai);
    if (!any || _imp_eipc_new_fd(h, 1, AF_INET, err) != 0) {
      ipc_oqa_freeaddrinfo(any);
      if (err && !any) *err = EIPC_ERR_SOCKET;
      return -1;
    }
  }
  (void)family;
  h->network = 1;
  h->server = 1;
  /* Port 0 lets the kernel choose a free port, so reuse matters only for a fixed one: without it,
     a restarted server may be refused while old connections linger in TIME_WAIT. */
  if (port != 0) {
    int on = 1;
    setsockopt(h->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  /* No port range is configured in this system: bind the address as asked. */
  if (bind(h->fd, any->ai_addr, any->ai_addrlen) != 0) {
    int e = errno;
    if (err) *err = e == EADDRINUSE ? EIPC_ERR_ADDR_IN_USE : EIPC_ERR_SOCKET;
    ED_DIAG(ED_DIAG_ERROR, M, "bind failed: %s", strerror(e));
    ipc_oqa_freeaddrinfo(any);
    /* The socket stays in the handle on this and the later failure; eipc_create_remote_server
       closes it by destroying the handle. */
    return -1;
  }
  ipc_oqa_freeaddrinfo(any);
  /* A backlog of 0 leaves the socket bound but not listening. */
  if (backlog != 0 && listen(h->fd, backlog) != 0) {
    if (err) *err = EIPC_ERR_SOCKET;
    ED_DIAG(ED_DIAG_ERROR, M, "listen failed: %s", strerror(errno));
    return -1;
  }
  struct sockaddr_storage bound;
  socklen_t bl = sizeof bound;
  /* Asks the kernel for the port really bound, which is the only way to learn it after asking for
     port 0. If this fails, the port stays 0 and eipc_query asks again. */
  if (getsockname(h->fd, (struct sockaddr*)&bound, &bl) == 0) {
    int p = ipc_oqa_sock_get_port((const struct sockaddr*)&bound);
    h->port = p >= 0 ? (uint16_t)p : 0;
  }
  return 0;
}

eipc_handle* eipc_create_remote_server(uint16_t port, int backlog, int* err) {
  eipc_handle* h = eipc_new_handle(err);
  if (!h) return NULL;
  if (_imp_eipc_remote_server_init(h, port, backlog, err) != 0) {
    eipc_destroy_handle(h);
    return NULL;
  }
  return h;
}

static eipc_handle* __imp_eipc_timed_accept_fd(eipc_handle* server, int timeout_ms, int* err) {
  /* A negative timeout skips the poll and goes straight to accept. When the wait ends without a
     connection, NULL is returned and the error cell is left untouched, so a caller that clears it
     beforehand can tell a quiet server from a failed accept. */
  if (timeout_ms >= 0 && wait_fd(server->fd, POLLIN, timeout_ms) != 1) return NULL;
  eipc_handle* h = eipc_new_handle(err);
  if (!h) return NULL;
  h->network = server->network;
  /* The accepted socket does not inherit O_NONBLOCK on Linux, so the server's mode is copied and
     passed to accept4, which also sets close-on-exec in the same step. */
  h->nonblocking = server->nonblocking;
  int fd;
  do {
    fd = accept4(server->fd, NULL, NULL, SOCK_CLOEXEC | (h->nonblocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = errno == EMFILE ? EIPC_ERR_TOO_MANY_FILES : EIPC_ERR_SOCKET;
    eipc_destroy_handle(h);
    return NULL;
  }
  h->fd = fd;
  h->peer = calloc(1, IPC_OQA_SOCKADDR_MAX);
  h->peer_len = IPC_OQA_SOCKADDR_MAX;
  /* A peer that has already gone makes getpeername fail; the connection is then dropped, so an
     accepted handle always carries its peer address. */
  if (!h->peer || getpeername(fd, h->peer, &h->peer_len) != 0) {
    if (err) *err = h->peer ? EIPC_ERR_SOCKET : EIPC_ERR_NO_MEMORY;
    eipc_destroy_handle(h);
    return NULL;
  }
  return h;
}

/* The new handle is both returned and stored in out, as one object with one owner. out is cleared
   first, so it never keeps an old pointer after a failure. */
eipc_handle* eipc_timed_accept(eipc_handle* server, const struct timeval* wait, eipc_handle** out, int* err) {
  if (out) *out = NULL;
  if (!server || server->fd < 0) return NULL;
  eipc_handle* h = __imp_eipc_timed_accept_fd(server, wait_ms(wait), err);
  if (out) *out = h;
  return h;
}

eipc_handle* eipc_remote_accept(eipc_handle* server, eipc_handle** out, int* err) {
  struct timeval w = {0, EIPC_ACCEPT_WAIT_MS * 1000};
  return eipc_timed_accept(server, &w, out, err);
}

eipc_handle* eipc_accept(eipc_handle* server, eipc_handle** out, int* err) {
  return eipc_remote_accept(server, out, err);
}

void eipc_shutdown(eipc_handle* h) {
  if (h && h->fd >= 0) shutdown(h->fd, h->shutdown_how);
}

void eipc_partial_shutdown(eipc_handle* h, int direction) {
  if (!h) return;
  /* The direction is remembered, so a later eipc_shutdown repeats it. eipc_close ignores it and
     shuts down both ways. */
  h->shutdown_how = direction;
  eipc_shutdown(h);
}

void eipc_close(eipc_handle* h) {
  if (!h || h->fd < 0) return;
  /* shutdown acts on the connection itself, even if another descriptor still refers to it, while
     close only gives up this one. Setting -1 afterwards makes a second call harmless, which
     matters once the number has been reused for another file. */
  shutdown(h->fd, SHUT_RDWR);
  close(h->fd);
  h->fd = -1;
}

/* Releases everything the handle owns; the pointer is invalid afterwards. Handles that were only
   partly set up are accepted, which the failure paths of connect and accept rely on. */
void eipc_destroy_handle(eipc_handle* h) {
  if (!h) return;
  /* The SSL state goes first: closing the secure socket may still send its
   * close notification on the descriptor. */
  if (h->ssl.secured || h->ssl.env || h->ssl.soc) ed_vtl_cleanup_eipc_handle(&h->ssl);
  eipc_close(h);
  free(h->peer);
  free(h);
}

/* ---- plain writer and reader ---- */

static int _imp_do_send(eipc_handle* h, const void* bytes, size_t length, int* err) {
  const char* p = bytes;
  while (length > 0) {
    /* A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
       to a closed connection into an EPIPE error instead of a SIGPIPE that would end the process. */
    ssize_t n = send(h->fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      /* A full send buffer on a non-blocking socket is waited out without a time limit, so this
         function either writes everything or fails. */
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(h->fd, POLLOUT, -1) == 1) continue;
      if (err) *err = EIPC_ERR_SOCKET;
      ED_DIAG(ED_DIAG_WARNING, MI, "send on fd %d failed: %s", h->fd, strerror(errno));
      return -1;
    }
    p += n;
    length -= (size_t)n;
  }
  return 0;
}

/* Writes through the secure socket until every byte is out; "would block"
 * repeats the write once the socket can take more. */
static int _imp_do_secure_send(eipc_handle* h, const void* bytes, size_t length, int* err) {
  const char* p = bytes;
  while (length > 0) {
    /* The secure write counts in int, so a larger block goes out in several pieces. */
    int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
    int written = 0;
    int rc = ed_vtl_write(&h->ssl, p, chunk, &written);
    if (rc == VTL_RC_WOULD_BLOCK) {
      /* Only the direction the session waits for: bytes from the partner
       * (a pending reply) would end every wait at once, and the write
       * would spin until the socket takes more. */
      short events = ed_vtl_wants_read(&h->ssl) ? POLLIN : POLLOUT;
      if (wait_fd(h->fd, events, -1) < 0) {
        if (err) *err = EIPC_ERR_SOCKET;
        return -1;
      }
      /* Neither p nor length has moved, so the repeated write offers the same bytes again. */
      continue;
    }
    if (rc != 0 || written <= 0) {
      if (err) *err = EIPC_ERR_SOCKET;
      return -1;
    }
    p += written;
    length -= (size_t)written;
  }
  return 0;
}

/* The one place that chooses between plain and secure writing; sending around it would put clear
   bytes into a secured stream. */
static int write_block(eipc_handle* h, const void* bytes, size_t length, int* err) {
  if (h->ssl.secured) return _imp_do_secure_send(h, bytes, length, err);
  return _imp_do_send(h, bytes, length, err);
}

static int _imp_eipc_recv_data(eipc_handle* h, void* buffer, size_t length, int flags, int* err) {
  ssize_t n = recv(h->fd, buffer, length, flags);
  if (n > 0) return (int)n;
  /* Zero bytes mean the peer closed its side in an orderly way, which is reported like a reset: as
     a lost connection. */
  if (n == 0) {
    if (err) *err = EIPC_ERR_CONN_LOST;
    return -1;
  }
  int e = errno;
  /* An interrupted read counts as "try again" too, so callers have one case to handle for "nothing
     yet". */
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == 0) {
    if (err) *err = EIPC_ERR_AGAIN;
  } else if (e == ECONNRESET || e == EPIPE || e == ETIMEDOUT) {
    if (err) *err = EIPC_ERR_CONN_LOST;
  } else {
    if (err) *err = EIPC_ERR_SOCKET;
  }
  return -1;
}

/* One read through the secure socket. The error cell is set as for a
 * plain socket (a stale number there would misreport the failure): nothing
 * there yet is "try again", the partner's close a lost connection. */
static int _imp_eipc_recv_secure(eipc_handle* h, void* buffer, size_t length, int* err) {
  int size = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
  int got = 0;
  int rc = ed_vtl_read(&h->ssl, buffer, size, &got);
  if (rc == 0 && got > 0) return got;
  if (rc == VTL_RC_WOULD_BLOCK) {
    if (err) *err = EIPC_ERR_AGAIN;
  } else {
    ED_DIAG(ED_DIAG_WARNING, M, "recv socket returned %d", rc);
    if (err) *err = rc == VTL_RC_CLOSED || rc == 0 ? EIPC_ERR_CONN_LOST : EIPC_ERR_SOCKET;
  }
  return -1;
}

static int read_block(eipc_handle* h, void* buffer, size_t length, int flags, int* err) {
  /* The flags reach only the plain socket; the secure read has no use for them. */
  if (h->ssl.secured) return _imp_eipc_recv_secure(h, buffer, length, err);
  return _imp_eipc_recv_data(h, buffer, length, flags, err);
}

/* One secure record can hold more than a read took. The remainder sits in the session, where poll
   on the descriptor cannot see it, so this must be asked before waiting on the socket. */
int eipc_secure_pending(eipc_handle* h) {
  if (!h || !h->ssl.secured || !h->ssl.soc) return 0;
  return ed_vtl_pending(&h->ssl) > 0 ? 1 : 0;
}

int eipc_secure_handshake(eipc_handle* h, EdCertValidator validator) {
  if (!h || h->fd < 0) return -1;
  /* eipc_new_handle left the session's descriptor at -1, so it has to be filled in before the
     handshake. */
  h->ssl.fd = h->fd;
  return ed_vtl_do_ssl_handshake(&h->ssl, validator);
}

/* The reader eipc_recv uses: a "try again" waits for data first, so a
 * non-blocking socket is not read in a busy loop. */
static int handle_reader(void* context, void* buffer, size_t length, int* err) {
  eipc_handle* h = context;
  int n = read_block(h, buffer, length, 0, err);
  if (n < 0 && err && *err == EIPC_ERR_AGAIN) {
    /* A frame_wait_ms of 0 or less waits without limit. The limit holds for each wait, not for the
       whole frame, so every piece that arrives starts it anew. */
    int limit = h->frame_wait_ms > 0 ? h->frame_wait_ms : -1;
    if (wait_fd(h->fd, POLLIN, limit) == 0) {
      /* A partner silent inside a frame would otherwise hold the reader. */
      ED_DIAG(ED_DIAG_WARNING, M, "no more of the frame on fd %d within %d ms: connection given up", h->fd,
              limit);
      *err = EIPC_ERR_CONN_LOST;
    }
  }
  /* After a successful wait this still returns the "try again" result, and the loop in
     eipc_recv_from then reads once more. */
  return n;
}

/* ---- send ---- */

int eipc_send(eipc_handle* h, const void* payload, long length, int32_t kind, int32_t code, int* err) {
  /* An empty payload counts as sent, and nothing goes on the wire; this is decided before the
     handle is checked. */
  if (length < 1) return 0;
  if (!h || h->fd < 0 || !payload || (unsigned long)length > UINT32_MAX) {
    if (err) *err = EIPC_ERR_INVALID;
    return -1;
  }
  /* Header and first part of the payload share one write. A payload of EIPC_INLINE_MAX + 10 bytes
     goes out as the header with EIPC_INLINE_MAX bytes, then a second write of 10. */
  uint32_t n = length < EIPC_INLINE_MAX ? (uint32_t)length : EIPC_INLINE_MAX;
  eipc_frame_header fh;
  memset(&fh, 0, sizeof fh);
  memcpy(fh.tag, EIPC_TAG_DATA, EIPC_TAG_SIZE);
  fh.code = (uint32_t)code;
  fh.kind = (uint32_t)kind;
  fh.length = (uint32_t)length;
  fh.inline_count = n;
  uint8_t block[EIPC_HEADER_SIZE + EIPC_INLINE_MAX];
  eipc_frame_encode(&fh, block);
  memcpy(block + EIPC_HEADER_SIZE, payload, n);
  if (write_block(h, block, EIPC_HEADER_SIZE + n, err) != 0) return -1;
  /* No lock spans the two writes, so threads sending on the same handle must take turns, or their
     frames would mix on the stream. */
  if ((uint32_t)length > n && write_block(h, (const char*)payload + n, (size_t)length - n, err) != 0)
    return -1;
  return 0;
}

/* Looks for a waiting reply before sending, without blocking. A stop request gives
   EIPC_RTSS_REFUSED, which is distinct from the -1 of a failure; silence and the other words let
   the send go ahead. */
int eipc_send_rtss(eipc_handle* h, const void* payload, long length, int32_t kind, int32_t code, int* err) {
  struct timeval zero = {0, 0};
  int ignored = 0;
  int value = get_peer_response_timed(h, &ignored, &zero);
  if (value == EIPC_PEER_SHUTDOWN) {
    ED_DIAG(ED_DIAG_WARNING, M, "eipc_send: cannot send - peer has requested STOP SEND");
    return EIPC_RTSS_REFUSED;
  }
  if (value == EIPC_PEER_FAILED && length > 0) {
    /* The peer already closed: a write would be taken by the kernel and
     * lost, so report the connection as lost instead. */
    if (err) *err = EIPC_ERR_CONN_LOST;
    ED_DIAG(ED_DIAG_WARNING, M, "eipc_send: peer has closed the connection");
    return -1;
  }
  return eipc_send(h, payload, length, kind, code, err);
}

/* Writes the bytes as they are, without a frame header, so kind and code have no effect. The
   socket must become writable within 100 ms, or nothing is written and EIPC_ERR_NOT_WRITABLE is
   reported. */
int eipc_ssend(eipc_handle* h, const void* bytes, long length, int32_t kind, int32_t code, int* err) {
  (void)kind;
  (void)code;
  if (!h || h->fd < 0 || !bytes || length < 0) {
    if (err) *err = EIPC_ERR_INVALID;
    return -1;
  }
  struct timeval w = {0, EIPC_SSEND_WAIT_MS * 1000};
  if (_imp_eipc_timed_check_write(h, &w) != 1) {
    ED_DIAG(ED_DIAG_WARNING, M, "simple send not writable fd %d", h->fd);
    if (err) *err = EIPC_ERR_NOT_WRITABLE;
    return -1;
  }
  int rc = write_block(h, bytes, (size_t)length, err);
  if (ED_DIAG_ON(ED_DIAG_TRACE1)) {
    struct sockaddr_storage peer;
    socklen_t pl;
    if (ipc_oqa_getpeername("eipc_ssend", h->fd, (struct sockaddr*)&peer, &pl) != 0)
      ED_DIAG(ED_DIAG_WARNING, M, "peer information could not be obtained ennor %d  fd %d", errno, h->fd);
  }
  ed_sleep(0, EIPC_SSEND_SETTLE_MS);
  int so_error = 0;
  socklen_t sl = sizeof so_error;
  /* Reading SO_ERROR also clears it. The value only goes to the trace; the result depends on the
     write alone. */
  getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
  ED_DIAG(ED_DIAG_TRACE2, M, "eipc_ssend fd %d rc %d SO_ERROR %d", h->fd, rc, so_error);
  return rc == 0 ? 0 : -1;
}

/* ---- receive ---- */

static int parse_header(const uint8_t raw[EIPC_HEADER_SIZE], eipc_frame_header* fh, uint32_t cap, int* err) {
  eipc_frame_decode(raw, fh);
  if (memcmp(fh->tag, EIPC_TAG_DATA, EIPC_TAG_SIZE) != 0 &&
      memcmp(fh->tag, EIPC_TAG_CONTROL, EIPC_TAG_SIZE) != 0) {
    fputs(EIPC_MSG_CORRUPT, stderr);
    ED_DIAG(ED_DIAG_ERROR, M, "%s", "Corrupted IPC message received");
    if (err) *err = EIPC_ERR_CORRUPT;
    return -1;
  }
  /* The length comes from the peer, so it is checked before any memory is allocated for it. A
     length equal to the cap is accepted. */
  if (fh->length > cap) {
    fprintf(stderr, "IPC message of %u bytes refused: larger than %u bytes\n", fh->length, cap);
    ED_DIAG(ED_DIAG_ERROR, M, "IPC message of %u bytes refused: larger than %u bytes", fh->length, cap);
    if (err) *err = EIPC_ERR_CORRUPT;
    return -1;
  }
  return 0;
}

/* Builds one frame from a reader that may return any number of bytes: first the header, over as
   many reads as it takes, then exactly the announced payload. It never asks for more than the
   current frame needs, so the next frame stays unread. On success the caller owns the payload and
   releases it with big_free. */
int eipc_recv_from(eipc_read_fn read, void* context, uint32_t cap, char** payload, long* length,
                   int32_t* kind, int32_t* code, int* err) {
  if (payload) *payload = NULL;
  if (length) *length = 0;
  uint8_t raw[EIPC_HEADER_SIZE];
  size_t held = 0;
  int have_header = 0;
  eipc_frame_header fh;
  memset(&fh, 0, sizeof fh);
  char* buffer = NULL;
  uint32_t got = 0;
  for (;;) {
    /* Reset in each round, so an earlier "try again" cannot be mistaken for the reason of a later
       failure. */
    int local_err = 0;
    if (!have_header) {
      int n = read(context, raw + held, EIPC_HEADER_SIZE - held, &local_err);
      if (n < 0) {
        /* The loop asks again at once, so it is up to the reader to wait for data, as
           handle_reader does. */
        if (local_err == EIPC_ERR_AGAIN) continue;
        if (err) *err = local_err;
        return -1;
      }
      /* A count above what was asked for would make the remaining size wrap around, so it is
         treated as a failure, like 0. */
      if (n == 0 || (size_t)n > EIPC_HEADER_SIZE - held) {
        if (err) *err = EIPC_ERR_SOCKET;
        return -1;
      }
      if (held == 0 && (size_t)n < EIPC_HEADER_SIZE) ED_DIAG(ED_DIAG_WARNING, M, "Get rest of header");
      held += (size_t)n;
      if (held < EIPC_HEADER_SIZE) continue;
      if (parse_header(raw, &fh, cap, err) != 0) return -1;
      have_header = 1;
      if (fh.length > 0) {
        /* The extra byte is for the terminator added at the end, which lets text be used as a
           string; the reported length leaves it out. A frame of length 0 gets no buffer and yields
           a null payload with success. */
        buffer = big_malloc((size_t)fh.length + 1);
        if (!buffer) {
          if (err) *err = EIPC_ERR_NO_MEMORY;
          return -1;
        }
      }
      continue;
    }
    if (got < fh.length) {
      int n = read(context, buffer + got, fh.length - got, &local_err);
      if (n < 0) {
        if (local_err == EIPC_ERR_AGAIN) continue;
        big_free(buffer);
        if (err) *err = local_err;
        return -1;
      }
      if (n == 0 || (uint32_t)n > fh.length - got) {
        big_free(buffer);
        if (err) *err = EIPC_ERR_SOCKET;
        return -1;
      }
      got += (uint32_t)n;
      continue;
    }
    break;
  }
  /* The tag passed parse_header, so the payload has been read in full before the refusal, and the
     stream stands at the start of the next frame. */
  if (memcmp(fh.tag, EIPC_TAG_CONTROL, EIPC_TAG_SIZE) == 0) {
    big_free(buffer);
    ED_DIAG(ED_DIAG_WARNING, M, "control frame of %u bytes refused", fh.length);
    if (err) *err = EIPC_ERR_CORRUPT;
    return -1;
  }
  if (buffer) buffer[fh.length] = '\0';
  if (payload)
    *payload = buffer;
  else
    big_free(buffer);
  if (length) *length = (long)fh.length;
  if (kind) *kind = (int32_t)fh.kind;
  if (code) *code = (int32_t)fh.code;
  return 0;
}

int eipc_recv(eipc_handle* h, char** payload, long* length, int32_t* kind, int32_t* code, int* err) {
  if (payload) *payload = NULL;
  if (length) *length = 0;
  if (!h || h->fd < 0) {
    if (err) *err = EIPC_ERR_INVALID;
    return -1;
  }
  /* Counts the receives now running on this handle; it is lowered on success and failure alike, so
     no return may be added in between. */
  __atomic_add_fetch(&h->active_recv, 1, __ATOMIC_RELAXED);
  long got = 0;
  int rc = eipc_recv_from(handle_reader, h, handle_cap(h), payload, &got, kind, code, err);
  if (rc == 0) {
    __atomic_add_fetch(h->network ? &eipc_rdata_in : &eipc_ldata_in, (unsigned long)got, __ATOMIC_RELAXED);
    if (length) *length = got;
  }
  __atomic_sub_fetch(&h->active_recv, 1, __ATOMIC_RELAXED);
  return rc;
}

/* ---- peer replies ---- */

int eipc_classify_reply(const char* bytes, size_t count) {
  /* The words are compared with the start of the bytes only, in table order, and whatever follows
     a match is ignored. Fewer bytes than a word has cannot match it. */
  static const struct {
    const char* word;
    int value;
  } WORDS[] = {{EIPC_REPLY_SHUTDOWN, EIPC_PEER_SHUTDOWN},
               {EIPC_REPLY_SUSPEND, EIPC_PEER_SUSPEND},
               {EIPC_REPLY_CONNECTED, EIPC_PEER_CONNECTED}};
  for (size_t i = 0; i < sizeof WORDS / sizeof WORDS[0]; i++) {
    size_t n = strlen(WORDS[i].word);
    if (count >= n && memcmp(bytes, WORDS[i].word, n) == 0) return WORDS[i].value;
  }
  return EIPC_PEER_INVALID;
}

int get_peer_response_timed(eipc_handle* h, int* err, const struct timeval* wait) {
  /* Bytes the session has decrypted already do not show on the socket. */
  int ready = eipc_secure_pending(h) ? 1 : _imp_eipc_timed_check_peer(h, wait);
  if (ready == 0) return EIPC_PEER_NONE;
  if (ready < 0) return EIPC_PEER_FAILED;
  /* One byte more than is read, so the terminator for the log line fits even after a full read. */
  char reply[EIPC_REPLY_READ_MAX + 1];
  int e = 0;
  int n = read_block(h, reply, EIPC_REPLY_READ_MAX, 0, &e);
  if (n <= 0) {
    /* Readable but nothing for us (on a secured connection, the partner's
     * session bookkeeping): no reply yet, not a broken connection. */
    if (e == EIPC_ERR_AGAIN) return EIPC_PEER_NONE;
    if (err) *err = e;
    return EIPC_PEER_FAILED;
  }
  int value = eipc_classify_reply(reply, (size_t)n);
  if (value == EIPC_PEER_INVALID) {
    reply[n] = '\0';
    ED_DIAG(ED_DIAG_ERROR, M, "Invalid data received: %s", reply);
    ED_DIAG(ED_DIAG_WARNING, M, "peer response PEER_RESPONSE_INVALID");
  }
  return value;
}

/* ---- queries and options ---- */

int eipc_query(eipc_handle* h, uint16_t* port, int* err) {
  if (!h || !h->network || h->fd < 0) {
    if (err) *err = EIPC_ERR_INVALID;
    return -1;
  }
  /* A port of 0 means not known yet; the answer is kept in the handle, so the system is asked only
     until it gives one. */
  if (h->port == 0) {
    struct sockaddr_storage bound;
    socklen_t bl = sizeof bound;
    if (getsockname(h->fd, (struct sockaddr*)&bound, &bl) != 0) {
      if (err) *err = EIPC_ERR_SOCKET;
      return -1;
    }
    int p = ipc_oqa_sock_get_port((const struct sockaddr*)&bound);
    h->port = p >= 0 ? (uint16_t)p : 0;
  }
  if (port) *port = h->port;
  return 0;
}

int eipc_get_sockopts(eipc_handle* h, int level, int name, void* value, socklen_t* length, int* err) {
  if (!h || h->fd < 0) {
    /* Here and in eipc_set_sockopts the error cell receives plain errno values, not the EIPC_ERR
       codes used elsewhere. */
    if (err) *err = EBADF;
    return -1;
  }
  if (getsockopt(h->fd, level, name, value, length) != 0) {
    if (err) *err = errno;
    return -1;
  }
  return 0;
}

int eipc_set_sockopts(eipc_handle* h, int level, int name, const void* value, socklen_t length, int* err) {
  if (!h || h->fd < 0) {
    if (err) *err = EBADF;
    return -1;
  }
  if (setsockopt(h->fd, level, name, value, length) != 0) {
    if (err) *err = errno;
    return -1;
  }
  return 0;
}

/* ---- small helpers ---- */

void* big_malloc(size_t size) { return malloc(size); }
void big_free(void* block) { free(block); }

int fd_set_async(int fd) {
  /* The present flags are read first, because F_SETFL replaces the whole set and would otherwise
     drop the others. A handle's nonblocking field is not updated by this. */
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

const char* vek_get_port_range(void) { return NULL; }
int vek_get_disp_flags(void) { return 0; }

/* Defines a function that takes no arguments, writes its name and the notice to the diagnostics
   and returns 0. Nothing else happens, so the log is the only sign that it was called. */
#define EIPC_NOT_IMPLEMENTED(name)                          \
  int name(void) {                                          \
    ED_DIAG(ED_DIAG_TRACE1, M, "%s", #name);                \
    ED_DIAG(ED_DIAG_WARNING, M, "%s", MSG_NOT_IMPLEMENTED); \
    return 0;                                               \
  }

EIPC_NOT_IMPLEMENTED(eipc_local_accept)
EIPC_NOT_IMPLEMENTED(eipc_fd_get_set)
EIPC_NOT_IMPLEMENTED(eipc_recv_poll)
EIPC_NOT_IMPLEMENTED(eipc_default_set_input)
EIPC_NOT_IMPLEMENTED(eipc_default_clear_input)
EIPC_NOT_IMPLEMENTED(eipc_default_check_input)
EIPC_NOT_IMPLEMENTED(eipc_default_fd_get_set)
EIPC_NOT_IMPLEMENTED(eipc_cancel_accept)
EIPC_NOT_IMPLEMENTED(eipc_shutdown_hard)
EIPC_NOT_IMPLEMENTED(eipc_timed_send)
EIPC_NOT_IMPLEMENTED(eipc_timed_recv)
EIPC_NOT_IMPLEMENTED(eipc_new_remote_client_init)
EIPC_NOT_IMPLEMENTED(eipc_create_new_remote_client)
EIPC_NOT_IMPLEMENTED(eipc_create_new_remote_server)
EIPC_NOT_IMPLEMENTED(eipc_new_remote_server_init)
EIPC_NOT_IMPLEMENTED(eipc_create_privileged_remote_client)
EIPC_NOT_IMPLEMENTED(eipc_protocol_init)

int eipc_default_recv_poll(void) { return 0; }
