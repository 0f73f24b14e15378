/* The pool of received connections: servers, readiness, reading frames
 * into events, and ending connections. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "edc_ipc.h"

/* Keeps received connections as pool elements and turns their frames into event text. A caller
   polls first (the isready functions), which lets check_ready mark elements as ready; the recv
   functions then read from marked elements and clear the mark. The READY flag carries readiness
   from the poll to the read, because the poll interests are cleared in between. When a read
   reports an end or an error, the pool-level recv functions shut the connection down and free its
   element. */
#define M EDC_IPC_MODULE
#define MR EDC_RECV_MSG_MODULE

char EDC_IPC_SHUTDOWN_MSG[16] = EIPC_REPLY_SHUTDOWN;
char EDC_IPC_CONNECTED_MSG[16] = EIPC_REPLY_CONNECTED;
char EDC_IPC_END_MSG[4] = "";
const char EDC_IPC_MSG_DELIMITOR_STR[2] = {EDC_IPC_MSG_DELIMITOR, 0};
const char EDC_IPC_FLD_DELIMITOR_STR[2] = {EDC_IPC_FLD_DELIMITOR, 0};
const char EDC_IPC_SUBFLD_DELIMITOR_STR[2] = {EDC_IPC_SUBFLD_DELIMITOR, 0};
int32_t EDC_IPC_context = 1;

/* Lets an element without a match function, or a browse without a key, match unconditionally, so a
   null key selects the whole pool. */
static int match_any(void* element, void* key) {
  EDC_IPC_POOL_ELT* e = element;
  if (!key || !e->match) return 1;
  return e->match(e, key);
}

edc_pool* EDC_IPC_POOL_init(int limit, int percent) {
  edc_pool* p = EDC_init_pool_safe(sizeof(EDC_IPC_POOL_ELT), limit, percent);
  if (p) EDC_pool_set_match(p, match_any);
  /* Context numbers come from one process-wide counter, and creating a pool starts it at 1 again. */
  __atomic_store_n(&EDC_IPC_context, 1, __ATOMIC_RELAXED);
  return p;
}

int EDC_IPC_init_safe(edc_pool** pool, int limit, int percent) {
  if (!pool) return -1;
  *pool = EDC_IPC_POOL_init(limit, percent);
  /* Input polling is set up once the pool exists; if either step fails, the caller gets -1 and a
     null pool. */
  if (!*pool || eipc_input_init() != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "Connection Pool not generated");
    EDC_destroy_pool(*pool);
    *pool = NULL;
    return -1;
  }
  return 0;
}

int EDC_IPC_init(edc_pool** pool) { return EDC_IPC_init_safe(pool, 0, 50); }

/* Small frames go out at once on pooled and server sockets. */
static void set_ipc_oqa_flags(eipc_handle* h) {
  if (!h || h->fd < 0) return;
  int on = 1;
  int err = 0;
  eipc_set_sockopts(h, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on, &err);
  socklen_t len = sizeof on;
  /* Reset before reading the option back, so the trace shows what the socket reports and not the
     value just passed in. */
  on = 0;
  eipc_get_sockopts(h, IPPROTO_TCP, TCP_NODELAY, &on, &len, &err);
  ED_DIAG(ED_DIAG_TRACE2, M, "TCP_NODELAY on fd %d: %d", h->fd, on);
}

/* Wraps a connection in a pool element. When no element is available it returns null before
   touching the handle, which then stays the caller's to close. */
EDC_IPC_POOL_ELT* EDC_IPC_POOL_add_eipc_handle(edc_pool* pool, eipc_handle* handle, char kind, int32_t user) {
  EDC_IPC_POOL_ELT* e = EDC_alloc_pool_elt(pool);
  if (!e) return NULL;
  set_ipc_oqa_flags(handle);
  /* Clears whatever the slot held, so flags, match and close_cb start out as zero and must be set
     by the caller after this returns. */
  memset(e, 0, sizeof *e);
  e->marker1 = e->marker2 = EDC_IPC_MARKER;
  e->handle = handle;
  e->kind = kind ? kind : EDC_KIND_NONE;
  /* The fetch returns the value before the addition, so the first connection after pool creation
     gets context 1 and the next one 2. */
  e->context = __atomic_fetch_add(&EDC_IPC_context, 1, __ATOMIC_RELAXED);
  e->user = user;
  return e;
}

