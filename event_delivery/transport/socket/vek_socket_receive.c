/* The socket transport, receive side. */
#define _GNU_SOURCE
#include "vek_socket_receive.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_timers.h"
#include "vek_buffer_settings.h"
#include "vek_config.h"
#include "vek_handle.h"

/* Runs the listening side of the socket transport: a server socket per target, plus at most one
   CTS receiver, whose accepted connections feed one shared pool. Keys are read first, setup builds
   the lock, pool and receivers, open creates the servers and starts their accept threads, and
   receive polls the pool for the next event. Stop announces the end or reports data still waiting;
   close and destroy then end the threads before they release what those threads use. Polling and
   reading the pool happen under the transport lock, while each receiver's server cell is changed
   under its handle lock and read atomically. */
#define M SOCKET_MODULE

#define MSG_NO_SENDERS \
  "no sender is named in " VEK_KEY_ALLOWED_SENDERS ": every connection to the receivers is refused"
/* 50 milliseconds, used for the status question in socket_receive_stop instead of the configured
   poll time. */
#define STATUS_WAIT_US 50000

/* ---- keys ---- */

static void yes_no(VekHandle* h, const char* key, int* field) {
  /* Only the spellings yes, YES, no and NO count. A missing key or any other value, such as "Yes",
     leaves the field as it was. */
  const char* v = vek_agent_getenv_r(h, key);
  if (!v) return;
  if (strcmp(v, "yes") == 0 || strcmp(v, "YES") == 0)
    *field = 1;
  else if (strcmp(v, "no") == 0 || strcmp(v, "NO") == 0)
    *field = 0;
}

static int number(VekHandle* h, const char* key, long* out) {
  const char* v = vek_agent_getenv_r(h, key);
  if (!v || !*v) return 0;
  char* end = NULL;
  long n = strtol(v, &end, 10);
  /* end equals v only when no number could be read at all. Text after the digits is accepted, so
     "30s" gives 30. */
  if (end == v) {
    ED_DIAG(ED_DIAG_WARNING, M, "%s value [%s] is not a number; it is ignored", key, v);
    return 0;
  }
  *out = n;
  return 1;
}

static void decimal(VekHandle* h, const char* key, int* field) {
  long n;
  /* Clamped before the cast: where long has 64 bits, 3000000000 becomes 2147483647 instead of
     wrapping to a negative number. */
  if (number(h, key, &n)) *field = (int)(n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : n));
}

/* Pulls a value outside the limits to the nearer one: 20000 with limits 2 and 10000 is stored as
   10000. A missing or unreadable value leaves the field alone. */
static void bounded(VekHandle* h, const char* key, int* field, int low, int high) {
  long n;
  if (!number(h, key, &n)) return;
  if (n < low) {
    ED_DIAG(ED_DIAG_WARNING, M, "%s value %d is less than minimum of %d setting to minimum", key, (int)n,
            low);
    n = low;
  } else if (n > high) {
    ED_DIAG(ED_DIAG_WARNING, M, "%s value %d is greater than maximum of %d setting to maximum", key, (int)n,
            high);
    n = high;
  }
  *field = (int)n;
}

void socket_receive_read_early_keys(VekHandle* h, SocketLocal* l) {
  yes_no(h, VEK_KEY_USE_PORTMAPPER, &l->usePortMapper);
  yes_no(h, VEK_KEY_SEND_RTSS, &l->send_rtss);
  yes_no(h, VEK_KEY_STOP_ACCEPT, &l->stop_accept);
  yes_no(h, VEK_KEY_SEND_CTS, &l->send_cts);
  decimal(h, VEK_KEY_TIMEOUT_RTSS, &l->timeout_rtss);
  decimal(h, VEK_KEY_QUICK_LOOPS_NORMAL, &l->quick_loops_normal);
  decimal(h, VEK_KEY_QUICK_LOOPS_SHUTDOWN, &l->quick_loops_shutdown);
}

/* Must run before socket_receive_setup for the connection limits to count: the pool gets its
   limits once, when it is made, and each receiver copies its queue length when it is made. */
