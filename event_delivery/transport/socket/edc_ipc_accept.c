/* The accept thread of a receiving server: accepts connections in
 * batches, refuses peers that are not configured senders, runs the secure
 * handshake on secured servers, and pools what it keeps. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ed_diag.h"
#include "ed_timers.h"
#include "edc_ipc.h"
#include "ipc_oqa.h"

#define M EDC_ACCEPT_MODULE

enum { ST_OK = 0, ST_FAILED = -1, ST_IDLE = -2, ST_SHUTDOWN = -3 };

static int stopping(const EdcAcceptParams* p) {
  return __atomic_load_n(&p->stop_state, __ATOMIC_ACQUIRE) != 0;
}

static eipc_handle* server_of(const EdcAcceptParams* p) {
  return p->server ? __atomic_load_n(p->server, __ATOMIC_ACQUIRE) : NULL;
}

/* Closes a connection the thread does not keep. */
static void drop(eipc_handle* h) {
  eipc_shutdown(h);
  eipc_destroy_handle(h);
}

static int peer_allowed(const EdcAcceptParams* p, const eipc_handle* h) {
  if (h->peer && edc_sender_allowed(p->senders, h->peer, h->peer_len)) return 1;
  char text[INET6_ADDRSTRLEN + 8] = "unknown";
  if (h->peer) ipc_oqa_sock_ntop_host(h->peer, h->peer_len, text, sizeof text);
  ED_DIAG(ED_DIAG_ERROR, M, "connection from [%s] refused: not a configured sender", text);
  return 0;
}

/* The secure handshake of an accepted connection, bounded in time so a
 * partner that never finishes cannot hold the accept thread. */
static int secure_accepted(const EdcAcceptParams* p, eipc_handle* server, eipc_handle* h) {
  struct timeval limit = {EDC_HANDSHAKE_LIMIT_S, 0};
  setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ed_vtl_adopt_server_environment(&h->ssl, &server->ssl);
  return eipc_secure_handshake(h, p->validator);
}

/* One accept on the server under the handle lock (the server may be
 * destroyed by a stop otherwise): the new handle, or null with *err. */
static eipc_handle* accept_one(EdcAcceptParams* p, int* err, int* no_server) {
  takeLock(p->handle_lock);
  eipc_handle* server = server_of(p);
  eipc_handle* h = NULL;
  *no_server = server == NULL;
  if (server) {
    struct timeval w = {0, EDC_ACCEPT_WAIT_US};
    h = eipc_timed_accept(server, &w, NULL, err);
  }
  releaseLock(p->handle_lock);
  return h;
}

/* Accepts up to the attempts on a pending connection. Returns the status
 * and the kept handle in *kept. */
static int accept_pending(EdcAcceptParams* p, eipc_handle** kept) {
  *kept = NULL;
  takeLock(p->handle_lock);
  int pending = EDC_IPC_check_server_input(server_of(p));
  releaseLock(p->handle_lock);
  if (!pending) return stopping(p) ? ST_SHUTDOWN : ST_IDLE;
  int attempts = p->cts ? (stopping(p) ? EDC_CTS_ATTEMPTS_SHUTDOWN : EDC_CTS_ATTEMPTS) : 1;
  for (int i = 0; i < attempts; i++) {
    int err = 0, no_server = 0;
    eipc_handle* h = accept_one(p, &err, &no_server);
    if (!h) {
      if (p->cts) return ST_IDLE;
      if (!no_server) ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_accept failed (error %d) %s", err, "working_port");
      return err == EIPC_ERR_CONN_LOST ? ST_FAILED : ST_IDLE;
    }
    p->recognized++;
    if (p->cts) {
      /* A probe only asks whether the server is there. */
      drop(h);
      p->closed++;
      continue;
    }
    *kept = h;
    return ST_OK;
  }
  return ST_IDLE;
}

static void end_server(EdcAcceptParams* p) {
  takeLock(p->handle_lock);
  eipc_handle* server = server_of(p);
  if (server) {
    eipc_shutdown(server);
    EDC_IPC_destroy_server(server);
    __atomic_store_n(p->server, NULL, __ATOMIC_RELEASE);
  }
  releaseLock(p->handle_lock);
  ED_DIAG(ED_DIAG_WARNING, M, "shutdown request causing receiver server to end abruptly");
}