/* Ends traffic in both directions but keeps the handle and the element, which EDC_IPC_shutdown
   releases. Poll interest is dropped first, so that the poll no longer covers a socket that is
   going down. */
void EDC_IPC_shutdown_only(EDC_IPC_POOL_ELT* e) {
  if (!e || !e->handle) return;
  eipc_forget_input(e->handle);
  e->handle->shutdown_how = SHUT_RDWR;
  eipc_shutdown(e->handle);
}

/* Ends a connection and frees its element; the caller must not use e afterwards. The close
   callback runs even when the element has no handle. */
void EDC_IPC_shutdown(edc_pool* pool, EDC_IPC_POOL_ELT* e) {
  if (!pool || !e) return;
  /* The close callback still sees the connection. */
  if (e->close_cb) e->close_cb(e);
  if (e->handle) {
    EDC_IPC_shutdown_only(e);
    eipc_destroy_handle(e->handle);
    e->handle = NULL;
  }
  EDC_free_pool_elt(pool, e);
}

int EDC_IPC_shutdown_message(eipc_handle* h) {
  int err = 0;
  if (eipc_ssend(h, EDC_IPC_SHUTDOWN_MSG, (long)strlen(EDC_IPC_SHUTDOWN_MSG), 0, 0, &err) == 0) return 0;
  ED_DIAG(ED_DIAG_WARNING, M, "ERROR %d: could not send data SHUTDOWN_MSG", err);
  return 1;
}

int EDC_IPC_connected_response(eipc_handle* h) {
  int err = 0;
  if (eipc_ssend(h, EDC_IPC_CONNECTED_MSG, (long)strlen(EDC_IPC_CONNECTED_MSG), 0, 0, &err) == 0) return 0;
  ED_DIAG(ED_DIAG_ERROR, M, "ERROR %d: could not send CONNECTED message", err);
  return 1;
}

/* Asks the partner to end and waits for its answer. The result is 0 when the receive fails with a
   lost connection, which is the expected end; a frame that still arrives is traced and released
   and gives 1, as does another error. */
int EDC_IPC_req_shutdown(eipc_handle* h) {
  int err = 0;
  /* The end message is the empty text, and an empty frame is never sent:
   * nothing goes out before the wait for the partner's frame. */
  if (eipc_send(h, EDC_IPC_END_MSG, (long)strlen(EDC_IPC_END_MSG), EIPC_KIND_END, 1, &err) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "ERROR %d: could not send data", err);
    return 1;
  }
  char* payload = NULL;
  long length = 0;
  int32_t kind = 0, code = 0;
  if (eipc_recv(h, &payload, &length, &kind, &code, &err) == 0) {
    EDC_IPC_print_recv_packet(EDC_KIND_NONE, payload, length);
    big_free(payload);
    return 1;
  }
  if (err == EIPC_ERR_CONN_LOST) return 0;
  ED_DIAG(ED_DIAG_WARNING, M, "ERROR %d: communication ends with this error", err);
  return 1;
}

/* Elements are freed while the browse is running, so the iterator has to cope with the current
   element disappearing. */
void EDC_IPC_shutdown_all(edc_pool* pool) {
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next(it)) != NULL) EDC_IPC_shutdown(pool, e);
  EDC_free_pool_iterator(it);
}

/* Sends the shutdown message to the connected partners and leaves connections and elements in
   place; EDC_IPC_shutdown_all does the actual closing. */
void EDC_IPC_shutdown_pool_gently(edc_pool* pool) {
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next(it)) != NULL)
    if (e->handle) EDC_IPC_shutdown_message(e->handle);
  EDC_free_pool_iterator(it);
}

/* Calls `fn` on every element (matching `key` when `use_key`). */
static void each(edc_pool* pool, int use_key, void* key, void (*fn)(EDC_IPC_POOL_ELT*)) {
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT* e;
  while ((e = use_key ? EDC_pool_browse_next_match(it, key) : EDC_pool_browse_next(it)) != NULL)
    if (e->handle) fn(e);
  EDC_free_pool_iterator(it);
}