void socket_receive_read_late_keys(VekHandle* h, SocketLocal* l) {
  long n;
  /* Negative times become 0. Seconds and microseconds together form the wait of each poll in
     socket_receive. */
  if (number(h, VEK_KEY_POLL_TIMEOUT, &n)) l->poll_sec = n < 0 ? 0 : n;
  if (number(h, VEK_KEY_POLL_TIMEOUT_U, &n)) l->poll_usec = n < 0 ? 0 : n;
  const char* opt = vek_agent_getenv_r(h, VEK_KEY_PORT_NOT_AVAILABLE);
  if (opt && (strcmp(opt, "ERROR") == 0 || strcmp(opt, "error") == 0))
    l->port_unavail_option = VEK_PORT_UNAVAIL_ERROR;
  if (opt && (strcmp(opt, "WAIT") == 0 || strcmp(opt, "wait") == 0))
    l->port_unavail_option = VEK_PORT_UNAVAIL_WAIT;
  bounded(h, VEK_KEY_ACTIVE_CONNECTIONS, &l->max_connections, 2, 10000);
  bounded(h, VEK_KEY_ACTIVE_CONNECTIONS_SAFETY, &l->max_connections_safety, 10, 90);
  bounded(h, VEK_KEY_CONNECTIONS_QUEUED, &l->max_conn_queued, 1, 1000);
  if (number(h, VEK_KEY_EVENT_MAX_SIZE, &n) && n > 0)
    l->max_event_size = (int)(n > INT32_MAX ? INT32_MAX : n);
  /* Opening a receiver stores this list's pointer in its accept parameters, so the keys must not
     be read again while accept threads are running. */
  edc_sender_list_free(l->senders);
  l->senders = edc_sender_list_new(vek_agent_getenv_r(h, VEK_KEY_ALLOWED_SENDERS));
}

/* ---- receivers ---- */

/* The server cell is shared with the receiver's accept thread, which
 * clears it when a shutdown ends it. */
static eipc_handle* server_of(SocketReceiver* r) { return __atomic_load_n(&r->server, __ATOMIC_ACQUIRE); }

/* For a CTS receiver the index is that of the parent target, whose cts_target it serves. The
   zeroed memory means no server, no registration and no suspended accept yet. */
static SocketReceiver* new_receiver(SocketLocal* l, int index, int cts) {
  SocketReceiver* r = ed_xcalloc(1, sizeof *r);
  r->target_index = index;
  r->queue = l->max_conn_queued;
  r->rpc_version = 1;
  r->cts = cts;
  r->accept_lock = createLock(VEK_LOCK_RECEIVER_ACCEPT);
  r->handle_lock = createLock(VEK_LOCK_RECEIVER_HANDLE);
  ED_DIAG(ED_DIAG_TRACE0, M, "receiver %d max Q", r->queue);
  return r;
}

/* Can be called again: each part is made only when it is missing. If the pool cannot be made, the
   lock stays and no receivers exist, so a later call continues from there. */
int socket_receive_setup(SocketLocal* l) {
  if (!l->lock) l->lock = createLock(VEK_LOCK_TRANSPORT);
  if (!l->pool) {
    edc_pool* pool = NULL;
    if (EDC_IPC_init_safe(&pool, l->max_connections, l->max_connections_safety) != 0) {
      ED_DIAG(ED_DIAG_ERROR, M, "EDC_IPC_init failed");
      return -1;
    }
    l->pool = pool;
  }
  if (l->receivers) return 0;
  /* The extra element makes the array exist even with no targets, so a non-null array still tells
     that this step is done. */
  l->receivers = ed_xcalloc((size_t)l->max_targets + 1, sizeof *l->receivers);
  l->max_receivers = l->max_targets;
  for (int i = 0; i < l->max_targets; i++) {
    Target_t* t = l->targets[i];
    ED_DIAG(ED_DIAG_TRACE1, M, "creating receiver %s", t && t->name ? t->name : "");
    l->receivers[i] = new_receiver(l, i, 0);
    /* There is one CTS receiver for the whole transport; the first target with a cts_target gets
       it and later ones are passed over. */
    if (!l->cts_receiver && t && t->cts_target) l->cts_receiver = new_receiver(l, i, 1);
  }
  return 0;
}

