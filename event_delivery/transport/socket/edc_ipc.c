/* The pool of received connections: servers, readiness, reading frames
 * into events, and ending connections. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "edc_ipc.h"

#define M EDC_IPC_MODULE
#define MR EDC_RECV_MSG_MODULE

char EDC_IPC_SHUTDOWN_MSG[16] = EIPC_REPLY_SHUTDOWN;
char EDC_IPC_CONNECTED_MSG[16] = EIPC_REPLY_CONNECTED;
char EDC_IPC_END_MSG[4] = "";
const char EDC_IPC_MSG_DELIMITOR_STR[2] = {EDC_IPC_MSG_DELIMITOR, 0};
const char EDC_IPC_FLD_DELIMITOR_STR[2] = {EDC_IPC_FLD_DELIMITOR, 0};
const char EDC_IPC_SUBFLD_DELIMITOR_STR[2] = {EDC_IPC_SUBFLD_DELIMITOR, 0};
int32_t EDC_IPC_context = 1;

static int match_any(void *element, void *key) {
  EDC_IPC_POOL_ELT *e = element;
  if (!key || !e->match) return 1;
  return e->match(e, key);
}

edc_pool *EDC_IPC_POOL_init(int limit, int percent) {
  edc_pool *p = EDC_init_pool_safe(sizeof(EDC_IPC_POOL_ELT), limit, percent);
  if (p) EDC_pool_set_match(p, match_any);
  __atomic_store_n(&EDC_IPC_context, 1, __ATOMIC_RELAXED);
  return p;
}

int EDC_IPC_init_safe(edc_pool **pool, int limit, int percent) {
  if (!pool) return -1;
  *pool = EDC_IPC_POOL_init(limit, percent);
  if (!*pool || eipc_input_init() != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "Connection Pool not generated");
    EDC_destroy_pool(*pool);
    *pool = NULL;
    return -1;
  }
  return 0;
}

int EDC_IPC_init(edc_pool **pool) { return EDC_IPC_init_safe(pool, 0, 50); }

EDC_IPC_POOL_ELT *EDC_IPC_POOL_add_eipc_handle(edc_pool *pool, eipc_handle *handle, char kind, int32_t user) {
  EDC_IPC_POOL_ELT *e = EDC_alloc_pool_elt(pool);
  if (!e) return NULL;
  memset(e, 0, sizeof *e);
  e->marker1 = e->marker2 = EDC_IPC_MARKER;
  e->handle = handle;
  e->kind = kind ? kind : EDC_KIND_NONE;
  e->context = __atomic_fetch_add(&EDC_IPC_context, 1, __ATOMIC_RELAXED);
  e->user = user;
  return e;
}

void EDC_IPC_shutdown(edc_pool *pool, EDC_IPC_POOL_ELT *e) {
  if (!pool || !e) return;
  if (e->close_cb) e->close_cb(e);
  if (e->handle) {
    eipc_forget_input(e->handle);
    eipc_shutdown(e->handle);
    eipc_destroy_handle(e->handle);
    e->handle = NULL;
  }
  EDC_free_pool_elt(pool, e);
}

void EDC_IPC_shutdown_all(edc_pool *pool) {
  edc_pool_iter *it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT *e;
  while ((e = EDC_pool_browse_next(it)) != NULL) EDC_IPC_shutdown(pool, e);
  EDC_free_pool_iterator(it);
}

void EDC_IPC_shutdown_pool_gently(edc_pool *pool) {
  edc_pool_iter *it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT *e;
  while ((e = EDC_pool_browse_next(it)) != NULL) {
    int err = 0;
    if (e->handle) eipc_ssend(e->handle, EDC_IPC_SHUTDOWN_MSG, (long)strlen(EDC_IPC_SHUTDOWN_MSG), 0, 0, &err);
  }
  EDC_free_pool_iterator(it);
}

void EDC_IPC_clear_all_poll_flags(edc_pool *pool) {
  edc_pool_iter *it = EDC_init_pool_browse(pool);
  if (!it) return;
  EDC_IPC_POOL_ELT *e;
  while ((e = EDC_pool_browse_next(it)) != NULL) {
    if (!e->handle) continue;
    eipc_clear_input(e->handle, 0);
    eipc_clear_input(e->handle, 1);
  }
  EDC_free_pool_iterator(it);
}

void EDC_IPC_close(edc_pool *pool) {
  if (!pool) return;
  EDC_IPC_shutdown_all(pool);
  EDC_pool_safety_release(pool);
}

void EDC_IPC_uninit(edc_pool **pool) {
  if (!pool || !*pool) return;
  EDC_IPC_close(*pool);
  EDC_destroy_pool(*pool);
  *pool = NULL;
}

eipc_handle *EDC_IPC_create_server(int port, int queue, int *err) {
  if (port < 0 || port > 65535) {
    if (err) *err = EIPC_ERR_INVALID;
    return NULL;
  }
  return eipc_create_remote_server(htons((uint16_t)port), queue, err);
}

void EDC_IPC_destroy_server(eipc_handle *server) {
  if (!server) return;
  eipc_close(server);
  eipc_destroy_handle(server);
}

int EDC_IPC_check_server_input(eipc_handle *server) {
  if (!server || server->fd < 0) return 0;
  struct timeval zero = {0, 0};
  return _imp_eipc_timed_check_read(server, &zero) == 1 ? 1 : 0;
}

/* ---- readiness ---- */