/* Interest 0 is the one has_input tests for readable data; both are dropped here. */
static void clear_both(EDC_IPC_POOL_ELT* e) {
  eipc_clear_input(e->handle, 0);
  eipc_clear_input(e->handle, 1);
}

static void input_only(EDC_IPC_POOL_ELT* e) {
  eipc_clear_input(e->handle, 1);
  eipc_set_input(e->handle, 0);
}

void EDC_IPC_clear_all_poll_flags(edc_pool* pool) { each(pool, 0, NULL, clear_both); }
void EDC_IPC_clear_all_poll_flags_match(edc_pool* pool, void* key) { each(pool, 1, key, clear_both); }
void EDC_IPC_set_all_poll_flags(edc_pool* pool) { each(pool, 0, NULL, input_only); }

/* Registers the connection for input unless it is paused. A paused one loses its interest, so data
   waiting on it does not wake the poll. */
void EDC_set_input(EDC_IPC_POOL_ELT* e) {
  if (!e || !e->handle) return;
  eipc_clear_input(e->handle, 1);
  if (e->flags & EDC_FLAG_PAUSED)
    eipc_clear_input(e->handle, 0);
  else
    eipc_set_input(e->handle, 0);
}

void EDC_set_ipc_oqa_input(edc_pool* pool) { each(pool, 0, NULL, EDC_set_input); }

int EDC_IPC_check_input(EDC_IPC_POOL_ELT* e) { return e && e->handle ? eipc_check_input(e->handle, 0) : 0; }

int EDC_IPC_set_type(void) {
  ED_DIAG(ED_DIAG_WARNING, M, "EDC_IPC_set_type not implemented!");
  return 0;
}

int EDC_IPC_lowest_version(void) { return EDC_IPC_LOWEST_VERSION; }

/* Makes the delimiters readable by overwriting the text in place: "a", 0x02, "b", 0x01 becomes
   "a~b|". Pass a copy when the original is still needed. */
char* strtr(char* text) {
  if (!text) return NULL;
  for (char* p = text; *p; p++) {
    if (*p == EDC_IPC_MSG_DELIMITOR)
      *p = '|';
    else if (*p == EDC_IPC_FLD_DELIMITOR)
      *p = '~';
    else if (*p == EDC_IPC_SUBFLD_DELIMITOR)
      *p = '#';
  }
  return text;
}

static const char* kind_name(char kind) {
  return kind == EDC_KIND_CLIENT ? "Client" : kind == EDC_KIND_RECEIVER ? "Reception" : "???";
}

/* Works on a terminated copy, because strtr changes its argument and the payload may still be
   needed by the caller. The level check comes first to save that copy when tracing is off. */
void EDC_IPC_print_recv_packet(char kind, const char* bytes, long size) {
  if (!ED_DIAG_ON(ED_DIAG_TRACE2)) return;
  char* copy = malloc(size > 0 ? (size_t)size + 1 : 1);
  if (!copy) return;
  if (size > 0 && bytes) memcpy(copy, bytes, (size_t)size);
  copy[size > 0 ? size : 0] = '\0';
  ED_DIAG(ED_DIAG_TRACE2, M, "%s packet [%ld]: %s", kind_name(kind), size, strtr(copy));
  free(copy);
}

void EDC_IPC_POOL_print(edc_pool* pool, const char* text) {
  if (!ED_DIAG_ON(ED_DIAG_TRACE2)) return;
  ED_DIAG(ED_DIAG_TRACE2, M, "%s: pool of %d elements", text ? text : "", EDC_get_pool_count(pool));
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next(it)) != NULL)
    ED_DIAG(ED_DIAG_TRACE2, M, "  [%d] %s fd %d flags %u", e->context, kind_name(e->kind),
            e->handle ? e->handle->fd : -1, e->flags);
  EDC_free_pool_iterator(it);
}

/* Ends the connections and releases the pool's safety, but the pool itself remains until
   EDC_IPC_uninit destroys it. */
void EDC_IPC_close(edc_pool* pool) {
  if (!pool) return;
  EDC_IPC_shutdown_all(pool);
  EDC_pool_safety_release(pool);
}