static Target_t* target_of(SocketLocal* l, SocketReceiver* r) {
  if (r->cts) {
    Target_t* t = l->targets[r->target_index];
    return t ? t->cts_target : NULL;
  }
  return l->targets[r->target_index];
}

static void target_to_rcvr_pm(SocketLocal* l, SocketReceiver* r, const Target_t* t) {
  /* Any of the three switches is enough. The target's values are copied into the receiver, where
     register_portmapper reads them, and use_portmapper then stays set for later opens. */
  if (!t || !(r->use_portmapper || t->use_portmapper || l->usePortMapper)) return;
  if (t->rpc_name && *t->rpc_name) {
    free(r->rpc_name);
    r->rpc_name = ed_xstrdup(t->rpc_name);
  }
  r->rpc_number = t->rpc_number;
  r->rpc_version = t->rpc_version;
  r->use_portmapper = 1;
}

/* Failure is -2, apart from the -1 of a server that could not be created, because the server goes
   on listening without its registration. */
static int register_portmapper(SocketReceiver* r) {
  if (!server_of(r)) {
    ED_DIAG(ED_DIAG_WARNING, M, "invld hndl");
    return -2;
  }
  ED_DIAG(ED_DIAG_TRACE0, M, "attmpt to rgstr [%d] wth portmapper", r->port);
  const char* name = r->rpc_name ? r->rpc_name : (r->cts ? VEK_RPC_SERVER_CTS_NAME : VEK_RPC_SERVER_NAME);
  long program = vek_rpc_number_by_name(name);
  long version;
  if (program) {
    /* A configured version is used only together with the configured name or number it belongs to.
       With no rpc_name and the default name in the RPC database, version 1 is registered even if
       rpc_version is 3; with that name unknown and rpc_number set, version 3 is registered. */
    version = r->rpc_name && r->rpc_version ? r->rpc_version : 1;
  } else {
    program = r->rpc_number ? r->rpc_number : (r->cts ? VEK_RPC_CTS_PROGRAM : VEK_RPC_SERVER_PROGRAM);
    version = r->rpc_number && r->rpc_version ? r->rpc_version : 1;
  }
  /* Recorded for unregister_portmapper, which takes a reg_program of 0 to mean that nothing is
     registered; the failure branch below sets it back to 0. */
  r->reg_program = program;
  r->reg_version = version;
  ED_DIAG(ED_DIAG_TRACE1, M, "rgstrng with portmapper [%ld]:[%d]...", program, r->port);
  if (vek_pmap_register(program, version, r->port) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "Cannot register with portmapper [%ld]:[%d]:%d", program, (int)version,
            r->port);
    ED_DIAG(ED_DIAG_ERROR, M, "failed portmapper");
    r->reg_program = 0;
    return -2;
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "rgstrd  with portmapper[%s] #[%ld]:[%d]", name, program, (int)version);
  ED_DIAG(ED_DIAG_TRACE1, M, "Portmapper successful");
  return 0;
}

static void unregister_portmapper(SocketReceiver* r) {
  /* Makes repeated calls harmless: a stop request withdraws the registration, and stop_receiver
     comes here again later. */
  if (!r->reg_program) return;
  ED_DIAG(ED_DIAG_TRACE1, M, "unsetting port_mapper [%ld:%ld] on [%d]", r->reg_program, r->reg_version,
          r->port);
  vek_pmap_unregister(r->reg_program, r->reg_version);
  r->reg_program = 0;
}

/* The pointers are borrowed from the target and not copied, so the result is good only while the
   target's settings stay in place. */
static EdVtlTarget server_settings(const Target_t* t) {
  EdVtlTarget v;
  memset(&v, 0, sizeof v);
  v.req_client_aut = t->req_client_aut;
  v.key_store = t->key_store;
  v.key_store_pw = t->key_store_pw;
  v.key_store_stash_file = t->key_store_stash_file;
  v.key_label = t->key_label;
  v.cipher_list = t->cipher_list;
  v.fips_mode = t->fips;
  return v;
}