static void pool_batch(EdcAcceptParams* p, eipc_handle** batch, int count) {
  for (int i = 0; i < count; i++) {
    /* Reads are then bounded: a sender that stops inside a frame loses its
     * connection instead of holding the receiving thread. */
    if (fd_set_async(batch[i]->fd) == 0) batch[i]->frame_wait_ms = EDC_FRAME_WAIT_MS;
    /* Frames as large as the receiver's own configuration allows. */
    if (p->payload_cap) eipc_set_max_payload(batch[i], p->payload_cap);
    EDC_IPC_POOL_ELT* e = EDC_IPC_POOL_add_eipc_handle(p->pool, batch[i], p->kind, p->user);
    if (!e) {
      drop(batch[i]);
      p->closed++;
      continue;
    }
    e->transport_info = p->transport_info;
    e->match = p->match;
    e->event_limit = p->event_limit;
    eipc_set_input(batch[i], 0);
    p->pooled++;
    if (p->connection_made) p->connection_made(e);
    if (!stopping(p) && p->send_connected) EDC_IPC_connected_response(batch[i]);
    if (stopping(p) && p->send_shutdown) {
      EDC_IPC_shutdown_message(batch[i]);
      p->after_shutdown++;
    }
  }
}

void* EdcIpcAcceptThread(void* arg) {
  EdcAcceptParams* p = arg;
  const char* which = p->cts ? "CTS_port" : "working_port";
  if (p->quick_loops_normal < 0) p->quick_loops_normal = 1;
  if (p->quick_loops_shutdown < 0) p->quick_loops_shutdown = 1;
  eipc_handle* batch[EDC_ACCEPT_MAX_BATCH];
  takeLock(p->accept_lock);
  while (server_of(p)) {
    int size = stopping(p) ? p->quick_loops_shutdown : p->quick_loops_normal;
    if (p->batch_override) size = p->batch_override;
    if (size < 1) size = 1;
    if (size > EDC_ACCEPT_MAX_BATCH) size = EDC_ACCEPT_MAX_BATCH;
    releaseLock(p->accept_lock);
    int accepted = 0;
    int status = ST_OK;
    int locked = 0;
    for (int n = 0; n < size; n++) {
      if (accepted == 0) EDC_pool_safety_wait(p->pool);
      if (!server_of(p)) break;
      eipc_handle* h = NULL;
      status = accept_pending(p, &h);
      if (status < 0) break;
      if (!h) continue;
      if (!peer_allowed(p, h)) {
        p->refused++;
        p->closed++;
        drop(h);
        continue;
      }
      if (p->secure) {
        takeLock(p->handle_lock);
        eipc_handle* server = server_of(p);
        int rc = server ? secure_accepted(p, server, h) : -1;
        releaseLock(p->handle_lock);
        if (rc != 0) {
          ED_DIAG(ED_DIAG_ERROR, M, "SSL handshake failed");
          p->closed++;
          drop(h);
          break;
        }
      }
      batch[accepted++] = h;
      if (accepted == 1) {
        takeLock(p->transport_lock);
        locked = 1;
      }
    }
    if (accepted == 0) {
      if (status == ST_FAILED || status == ST_SHUTDOWN) {
        if (status == ST_SHUTDOWN) end_server(p);
        takeLock(p->accept_lock);
        break;
      }
      if (status == ST_IDLE) {
        if (!p->cts)
          ed_sleep(0, EDC_IDLE_SLEEP_MS);
        else if (!stopping(p))
          ed_sleep(0, EDC_CTS_IDLE_SLEEP_MS);
      }
    } else {
      pool_batch(p, batch, accepted);
    }
    if (locked) releaseLock(p->transport_lock);
    takeLock(p->accept_lock);
  }
  releaseLock(p->accept_lock);
  ED_DIAG(ED_DIAG_TRACE0, M, "Accept Connections process stopped - %s.", which);
  ED_DIAG(ED_DIAG_TRACE0, M, "%s - connections recognized     : %d", which, p->recognized);
  ED_DIAG(ED_DIAG_TRACE0, M, "%s - connections pooled         : %d", which, p->pooled);
  ED_DIAG(ED_DIAG_TRACE0, M, "%s - connections after shutdown : %d", which, p->after_shutdown);
  ED_DIAG(ED_DIAG_TRACE0, M, "%s - connections closed         : %d", which, p->closed);
  ED_DIAG(ED_DIAG_TRACE1, M, "EdIpcAcceptThread exiting - %s", which);
  return NULL;
}

int edc_accept_start(EdcAcceptParams* p) {
  if (!p) return -1;
  if (pthread_create(&p->thread, NULL, EdcIpcAcceptThread, p) != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "runThread() failed!!!!");
    return -1;
  }
  p->started = 1;
  return 0;
}

void edc_accept_join(EdcAcceptParams* p) {
  if (!p || !p->started) return;
  pthread_join(p->thread, NULL);
  p->started = 0;
}