void EDC_IPC_uninit(edc_pool** pool) {
  if (!pool || !*pool) return;
  EDC_IPC_close(*pool);
  EDC_destroy_pool(*pool);
  *pool = NULL;
}

/* Creates a listening server. A null port or a port of 0 asks for a free one, and the number
   actually bound is written back through port; a fixed port that cannot be opened leaves the
   caller's value unchanged. */
eipc_handle* EDC_IPC_create_server(int* port, int backlog) {
  int requested = port ? *port : 0;
  int err = 0;
  if (requested < 0 || requested > 65535) {
    ED_DIAG(ED_DIAG_ERROR, M, "Could not create IPC server on port %d (error %d)", requested,
            EIPC_ERR_INVALID);
    return NULL;
  }
  /* The port goes down in network byte order, which is why the queried port is converted with
     ntohs below. */
  eipc_handle* server = eipc_create_remote_server(htons((uint16_t)requested), backlog, &err);
  if (!server) {
    if (requested == 0) {
      ED_DIAG(ED_DIAG_ERROR, M, "Could not get a port to create IPC server");
      if (port) *port = 0;
    } else {
      ED_DIAG(ED_DIAG_ERROR, M, "Could not create IPC server on port %d (error %d)", requested, err);
    }
    return NULL;
  }
  if (requested == 0) {
    uint16_t bound = 0;
    if (eipc_query(server, &bound, &err) != 0) {
      ED_DIAG(ED_DIAG_ERROR, M, "Unable to query allocated port (error %d)", err);
      EDC_IPC_destroy_server(server);
      if (port) *port = 0;
      return NULL;
    }
    if (port) *port = ntohs(bound);
  }
  set_ipc_oqa_flags(server);
  return server;
}

int EDC_IPC_destroy_server(eipc_handle* server) {
  if (!server) return 0;
  eipc_close(server);
  eipc_destroy_handle(server);
  return 0;
}

int EDC_IPC_halfclose_server(eipc_handle* server) {
  eipc_partial_shutdown(server, SHUT_RD);
  return 0;
}

/* Checks without waiting whether a partner wants to connect; a failed check counts as no input. */
int EDC_IPC_check_server_input(eipc_handle* server) {
  if (!server || server->fd < 0) return 0;
  struct timeval zero = {0, 0};
  return _imp_eipc_timed_check_read(server, &zero) == 1 ? 1 : 0;
}

/* ---- readiness ---- */

static int has_input(EDC_IPC_POOL_ELT* e) {
  /* Data already decrypted inside the secure layer no longer shows up on the socket, so it has to
     be asked for separately. */
  return e->handle && (eipc_secure_pending(e->handle) || eipc_check_input(e->handle, 0));
}

/* Sets READY but does not clear it: the flag stays until EDC_IPC_recv_one has read from the
   element. Paused elements are left alone. */
void check_ready(EDC_IPC_POOL_ELT* e) {
  if (!e || (e->flags & EDC_FLAG_PAUSED)) return;
  if (has_input(e)) e->flags |= EDC_FLAG_READY;
}

/* Polls with fresh interests and returns the poll's own result. No element is flagged here; the
   following recv call does that through check_ready. */
int EDC_IPC_timedIsReady(const struct timeval* wait, edc_pool* pool) {
  if (!pool) return -1;
  EDC_set_ipc_oqa_input(pool);
  return eipc_input_poll(wait);
}

int EDC_IPC_isready(edc_pool* pool) {
  struct timeval wait = {0, EDC_ISREADY_WAIT_US};
  return EDC_IPC_timedIsReady(&wait, pool);
}

/* The lock covers just the walk through the pool. It is released before the poll, so other threads
   can work with the pool during the wait. */
int EDC_IPC_mtIsReady(EdLock* lock, const struct timeval* wait, edc_pool* pool) {
  if (!pool) return -1;
  takeLock(lock);
  EDC_set_ipc_oqa_input(pool);
  releaseLock(lock);
  return eipc_input_poll(wait);
}