/* Only once no pooled connection holds a session from it. */
static void release_ssl_env(SocketReceiver* r) {
  if (r->ssl_env.env) ed_vtl_cleanup_eipc_handle(&r->ssl_env);
  memset(&r->ssl_env, 0, sizeof r->ssl_env);
  /* -1 marks "no descriptor", since the 0 left by memset is a valid one. */
  r->ssl_env.fd = -1;
}

/* Returns 0 when the server listens, -1 when it could not be created, -2 when it listens but is
   not registered, and otherwise the error code of the SSL preparation, in which case the server
   has been destroyed. */
static int start_receiver(SocketLocal* l, SocketReceiver* r, int port) {
  ED_DIAG(ED_DIAG_TRACE1, M, "trying create Server on port [%d]", port);
  int chosen = port;
  eipc_handle* server = EDC_IPC_create_server(&chosen, r->queue);
  if (!server) {
    ED_DIAG(ED_DIAG_WARNING, M, "Could not create ipc server on port %d", port);
    return -1;
  }
  /* The receiver keeps the value found in chosen after the call, not the one asked for; the
     printed line and the registration both use it. */
  r->port = chosen;
  if (l->ssl) {
    server->ssl.secured = 1;
    server->ssl.owns_env = 1;
    server->ssl.fd = server->fd;
    Target_t* t = target_of(l, r);
    /* A CTS receiver without a target of its own takes the SSL settings of its parent target. */
    EdVtlTarget v = server_settings(t ? t : l->targets[r->target_index]);
    int rc = ed_vtl_prepare_eipc_handle(&server->ssl, &v, ED_VTL_SERVER);
    if (rc != 0) {
      ED_DIAG(ED_DIAG_ERROR, M, "SSL initialization failed, error code=%d", rc);
      EDC_IPC_destroy_server(server);
      return rc;
    }
    /* The receiver keeps the environment: sessions accepted from it stay
     * pooled after the server handle is gone. An earlier one was released
     * by the close that came before this open. */
    release_ssl_env(r);
    r->ssl_env.secured = 1;
    r->ssl_env.owns_env = 1;
    r->ssl_env.env = server->ssl.env;
    /* Ownership moves to the receiver. Without this, both the server handle and release_ssl_env
       would count as owner of the same environment. */
    server->ssl.owns_env = 0;
  } else {
    server->ssl.secured = 0;
  }
  /* The handle is published only now, with its SSL part complete, so a thread that reads the cell
     never sees a half-prepared server. */
  takeLock(r->handle_lock);
  __atomic_store_n(&r->server, server, __ATOMIC_RELEASE);
  releaseLock(r->handle_lock);
  if (r->cts) {
    printf("<%d>cts\n", r->port);
    ED_DIAG(ED_DIAG_TRACE0, M, "cts Server on port [%d]", r->port);
  } else {
    printf("<%d>\n", r->port);
    ED_DIAG(ED_DIAG_TRACE0, M, "Server on port [%d]", r->port);
  }
  /* Output to a pipe or file is buffered in blocks, so without the flush a reader waiting for the
     port line might not get it. */
  fflush(stdout);
  if (r->use_portmapper) return register_portmapper(r);
  return 0;
}

/* Fills the accept parameters from the transport's settings and starts the thread. The parameters
   and arg live inside the receiver, so the receiver must outlive its thread. Callers check
   params.started first, because the memset would wipe the parameters of a running thread. */