static int has_input(EDC_IPC_POOL_ELT *e) {
  return e->handle && (eipc_secure_pending(e->handle) || eipc_check_input(e->handle, 0));
}

void check_ready(EDC_IPC_POOL_ELT *e) {
  if (!e || (e->flags & EDC_FLAG_PAUSED)) return;
  if (has_input(e)) e->flags |= EDC_FLAG_READY;
}

int EDC_IPC_timedIsReady_q(edc_pool *pool, const struct timeval *wait) {
  if (!pool) return -1;
  struct timeval zero = {0, 0};
  int pending = 0;
  edc_pool_iter *it = EDC_init_pool_browse(pool);
  if (!it) return -1;
  EDC_IPC_POOL_ELT *e;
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
  it = EDC_init_pool_browse(pool);
  if (!it) return -1;
  while ((e = EDC_pool_browse_next(it)) != NULL)
    if (!(e->flags & EDC_FLAG_PAUSED) && has_input(e)) ready++;
  EDC_free_pool_iterator(it);
  return ready;
}

/* ---- reading ---- */

static int element_limit(const EDC_IPC_POOL_ELT *e) {
  return e && e->event_limit > 0 ? e->event_limit : EDC_DEFAULT_EVENT_LIMIT;
}

char *EDC_MSG_recv(EDC_IPC_POOL_ELT *e, char *payload, long length, long *size) {
  return evmsg_evaluate(payload, length, element_limit(e), size);
}

void EDC_MSG_recv_err(edc_pool *pool, EDC_IPC_POOL_ELT *e, int error) {
  ED_DIAG(ED_DIAG_WARNING, MR, "Comm. with V/EK Agent broken (error %d)", error);
  EDC_IPC_shutdown(pool, e);
}

void EDC_MSG_recv_end(edc_pool *pool, EDC_IPC_POOL_ELT *e) { EDC_MSG_recv_err(pool, e, 0); }

static void clear_interests(EDC_IPC_POOL_ELT *e) {
  eipc_clear_input(e->handle, 0);
  eipc_clear_input(e->handle, 1);
}

char *EDC_IPC_recv_one(edc_pool *pool, EDC_IPC_POOL_ELT *e, int mode, int *state, long *size) {
  (void)pool;
  if (size) *size = 0;
  if (state) *state = EDC_RECV_OK;
  if (!e || !e->handle) return NULL;
  if (mode == 0 && !(e->flags & EDC_FLAG_READY)) {
    check_ready(e);
    clear_interests(e);
  }
  if (!(e->flags & EDC_FLAG_READY)) return NULL;
  char *result = NULL;
  long result_size = 0;
  int st = EDC_RECV_OK;
  for (int frame = 0; frame < EDC_RECV_MAX_FRAMES; frame++) {
    char *payload = NULL;
    long length = 0;
    int32_t kind = 0, code = 0;
    int err = 0;
    if (eipc_recv(e->handle, &payload, &length, &kind, &code, &err) != 0) {
      st = EDC_RECV_ERROR;
      break;
    }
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
      eipc_set_input(e->handle, 0);
      eipc_input_poll(&zero);
      if (!has_input(e)) break;
    }
  }
  e->flags &= ~(uint32_t)EDC_FLAG_READY;
  clear_interests(e);
  if (result && result_size <= 0) ED_DIAG(ED_DIAG_ERROR, M, "package with NO data size");
  if (!result && result_size > 0) ED_DIAG(ED_DIAG_ERROR, M, "NULL package with data size");
  if (state) *state = st;
  if (size) *size = result ? result_size : 0;
  return result;
}

char *EDC_IPC_recv(edc_pool *pool, long *size) {
  if (size) *size = 0;
  if (!pool) return NULL;
  edc_pool_iter *it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  EDC_IPC_POOL_ELT *e;
  while ((e = EDC_pool_browse_next(it)) != NULL) check_ready(e);
  EDC_free_pool_iterator(it);
  it = EDC_init_pool_browse(pool);
  if (!it) return NULL;
  char *result = NULL;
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