static int any_flagged(edc_pool* pool) {
  int flagged = 0;
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return 0;
  EDC_IPC_POOL_ELT* e;
  while (!flagged && (e = EDC_pool_browse_next(it)) != NULL) flagged = (e->flags & EDC_FLAG_READY) != 0;
  EDC_free_pool_iterator(it);
  return flagged;
}

/* Reports readiness including data that the socket does not show. Elements still flagged from an
   earlier call give 1 at once, whatever their number; otherwise the result counts the unpaused
   connections with input, such as 3 for three of them, or 0 after a timeout. */
int EDC_IPC_timedIsReady_q(edc_pool* pool, const struct timeval* wait) {
  if (!pool) return -1;
  if (any_flagged(pool)) return 1;
  struct timeval zero = {0, 0};
  int pending = 0;
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return -1;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next(it)) != NULL) {
    if (!e->handle || (e->flags & EDC_FLAG_PAUSED)) continue;
    eipc_set_input(e->handle, 0);
    if (eipc_secure_pending(e->handle)) pending = 1;
  }
  EDC_free_pool_iterator(it);
  /* Bytes already decrypted are ready now: no reason to wait. */
  int rc = eipc_input_poll(pending ? &zero : wait);
  if (rc < 0) return -1;
  int ready = 0;
  /* A second walk is needed because input state is known only after the poll. */
  it = EDC_init_pool_browse(pool);
  if (!it) return -1;
  while ((e = EDC_pool_browse_next(it)) != NULL)
    if (!(e->flags & EDC_FLAG_PAUSED) && has_input(e)) ready++;
  EDC_free_pool_iterator(it);
  return ready;
}

/* ---- reading ---- */

static int element_limit(const EDC_IPC_POOL_ELT* e) {
  return e && e->event_limit > 0 ? e->event_limit : EDC_DEFAULT_EVENT_LIMIT;
}

/* Hands the payload over: it comes back holding the kept events, or is freed and null is returned. */
char* EDC_MSG_recv(EDC_IPC_POOL_ELT* e, char* payload, long length, long* size) {
  return evmsg_evaluate(payload, length, element_limit(e), size);
}

/* Logs the break and shuts the connection down, which frees e. */
void EDC_MSG_recv_err(edc_pool* pool, EDC_IPC_POOL_ELT* e, int error) {
  ED_DIAG(ED_DIAG_WARNING, MR, "Comm. with V/EK Agent broken (error %d)", error);
  EDC_IPC_shutdown(pool, e);
}

/* An orderly end takes the same path as a broken connection, with error 0. */
void EDC_MSG_recv_end(edc_pool* pool, EDC_IPC_POOL_ELT* e) { EDC_MSG_recv_err(pool, e, 0); }

int EDC_process_recv(void* ignored, char** payload, long* length, int limit, int* flags) {
  (void)ignored;
  return evmsg_evaluate_int(payload, length, limit, flags);
}

static void clear_interests(EDC_IPC_POOL_ELT* e) {
  eipc_clear_input(e->handle, 0);
  eipc_clear_input(e->handle, 1);
}

/* Reads up to one data frame from a ready connection. Null with state EDC_RECV_OK means nothing
   was ready or no event was kept; on EDC_RECV_END or EDC_RECV_ERROR the element still exists and
   the caller has to shut it down. */