static void recvr_start_wait_for_connection(TransportInfo* info, SocketLocal* l, SocketReceiver* r) {
  EdcAcceptParams* p = &r->params;
  memset(p, 0, sizeof *p);
  r->arg.target_index = r->target_index;
  r->arg.transport = info;
  r->arg.local = l;
  r->arg.receiver = r;
  p->pool = l->pool;
  /* The address of the cell is passed, not the handle, so the thread can notice when stop_receiver
     clears it. */
  p->server = &r->server;
  p->transport_lock = l->lock;
  p->accept_lock = r->accept_lock;
  p->handle_lock = r->handle_lock;
  p->connection_made = ed_socket_connectionMade;
  p->match = ed_socket_connection_match;
  p->kind = EDC_KIND_RECEIVER;
  p->transport_info = &r->arg;
  p->cts = r->cts;
  p->send_connected = l->send_cts;
  p->send_shutdown = l->send_rtss;
  p->quick_loops_normal = l->quick_loops_normal;
  p->quick_loops_shutdown = l->quick_loops_shutdown;
  p->secure = l->ssl;
  p->validator = l->validator;
  p->senders = l->senders;
  p->event_limit = l->max_event_size;
  const AgentInfo* agent = VEK_HANDLE_AGENT_INFO(info->transport ? info->transport->handle : NULL);
  p->payload_cap = eipc_payload_cap(l->max_event_size, agent ? agent->maxPacketSize : 0);
  ED_DIAG(ED_DIAG_TRACE1, M, "Spinning wait_for_connection thread");
  edc_accept_start(p);
}

/* Creates the missing servers first and starts accept threads afterwards. A receiver that already
   has a server is left as it is. */
int socket_receive_open(TransportInfo* info, SocketLocal* l) {
  ED_DIAG(ED_DIAG_TRACE1, M, "Start Receiver Servers");
  if (!l->receivers || !l->pool) return VEK_TS_FAILED;
  EDC_pool_safety_rearm(l->pool);
  const edc_sender_list* senders = l->senders;
  /* This is only reported; the servers are opened all the same. */
  if (!senders || senders->count == 0) ED_DIAG(ED_DIAG_ERROR, M, MSG_NO_SENDERS);
  int started = 0;
  for (int i = 0; i < l->max_receivers; i++) {
    SocketReceiver* r = l->receivers[i];
    Target_t* t = l->targets[i];
    if (!r || !t || server_of(r)) continue;
    target_to_rcvr_pm(l, r, t);
    ED_DIAG(ED_DIAG_TRACE1, M, "starting listener on [%d]", ntohs(t->port));
    int rc = start_receiver(l, r, ntohs(t->port));
    /* -2 counts as started, since the server listens and only the portmapper does not know it. */
    if (rc == 0 || rc == -2) started++;
  }
  SocketReceiver* c = l->cts_receiver;
  if (c && !server_of(c)) {
    Target_t* t = target_of(l, c);
    if (t) {
      target_to_rcvr_pm(l, c, t);
      ED_DIAG(ED_DIAG_TRACE1, M, "Start CTS Receiver Server");
      int rc = start_receiver(l, c, ntohs(t->port));
      if (rc == 0 || rc == -2) started++;
    }
  }
  takeLock(l->lock);
  EDC_IPC_clear_all_poll_flags(l->pool);
  releaseLock(l->lock);
  if (started > 0) {
    for (int i = 0; i < l->max_receivers; i++) {
      SocketReceiver* r = l->receivers[i];
      if (!r || !server_of(r) || r->params.started) continue;
      ED_DIAG(ED_DIAG_TRACE1, M, "starting wait for port [%d]", r->port);
      recvr_start_wait_for_connection(info, l, r);
    }
    if (c && server_of(c) && !c->params.started) {
      ED_DIAG(ED_DIAG_TRACE1, M, "starting wait for cts");
      recvr_start_wait_for_connection(info, l, c);
    }
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "[%d] servers started.", started);
  l->receivers_started = started;
  if (started > 0) {
    l->open = 1;
    return VEK_TS_ACTIVE;
  }
  l->open = 0;
  /* With no server at all, the ERROR option makes this a failure. Otherwise the transport is
     reported active while open stays 0, which makes the next socket_receive try to open again. */
  if (l->port_unavail_option == VEK_PORT_UNAVAIL_ERROR) {
    ED_DIAG(ED_DIAG_ERROR, M, "A reception server could not be created!");
    return VEK_TS_FAILED;
  }
  return VEK_TS_ACTIVE;
}

void ed_socket_connectionMade(EDC_IPC_POOL_ELT* e) {
  const SocketReceiverArg* arg = e ? e->transport_info : NULL;
  if (!arg || !arg->local) return;
  /* Each receiver has its own accept thread, so the count must be atomic; nothing else is ordered
     by it, so relaxed is enough. */
  long n = __atomic_add_fetch(&arg->local->connections_made, 1, __ATOMIC_RELAXED);
  ED_DIAG(ED_DIAG_TRACE2, M, "connection Made [%ld]", n);
}