char* EDC_IPC_recv_one(edc_pool* pool, EDC_IPC_POOL_ELT* e, int mode, int* state, long* size) {
  (void)pool;
  if (size) *size = 0;
  if (state) *state = EDC_RECV_OK;
  if (!e || !e->handle) return NULL;
  /* Mode 0 determines readiness here. In other modes the caller must have run check_ready
     beforehand, since it may have cleared the interests already. */
  if (mode == 0 && !(e->flags & EDC_FLAG_READY)) {
    check_ready(e);
    clear_interests(e);
  }
  if (!(e->flags & EDC_FLAG_READY)) return NULL;
  char* result = NULL;
  long result_size = 0;
  int st = EDC_RECV_OK;
  /* Frames that are neither data nor end are discarded and the next one is read; the bound stops a
     long run of them from holding the caller. */
  for (int frame = 0; frame < EDC_RECV_MAX_FRAMES; frame++) {
    char* payload = NULL;
    long length = 0;
    int32_t kind = 0, code = 0;
    int err = 0;
    if (eipc_recv(e->handle, &payload, &length, &kind, &code, &err) != 0) {
      st = EDC_RECV_ERROR;
      break;
    }
    /* The first data frame ends the loop even if all its events were dropped, in which case result
       stays null. */
    if (payload && kind == EIPC_KIND_DATA) {
      result = EDC_MSG_recv(e, payload, length, &result_size);
      break;
    }
    big_free(payload);
    if (payload && kind == EIPC_KIND_END) {
      st = EDC_RECV_END;
      break;
    }
    if (e->kind != EDC_KIND_CLIENT) {
      /* Go on only while this connection has more input right now. */
      struct timeval zero = {0, 0};
      /* The interests were cleared earlier, so this one is set again for a poll without waiting.
         Client connections skip the check and go straight to the next receive. */
      eipc_set_input(e->handle, 0);
      eipc_input_poll(&zero);
      if (!has_input(e)) break;
    }
  }
  /* Readiness is used up by this read, also after an error, so the next read needs a new check. */
  e->flags &= ~(uint32_t)EDC_FLAG_READY;
  clear_interests(e);
  if (result && result_size <= 0) ED_DIAG(ED_DIAG_ERROR, M, "package with NO data size");
  if (!result && result_size > 0) ED_DIAG(ED_DIAG_ERROR, M, "NULL package with data size");
  if (state) *state = st;
  if (size) *size = result ? result_size : 0;
  return result;
}

/* Returns the events of the first ready connection that has some. Connections that ended or failed
   on the way are closed and the walk goes on. Elements behind the one that delivered keep their
   READY flag, so the next call, or EDC_IPC_timedIsReady_q, finds them without a new poll. */
char* EDC_IPC_recv(edc_pool* pool, long* size) {
  if (size) *size = 0;
  if (!pool) return NULL;
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next(it)) != NULL) check_ready(e);
  EDC_free_pool_iterator(it);
  it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  char* result = NULL;
  while (!result && (e = EDC_pool_browse_next(it)) != NULL) {
    int state = EDC_RECV_OK;
    result = EDC_IPC_recv_one(pool, e, 0, &state, size);
    if (state == EDC_RECV_END)
      EDC_MSG_recv_end(pool, e);
    else if (state == EDC_RECV_ERROR)
      EDC_MSG_recv_err(pool, e, state);
  }
  EDC_free_pool_iterator(it);
  return result;
}

/* Like EDC_IPC_recv, but limited to elements matching key, and it reports the element read.
   Without a result, which may still name the last element tried, so callers should test the
   returned text first. */
char* EDC_IPC_recv_wch(edc_pool* pool, void* key, EDC_IPC_POOL_ELT** which, long* size) {
  if (size) *size = 0;
  if (which) *which = NULL;
  if (!pool) return NULL;
  /* Readiness comes from the last poll, so it is taken before the
   * interests are cleared. */
  edc_pool_iter* it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  EDC_IPC_POOL_ELT* e;
  while ((e = EDC_pool_browse_next_match(it, key)) != NULL) check_ready(e);
  EDC_free_pool_iterator(it);
  EDC_IPC_clear_all_poll_flags_match(pool, key);
  it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  char* result = NULL;
  while (!result && (e = EDC_pool_browse_next_match(it, key)) != NULL) {
    int state = EDC_RECV_OK;
    if (which) *which = e;
    /* Mode 1 relies on the READY flags taken above, because the interests are gone by now. */
    result = EDC_IPC_recv_one(pool, e, 1, &state, size);
    if (state == EDC_RECV_END || state == EDC_RECV_ERROR) {
      /* The element goes with the connection; the caller is not left
       * holding it. */
      if (which) *which = NULL;
      if (state == EDC_RECV_END)
        EDC_MSG_recv_end(pool, e);
      else
        EDC_MSG_recv_err(pool, e, state);
      /* Stops at the first closed connection, unlike EDC_IPC_recv; other ready elements keep their
         flag for the next call. */
      break;
    }
  }
  EDC_free_pool_iterator(it);
  return result;
}