int ed_socket_connection_match(EDC_IPC_POOL_ELT* e, void* server) {
  const SocketReceiverArg* arg = e ? e->transport_info : NULL;
  if (!arg || !arg->receiver) return 0;
  /* Compares with the receiver's present server: once stop_receiver has cleared the cell, the old
     handle matches no longer. */
  if (__atomic_load_n(&arg->receiver->server, __ATOMIC_ACQUIRE) != server) return 0;
  ED_DIAG(ED_DIAG_TRACE2, M, "Matched connection!");
  return 1;
}

/* ---- receiving ---- */

static int receive_test_stream(SocketLocal* l, VekHandle* h, TransportData* packet) {
  if (!h->testStream) return 0;
  /* Two bytes are kept back for the delimiter and the closing zero: a maximum of 4096 allows 4094
     bytes of event text in a buffer of 4096. */
  int limit = (l->max_event_size > 0 ? l->max_event_size : VEK_DEFAULT_EVENT_MAX_SIZE) - 2;
  if (limit < 1) return 0;
  char* buffer = malloc((size_t)limit + 2);
  if (!buffer) return 0;
  int used = 0, c = EOF;
  while (used < limit && (c = getc(h->testStream)) != EOF && c != EDC_IPC_MSG_DELIMITOR)
    buffer[used++] = (char)c;
  /* After a delimiter, the one byte behind it is dropped too, for example a line end between two
     events. */
  if (c != EOF) (void)getc(h->testStream);
  if (used == 0) {
    free(buffer);
    return 0;
  }
  buffer[used++] = EDC_IPC_MSG_DELIMITOR;
  buffer[used] = '\0';
  /* An adopted buffer belongs to someone else and is only replaced; the packet's own buffer is
     freed first. The packet owns the new one. */
  if (packet->data && !packet->adopted) free(packet->data);
  packet->data = buffer;
  packet->length = used;
  packet->adopted = 0;
  return used;
}

/* Returns the length of the event placed in the packet, or 0 when there is none, the transport
   could not be opened or callState is not 0. In test mode the event comes from the test stream and
   no socket is touched. */
int socket_receive(TransportInfo* info, SocketLocal* l, TransportData* packet) {
  VekHandle* h = info->transport->handle;
  if (h->testMode) return receive_test_stream(l, h, packet);
  if (!l->open) {
    socket_receive_open(info, l);
    if (!l->open) return 0;
  }
  if (info->callState != 0) return 0;
  /* receive_attempts counts the retries: a value of 2 gives three polls, with a sleep of
     retryInterval before the second and third. */
  for (int attempt = 0; attempt <= l->receive_attempts; attempt++) {
    if (attempt > 0) ed_sleep((uint32_t)l->retryInterval, 0);
    struct timeval wait = {l->poll_sec, l->poll_usec};
    /* Held across both the poll and the read, so the pool cannot be closed between them. The sleep
       before a retry runs without the lock, which gives stop and close a chance to take it. */
    takeLock(l->lock);
    int ready = EDC_IPC_timedIsReady_q(l->pool, &wait);
    char* data = NULL;
    long size = 0;
    if (ready < 0) {
      ED_DIAG(ED_DIAG_TRACE2, M, "poll returned -1");
    } else if (ready > 0) {
      ED_DIAG(ED_DIAG_TRACE2, M, "data ready: proceed  EDC_IPC_recv()");
      data = EDC_IPC_recv(l->pool, &size);
    }
    releaseLock(l->lock);
    if (data && size > 0) {
      ED_DIAG(ED_DIAG_TRACE0, M, "transport package [%s]", data);
      if (ED_DIAG_ON(ED_DIAG_TRACE2)) {
        char* dump = hexDump_str(data, size, 16);
        if (dump) ED_DIAG(ED_DIAG_TRACE2, M, "Receiver data   bytes:\n%s", dump);
        free(dump);
      }
      if (packet->data && !packet->adopted) free(packet->data);
      packet->data = data;
      packet->length = size;
      packet->adopted = 0;
      /* packet->length keeps the full size; only the int returned is capped. */
      return size > INT32_MAX ? INT32_MAX : (int)size;
    }
    /* Reached with no data or with a buffer of size 0; free accepts null. */
    free(data);
  }
  return 0;
}

/* ---- stopping ---- */

static void mark_shutdown(SocketReceiver* r) {
  __atomic_store_n(&r->params.stop_state, VEK_RCVR_SHUTDOWN, __ATOMIC_RELEASE);
}

/* The registration goes first, so the portmapper stops naming the port before it closes. The
   exchange under the handle lock gives the handle to one caller only, so a second call finds null
   and destroys nothing. */
static void stop_receiver(SocketReceiver* r) {
  unregister_portmapper(r);
  takeLock(r->handle_lock);
  eipc_handle* server = __atomic_exchange_n(&r->server, NULL, __ATOMIC_ACQ_REL);
  if (server) EDC_IPC_destroy_server(server);
  releaseLock(r->handle_lock);
}

/* Request 0 announces the shutdown and returns 0. Any other request asks whether input is still
   waiting, in a server or in the pool, and returns 1 or 0. */
int socket_receive_stop(SocketLocal* l, int request) {
  if (!l->pool || !l->lock) return 0; /* nothing started: nothing to stop, no data */
  if (request == 0) {
    takeLock(l->lock);
    ED_DIAG(ED_DIAG_TRACE1, M, "stop new connections");
    SocketReceiver* c = l->cts_receiver;
    if (c) {
      ED_DIAG(ED_DIAG_TRACE1, M, "closing CTS receiver");
      /* Unlike the other receivers, which are only marked here, the CTS receiver loses its server
         at once. Its thread is joined later, in end_receiver. */
      mark_shutdown(c);
      stop_receiver(c);
      __atomic_store_n(&c->params.stop_state, VEK_RCVR_STOPPED, __ATOMIC_RELEASE);
    }
    for (int i = 0; i < l->max_receivers; i++) {
      SocketReceiver* r = l->receivers[i];
      if (!r || !server_of(r)) continue;
      ED_DIAG(ED_DIAG_TRACE1, M, "shutdown requested for receiver using port [%d]", r->port);
      mark_shutdown(r);
    }
    for (int i = 0; i < l->max_receivers; i++)
      if (l->receivers[i]) unregister_portmapper(l->receivers[i]);
    if (l->stop_accept) {
      for (int i = 0; i < l->max_receivers; i++) {
        SocketReceiver* r = l->receivers[i];
        if (!r || r->accept_suspended || !server_of(r)) continue;
        /* The lock stays held after this function returns, which keeps the accept thread from
           going on; end_receiver releases it. accept_suspended records this, so a repeated request
           does not wait on a lock already taken. */
        takeLock(r->accept_lock);
        r->accept_suspended = 1;
      }
    } else {
      ED_DIAG(ED_DIAG_WARNING, M, "stop accept is disabled!");
    }
    if (l->send_rtss) {
      ED_DIAG(ED_DIAG_TRACE0, M, "blocking senders for all socket receiver connections");
      EDC_IPC_shutdown_pool_gently(l->pool);
      ED_DIAG(ED_DIAG_TRACE0, M, "senders blocked");
    } else {
      ED_DIAG(ED_DIAG_WARNING, M, "send rtss is disabled!");
    }
    releaseLock(l->lock);
    return 0;
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "rqust status stop_receivers");
  takeLock(l->lock);
  int with_data = 0;
  for (int i = 0; i < l->max_receivers; i++) {
    SocketReceiver* r = l->receivers[i];
    if (!r) continue;
    /* The handle lock keeps stop_receiver from destroying the server during the check. The CTS
       receiver is not part of this count. */
    takeLock(r->handle_lock);
    if (EDC_IPC_check_server_input(server_of(r))) with_data++;
    releaseLock(r->handle_lock);
  }
  int result;
  if (with_data > 0) {
    ED_DIAG(ED_DIAG_TRACE1, M, "rcvr srvrs status: %d srvrs with data.", with_data);
    result = 1;
  } else {
    struct timeval wait = {0, STATUS_WAIT_US};
    if (EDC_IPC_timedIsReady_q(l->pool, &wait) > 0) {
      ED_DIAG(ED_DIAG_TRACE1, M, "rcvr srvrs status: data ready in pool");
      result = 1;
    } else {
      ED_DIAG(ED_DIAG_TRACE1, M, "rcvr srvrs status: data NOT ready in pool");
      result = 0;
    }
  }
  releaseLock(l->lock);
  return result;
}

/* Stops a receiver and waits for its accept thread. A suspended accept
 * thread is let go first, so it can see that its server is gone. */
static void end_receiver(SocketLocal* l, SocketReceiver* r) {
  if (!r) return;
  stop_receiver(r);
  if (r->accept_suspended) {
    r->accept_suspended = 0;
    releaseLock(r->accept_lock);
  }
  (void)l;
  /* Close and destroy can both reach this for the same receiver, so the join has to accept one
     that has already ended. */
  edc_accept_join(&r->params);
}

/* Ends the connections and threads but keeps the pool, locks and receivers, so that
   socket_receive_open can start them again. */
void socket_receive_close(SocketLocal* l) {
  if (!l->pool) return;
  ED_DIAG(ED_DIAG_TRACE1, M, "Stopping receiver servers...");
  takeLock(l->lock);
  EDC_IPC_close(l->pool);
  /* The accept threads use this same lock. Joining them below while holding it could wait forever
     for a thread that is itself waiting for the lock. */
  releaseLock(l->lock);
  for (int i = 0; i < l->max_receivers; i++) {
    SocketReceiver* r = l->receivers[i];
    if (!r) continue;
    if (server_of(r)) ED_DIAG(ED_DIAG_TRACE1, M, "Stopping listener on [%d]", r->port);
    end_receiver(l, r);
  }
  end_receiver(l, l->cts_receiver);
  /* Connections pooled while the threads were ending go too. */
  takeLock(l->lock);
  EDC_IPC_shutdown_all(l->pool);
  releaseLock(l->lock);
  /* Only after the shutdown of the whole pool above are the sessions made from these environments
     gone. */
  for (int i = 0; i < l->max_receivers; i++)
    if (l->receivers[i]) release_ssl_env(l->receivers[i]);
  if (l->cts_receiver) release_ssl_env(l->cts_receiver);
  l->open = 0;
}

static void destroy_receiver(SocketLocal* l, SocketReceiver* r) {
  if (!r) return;
  /* Repeats the ending already done by socket_receive_destroy, which is harmless, and makes sure
     no thread still uses the locks destroyed below. */
  end_receiver(l, r);
  release_ssl_env(r);
  free(r->rpc_name);
  destroyLock(r->accept_lock);
  destroyLock(r->handle_lock);
  free(r);
}

/* Works in passes over the receivers because they share one pool: all threads end first, then the
   pool goes, then the receivers with their environments and locks. */
void socket_receive_destroy(SocketLocal* l) {
  if (l->receivers)
    for (int i = 0; i < l->max_receivers; i++) end_receiver(l, l->receivers[i]);
  end_receiver(l, l->cts_receiver);
  /* The accept threads have ended: the pooled connections go before the
   * receivers' SSL environments they were made from. */
  if (l->pool) {
    edc_pool* pool = l->pool;
    EDC_IPC_uninit(&pool);
    l->pool = NULL;
  }
  if (l->receivers) {
    for (int i = 0; i < l->max_receivers; i++) destroy_receiver(l, l->receivers[i]);
    free(l->receivers);
    l->receivers = NULL;
  }
  destroy_receiver(l, l->cts_receiver);
  /* The pointers are cleared as each part goes, so a later setup builds everything anew. */
  l->cts_receiver = NULL;
  if (l->lock) destroyLock(l->lock);
  l->lock = NULL;
  /* Freed after the accept threads have ended, since their parameters point to this list. */
  edc_sender_list_free(l->senders);
  l->senders = NULL;
}
