/* The socket transport, send side. */
#define _GNU_SOURCE
#include "vek_socket_transport.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_clock.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_timers.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_normalize.h"
#include "vek_socket_receive.h"

#define M SOCKET_MODULE

#define MSG_NULL_TRANSPORT "NULL transport handle!"
#define MSG_NULL_COMMON "NULL common handle in transport!"
#define MSG_NULL_LOCAL "NULL local transport handle!"
#define MSG_NULL_LOCAL_SEND "NULL local handle in transport!"
#define MSG_NULL_VEK "NULL Vek handle!"
#define MSG_NO_VTL "Failed to load Velkit library"
#define MSG_NO_TEST_STREAM "test mode has no test output stream: the event is not written"
#define WORD_CO_1 "co"
#define WORD_CO_2 "CO"
#define WORD_CO_3 "connection_oriented"

/* Set to 1 by socket_send when an event of non-zero length reached no target. A later successful
   delivery does not set it back to 0. */
int VEKAD_no_connection = 0;

/* ---- small helpers ---- */

/* Sets *field from a yes-or-no key: only "yes"/"YES" and "no"/"NO" count. */
static void read_yes_no(VekHandle* h, const char* key, int* field) {
  const char* v = vek_agent_getenv_r(h, key);
  /* An unset key, or any other spelling such as "Yes", leaves the field as it was, so the default
     from socket_createTransport stands. */
  if (!v) return;
  if (strcmp(v, "yes") == 0 || strcmp(v, "YES") == 0)
    *field = 1;
  else if (strcmp(v, "no") == 0 || strcmp(v, "NO") == 0)
    *field = 0;
}

/* Turns the key's text into l->timeout_cts, whose sign later picks the way to connect in
   _create_eipc_client: below zero connects without waiting for a confirmation, zero or more waits
   for one. */
static void read_timeout_cts(VekHandle* h, SocketLocal* l) {
  const char* v = vek_agent_getenv_r(h, VEK_KEY_TIMEOUT_CTS);
  if (!v) return;
  if (strcmp(v, "no") == 0 || strcmp(v, "NO") == 0) {
    l->timeout_cts = VEK_TIMEOUT_CTS_OFF;
  } else if (strcmp(v, "yes") == 0 || strcmp(v, "YES") == 0) {
    l->timeout_cts = VEK_TIMEOUT_CTS_YES;
  } else {
    char* end = NULL;
    long ms = strtol(v, &end, 10);
    /* Text without a leading number leaves end at v. A value such as -5 is refused because a
       negative setting would switch the wait off, and the upper bound keeps the cast to int below
       free of loss. */
    if (end == v || ms < 0 || ms > INT32_MAX) {
      /* Not a number: a wait without limit would be a surprising reading. */
      ED_DIAG(ED_DIAG_ERROR, M, "TimeoutCTS value [%s] is not yes, no or milliseconds; it is ignored", v);
      return;
    }
    l->timeout_cts = (int)ms;
    if (ms == 0) ED_DIAG(ED_DIAG_WARNING, M, "Timeout CTS is set to indefinitely from value [%s]", v);
  }
}

static void catch_pipe(int signo) {
  /* Installed with sigaction, which keeps it installed: nothing to do. A
   * write to a closed connection then fails with EPIPE. */
  (void)signo;
}

/* Keeps a broken pipe from ending the process, unless the program chose
 * its own handling of the signal. */
static void install_pipe_handler(void) {
  struct sigaction old;
  /* Only the default action is replaced, so a program that ignores SIGPIPE or has its own handler
     keeps that choice. A second open finds catch_pipe installed and returns here as well. */
  if (sigaction(SIGPIPE, NULL, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = catch_pipe;
  sigemptyset(&sa.sa_mask);
  /* SA_RESTART lets restartable system calls in the rest of the program carry on after the signal
     instead of failing with EINTR. */
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, NULL);
}

/* Writes the numeric form of an address for the diagnostics. The buffer is emptied first because
   the conversion's result is not checked, and the callers print it in any case. */
static void address_text(const struct sockaddr* a, socklen_t len, char* buf, size_t size) {
  buf[0] = '\0';
  ipc_oqa_sock_ntop_host(a, len, buf, size);
}

/* ---- connections ---- */

static void socket_close(SocketLocal* l) {
  if (l->ipch) {
    eipc_shutdown(l->ipch);
    eipc_destroy_handle(l->ipch);
  }
  /* The reset also runs when there was no connection, so callers may close twice, as
     try_every_target does after send_to has already closed. The value -1 means that no target is
     active, and the event count belongs to one connection. */
  l->ipch = NULL;
  l->current = -1;
  l->ev_count = 0;
}

/* Tells whether a connection to the target is worth trying: 1 to go ahead, -1 to leave it. The
   first address that answers settles it, so with pingCalls 3 and two addresses at most six pings
   are sent. */
static int ping_destination(SocketLocal* l, VekHandle* h, int index) {
  /* A timeout of 0 switches pinging off and lets the connection go ahead. With a timeout set but
     fewer than one call configured, the target counts as not answering. */
  if (h->pingTimeout == 0) return 1;
  if (h->pingCalls < 1) return -1;
  Target_t* t = l->targets[index];
  for (int pass = 1; pass <= h->pingCalls; pass++) {
    for (const ipc_oqa_addrinfo* a = t->addrs; a; a = a->ai_next) {
      char ip[INET6_ADDRSTRLEN + 1];
      address_text(a->ai_addr, a->ai_addrlen, ip, sizeof ip);
      ED_DIAG(ED_DIAG_TRACE2, M, "ping call #%d to <%s> timeout <%d>", pass, ip, h->pingTimeout);
      int rc = ed_ping(a->ai_addr, a->ai_addrlen, h->pingTimeout);
      ED_DIAG(ED_DIAG_TRACE2, M, "ping call #%d ended with %s", pass, rc > 0 ? "SUCCESS" : "ERROR");
      if (rc > 0) return 1;
    }
    if (pass > 1) ed_sleep(0, SOCKET_PING_PAUSE_MS);
  }
  return -1;
}

/* The CTS probe of a target: 1 when one of its sub-target's addresses
 * accepted a plain connection (closed at once), else 0. */
static int cts_probe(SocketLocal* l, Target_t* t) {
  /* The caller must have checked that the target has a CTS sub-target, as it is used here without
     a test. */
  Target_t* c = t->cts_target;
  if (c->use_portmapper) {
    ED_DIAG(ED_DIAG_TRACE2, M, "Get port from portmapper");
    /* The port is asked for again at each probe, so a CTS server that registered under another
       port since the last one is still found. */
    c->port = vek_get_port_for_target(c);
  }
  for (const ipc_oqa_addrinfo* a = c->addrs; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN + 1];
    address_text(a->ai_addr, a->ai_addrlen, ip, sizeof ip);
    ED_DIAG(ED_DIAG_TRACE1, M, "Connecting to cts <%s>", ip);
    eipc_handle* probe = eipc_create_remote_client(a->ai_addr, a->ai_addrlen, c->port, &l->ipc_errno);
    if (probe) {
      eipc_shutdown(probe);
      eipc_destroy_handle(probe);
      ED_DIAG(ED_DIAG_TRACE1, M, "CTS ok %s", ip);
      /* One accepting address is enough. The probe sends no data, so it shows only that something
         accepts connections there. */
      return 1;
    }
    ED_DIAG(ED_DIAG_WARNING, M, "CTS failed %s", ip);
  }
  ED_DIAG(ED_DIAG_WARNING, M, "failed to connect to CTS for target %s", t->name ? t->name : "");
  return 0;
}

/* The SSL settings of a target as the secure transport reads them. */
static EdVtlTarget vtl_target(const Target_t* t) {
  EdVtlTarget v;
  memset(&v, 0, sizeof v);
  /* The strings are borrowed, not copied: the target keeps owning them, and the result must not be
     used after the target is destroyed. */
  v.host = t->host;
  v.req_client_aut = t->req_client_aut;
  v.key_store = t->key_store;
  v.key_store_pw = t->key_store_pw;
  v.key_store_stash_file = t->key_store_stash_file;
  v.key_label = t->key_label;
  v.cipher_list = t->cipher_list;
  v.fips_mode = t->fips;
  return v;
}

/* Marks a new client connection secured and sets up its SSL environment
 * (the handshake follows before the first send). The socket is made
 * non-blocking, so that looking for a peer reply never waits inside the
 * SSL library; writes and reads wait for the socket themselves. */
static int secure_connection(eipc_handle* conn, const Target_t* t) {
  /* ed_vtl_prepare_eipc_handle is handed only the ssl part of the handle, so the flags and the
     descriptor must be in place there before the call. */
  conn->ssl.secured = 1;
  conn->ssl.owns_env = 1;
  conn->ssl.fd = conn->fd;
  fd_set_async(conn->fd);
  ED_DIAG(ED_DIAG_TRACE0, M, "Starting SSL initialization with %s", t->name ? t->name : "");
  EdVtlTarget v = vtl_target(t);
  return ed_vtl_prepare_eipc_handle(&conn->ssl, &v, ED_VTL_CLIENT);
}

/* Nothing to do while the connection has a valid session; otherwise the
 * handshake with the certificate validator. 0, or the failure's code. */
static int socket_verify_ssl_connection(SocketLocal* l) {
  /* Returns 0 without a connection too, so a caller has to test l->ipch itself before it sends. */
  if (!l->ssl || !l->ipch) return 0;
  if (ed_vtl_check_ssl_connection(&l->ipch->ssl) == 0) return 0;
  /* Connections made without the CTS wait get their first handshake here, since
     _create_eipc_client only prepares their SSL environment. */
  return eipc_secure_handshake(l->ipch, l->validator);
}

/* Secures a new connection, runs the handshake and waits for the server's
 * confirmation inside the session: 1 when all went well. */
static int secure_confirmed(SocketLocal* l, eipc_handle* conn, const Target_t* t) {
  /* On any failure the connection is left as it is, and the caller must destroy it. */
  if (secure_connection(conn, t) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "ssl initialization failed on channel: %s ", t->name ? t->name : "");
    return 0;
  }
  int rc = eipc_secure_handshake(conn, l->validator);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "SSL handshake failed, rc=%d", rc);
    return 0;
  }
  /* The confirmation comes after the handshake because the server sends it through the secured
     session. The wait is bounded by timeout_cts, with 0 meaning no limit. */
  return eipc_wait_connected(conn, &l->ipc_errno, l->timeout_cts) == 0;
}

/* Tries the target's addresses in order and returns the first usable connection, or NULL. The
   caller owns the result. l->ipch is left alone, which lets replace_with_higher build a new
   connection while the old one is still in use. */
static eipc_handle* _create_eipc_client(SocketLocal* l, int index) {
  Target_t* t = l->targets[index];
  for (const ipc_oqa_addrinfo* a = t->addrs; a; a = a->ai_next) {
    /* The probe is repeated before each address. When it fails the whole target is given up, not
       just this address, because the sub-target has its own address list. */
    if (t->cts_target && !cts_probe(l, t)) return NULL;
    char ip[INET6_ADDRSTRLEN + 1];
    address_text(a->ai_addr, a->ai_addrlen, ip, sizeof ip);
    eipc_handle* conn;
    /* Three ways lead on from here. SSL with timeout_cts 5000 connects, shakes hands and then
       waits for the confirmation; no SSL with 5000 lets eipc_create_remote_client_cts do the wait;
       a negative timeout connects without any wait, with or without SSL. */
    if (l->ssl && l->timeout_cts >= 0) {
      /* A secured server confirms inside the session: connect, secure
       * the connection, then wait for the confirmation through it. */
      ED_DIAG(ED_DIAG_TRACE2, M, "Connecting with cts to <%s>", ip);
      conn = eipc_create_remote_client(a->ai_addr, a->ai_addrlen, t->port, &l->ipc_errno);
      if (conn && !secure_confirmed(l, conn, t)) {
        eipc_destroy_handle(conn);
        conn = NULL;
      }
      if (conn) {
        ED_DIAG(ED_DIAG_TRACE0, M, "Connected to %s", t->name ? t->name : "");
        return conn;
      }
      ED_DIAG(ED_DIAG_WARNING, M, "failed to connect on channel: %s ", t->name ? t->name : "");
      continue;
    }
    if (l->timeout_cts < 0) {
      ED_DIAG(ED_DIAG_TRACE2, M, "Connecting to <%s>", ip);
      conn = eipc_create_remote_client(a->ai_addr, a->ai_addrlen, t->port, &l->ipc_errno);
    } else {
      ED_DIAG(ED_DIAG_TRACE2, M, "Connecting with cts to <%s>", ip);
      conn = eipc_create_remote_client_cts(a->ai_addr, a->ai_addrlen, t->port, &l->ipc_errno, l->timeout_cts);
    }
    if (conn) {
      ED_DIAG(ED_DIAG_TRACE0, M, "Connected to %s", t->name ? t->name : "");
      ED_DIAG(ED_DIAG_TRACE0, M, "used IP address: %s ", ip);
      if (!l->ssl) {
        conn->ssl.secured = 0;
        return conn;
      }
      /* Only the SSL environment is set up here. The handshake is left to
         socket_verify_ssl_connection, which has to run before the first event is sent. */
      if (secure_connection(conn, t) == 0) return conn;
      ED_DIAG(ED_DIAG_WARNING, M, "ssl initialization failed on channel: %s ", t->name ? t->name : "");
      /* A connection that could not be secured is destroyed rather than used in the clear, and the
         next address gets its turn. */
      eipc_destroy_handle(conn);
      continue;
    }
    ED_DIAG(ED_DIAG_WARNING, M, "failed to connect on channel: %s ", t->name ? t->name : "");
    ED_DIAG(ED_DIAG_WARNING, M, "using IP address: %s ", ip);
    if (a->ai_next) ED_DIAG(ED_DIAG_WARNING, M, "Trying next ip address");
  }
  return NULL;
}

/* Takes ownership of the connection and records which target it leads to. l->ipch must be empty at
   this point, because an older handle would be overwritten without being closed. */
static void adopt_connection(SocketLocal* l, eipc_handle* conn, int index) {
  l->ipch = conn;
  l->current = index;
  free(l->channel);
  l->channel = ed_xstrdup(l->targets[index]->name ? l->targets[index]->name : "");
}

/* Makes one attempt at a target: ping, port, connection. It returns nothing, so success shows only
   in l->ipch being set. */
static void simple_connect(SocketLocal* l, VekHandle* h, int index, int allow_portmapper) {
  Target_t* t = l->targets[index];
  if (ping_destination(l, h, index) <= 0) {
    ED_DIAG(ED_DIAG_TRACE2, M, "Ping failed - do not try to connect");
    return;
  }
  /* The port found is stored in the target, and this is the value that remember_port reuses later.
     With allow_portmapper 0 the stored port is taken as it is. */
  if (t->use_portmapper && allow_portmapper) t->port = vek_get_port_for_target(t);
  /* Port 0 means that none was configured or that the portmapper lookup found nothing. */
  if (t->port == 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "Connection attempt abandoned: the port [%d] cannot be used", ntohs(t->port));
    return;
  }
  eipc_handle* conn = _create_eipc_client(l, index);
  if (conn) adopt_connection(l, conn, index);
}

/* Tries to connect to one target, resolving its host name again if the first attempts fail. The
   result is -1 only for an index without a target; 0 does not mean connected, so callers look at
   l->ipch. */
static int get_connection(SocketLocal* l, VekHandle* h, int index) {
  if (index < 0 || index >= l->max_targets || !l->targets[index]) return -1;
  /* An open connection is kept whichever target it belongs to, so after this call l->current may
     differ from index. */
  if (l->ipch) return 0;
  Target_t* t = l->targets[index];
  int co = l->connection_mode == VEK_CONN_ORIENTED;
  /* Connection-oriented mode asks the portmapper at each attempt and does not rely on a remembered
     port. */
  if (co) {
    simple_connect(l, h, index, 1);
  } else if (t->use_portmapper) {
    /* The remembered port saves a lookup. If the server has since moved to another port this
       attempt fails, and the next line asks the portmapper for the current one. */
    if (t->port != 0 && l->remember_port) simple_connect(l, h, index, 0);
    if (!l->ipch) simple_connect(l, h, index, 1);
  } else if (t->port != 0) {
    simple_connect(l, h, index, 0);
  }
  if (l->ipch) return 0;
  const char* mode_word = co ? "-oriented" : "less";
  if (t->resolution == TARGET_RESOLVED_NAME) {
    ED_DIAG(ED_DIAG_TRACE1, M, "reResolving connection information");
    char* canonical = NULL;
    ipc_oqa_addrinfo* fresh = NULL;
    int kind = name_resolute(t->host, &canonical, &fresh);
    /* Both tests are needed, because name_resolute reports a name even when resolution failed and
       the list is empty. */
    if (kind == TARGET_RESOLVED_NAME && fresh) {
      struct sockaddr_storage match;
      socklen_t match_len = 0;
      /* One shared address is enough to count as unchanged: an old list of A and B and a new list
         of B and C match on B. The old list then stays and no further attempt is made, since its
         addresses have just been tried. */
      if (ipc_oqa_match_address(IPC_OQA_MATCH_ANY, fresh, t->addrs, (struct sockaddr*)&match, &match_len)) {
        char ip[INET6_ADDRSTRLEN + 1];
        address_text((struct sockaddr*)&match, match_len, ip, sizeof ip);
        ED_DIAG(ED_DIAG_TRACE2, M, "Matched [%s] with [%s] ip address unchanged.", t->host, ip);
        ED_DIAG(ED_DIAG_TRACE2, M, "connection information is the same");
        ipc_oqa_freeaddrinfo(fresh);
      } else {
        ipc_oqa_freeaddrinfo(t->addrs);
        /* The target now owns the fresh list, so unlike in the other branches it must not be freed
           here. */
        t->addrs = fresh;
        if (canonical) {
          free(t->canonical);
          t->canonical = canonical;
          /* Cleared because the target has taken the string over; the free after the branches
             would otherwise release it while it is in use. */
          canonical = NULL;
        }
        char* ips = host_ips_str(t->host, t->addrs);
        ED_DIAG(ED_DIAG_WARNING, M, "re-resolved host name to IP address for connection%s", mode_word);
        ED_DIAG(ED_DIAG_WARNING, M, "Hostname: %s ips are: %s", t->host, ips);
        free(ips);
        /* The lookup is allowed here because a port remembered from the old address need not hold
           for the new one. */
        simple_connect(l, h, index, 1);
      }
    } else {
      /* A failed resolution keeps the addresses we had. */
      ipc_oqa_freeaddrinfo(fresh);
    }
    free(canonical);
  } else if (t->resolution == TARGET_RESOLVED_ADDRESS) {
    ED_DIAG(ED_DIAG_WARNING, M, "host address was provided in numerical format - connection%s", mode_word);
    ED_DIAG(ED_DIAG_WARNING, M, "will not attempt to re-resolve host [%s]", t->host ? t->host : "");
  }
  return 0;
}

/* Connects to the given target, or with a negative index to the first one that accepts. List order
   is priority order, and the search stops as soon as l->ipch is set. */
static void get_connection_n(SocketLocal* l, VekHandle* h, int index) {
  if (index >= 0) {
    get_connection(l, h, index);
    return;
  }
  ED_DIAG(ED_DIAG_TRACE1, M, "Searching for connected channel");
  for (int i = 0; i < l->max_targets && !l->ipch; i++) get_connection(l, h, i);
}

/* ---- sending ---- */

static int send_to(SocketLocal* l, VekHandle* h, const char* text, long length) {
  if (!l->ipch) return -1;
  int rc;
  if (l->respect_rtss) {
    ED_DIAG(ED_DIAG_TRACE1, M, "send rtss");
    rc = eipc_send_rtss(l->ipch, text, length, 0, 0, &l->ipc_errno);
  } else {
    ED_DIAG(ED_DIAG_TRACE1, M, "send no rtss");
    rc = eipc_send(l->ipch, text, length, 0, 0, &l->ipc_errno);
  }
  ED_DIAG(ED_DIAG_TRACE2, M, "%ld bytes on send rc=%d", length, rc);
  /* The dump is built only when it will be printed, which spares each send the cost of formatting
     the whole event. */
  if (ED_DIAG_ON(ED_DIAG_TRACE2)) {
    char* dump = hexDump_str(text, length, 16);
    if (dump) ED_DIAG(ED_DIAG_TRACE2, M, "%s", dump);
    free(dump);
  }
  if (rc == 0) l->ev_count++;
  /* Connection-oriented mode keeps the connection even after a failed send and leaves closing it
     to the caller. Connectionless mode keeps it only after a success during a flush, so that the
     events of one flush can share a connection. */
  int keep = l->connection_mode == VEK_CONN_ORIENTED || (rc == 0 && h->in_flush_events);
  /* A server that asked for a shutdown is obeyed even in connection-oriented mode, as long as
     respect_rtss is on. */
  if (rc == EIPC_RTSS_REFUSED && l->respect_rtss) keep = 0;
  if (!keep) socket_close(l);
  if (rc == EIPC_RTSS_REFUSED) {
    ED_DIAG(ED_DIAG_TRACE1, M, "rcvd rtss, shutdown connection");
    return -1;
  }
  /* Callers see 0 or a negative number: a positive code such as 5 becomes -1, while -3 is passed
     on. */
  return rc == 0 ? 0 : (rc < 0 ? rc : -1);
}

/* The wait before a connection-oriented resend: retryInterval seconds in
 * steps of at most 500 ms, ended early when the handle is being destroyed. */
static void resend_wait(VekHandle* h) {
  long total_ms = (long)h->retryInterval * 1000;
  long counted = 0, since_report = 0;
  while (counted < total_ms && !vek_handle_is_destroying(h)) {
    /* The last step shrinks to what is left. With retryInterval 1, a first step measured at 520 ms
       leaves a second one of 480 ms. */
    long step = total_ms - counted < SOCKET_RESEND_STEP_MS ? total_ms - counted : SOCKET_RESEND_STEP_MS;
    struct timespec before, after;
    ed_clock_now(&before);
    ed_sleep(0, (uint32_t)step);
    ed_clock_now(&after);
    long ms = (long)((after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000);
    /* If the clock shows no progress the planned step is counted instead, so the loop still comes
       to an end. */
    if (ms <= 0) ms = step;
    counted += ms;
    since_report += ms;
    if (since_report > SOCKET_RESEND_REPORT_MS) {
      long left = (total_ms - counted) / 1000;
      ED_DIAG(ED_DIAG_TRACE0, M, "resend approximate time remaining: %d seconds", (int)(left > 0 ? left : 0));
      since_report = 0;
    }
  }
}

/* Connection-oriented: while a lower-priority target is in use, moves to
 * the first higher one that answers and accepts a connection. */
static void replace_with_higher(SocketLocal* l, VekHandle* h) {
  ED_DIAG(ED_DIAG_TRACE1, M, "CO primary is not currently NOT the active connection, active=%d", l->current);
  ED_DIAG(ED_DIAG_WARNING, M, "attempting to replace active connection with higher priority connection");
  int current = l->current;
  /* Only targets before the active one are tried, best first: with target 2 active, 0 and then 1.
     Any failure moves on to the next and leaves the active connection untouched. */
  for (int i = 0; i < current; i++) {
    Target_t* t = l->targets[i];
    if (ping_destination(l, h, i) <= 0) continue;
    if (t->use_portmapper) t->port = vek_get_port_for_target(t);
    if (t->port == 0) {
      ED_DIAG(ED_DIAG_WARNING, M, "Connection attempt abandoned: the port [%d] is not valid", ntohs(t->port));
      continue;
    }
    eipc_handle* conn = _create_eipc_client(l, i);
    if (!conn) continue;
    ED_DIAG(ED_DIAG_TRACE0, M, "closing current connection");
    /* The old connection is closed only once the new one stands, and before it is adopted. In the
       reverse order socket_close would destroy the new connection. */
    socket_close(l);
    adopt_connection(l, conn, i);
    return;
  }
}

/* Offers the event to the targets in priority order and returns 1 once one has taken it, else 0. A
   target without a connection or with a failed send is passed over, but a failed handshake ends
   the round. */
static int try_every_target(SocketLocal* l, VekHandle* h, const char* text, long length) {
  ED_DIAG(ED_DIAG_TRACE1, M, "socket_try_put_event()");
  for (int i = 0; i < l->max_targets; i++) {
    get_connection_n(l, h, i);
    if (!l->ipch) continue;
    int verified = socket_verify_ssl_connection(l);
    if (verified != 0) {
      /* A server that cannot prove itself gets no event, and the event is
       * not handed to the next target behind the operator's back. */
      ED_DIAG(ED_DIAG_WARNING, M, "SSL handshake failed, rv=%d", verified);
      socket_close(l);
      return 0;
    }
    if (send_to(l, h, text, length) == 0) return 1;
    /* In connection-oriented mode send_to may have kept the failed connection. Without this close,
       get_connection would find it still open and the next target would never be tried. */
    socket_close(l);
  }
  return 0;
}

static int socket_send(SocketLocal* l, VekHandle* h, TransportData* packet);

/* Returns the number of bytes of the event as sent, 0 when no target took it, and -1 when a
   handle, the packet, the destinations or the test stream is missing. */
int socket_sendOnTransport(TransportInfo* info, TransportData* packet) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  Transport_t* common = info->transport;
  if (!common) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_COMMON);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL_SEND);
    return -1;
  }
  if (!packet) return -1;
  if (common->handle) return socket_send(l, common->handle, packet);
  /* A transport that belongs to no handle sends with the process-wide
   * settings, through a send handle made for this call. */
  VekHandle* temporary = vek_create_temporary_send_handle();
  if (!temporary) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_VEK);
    return -1;
  }
  int rc = socket_send(l, temporary, packet);
  /* The connection belongs to the local handle, not to this temporary one, so it is not lost with
     it. */
  vek_destroy_handle(temporary);
  return rc;
}

static int socket_send(SocketLocal* l, VekHandle* h, TransportData* packet) {
  /* Test mode reads no targets, so it is handled before the target count. */
  if (!h->testMode && l->max_targets < 1) {
    ED_DIAG(ED_DIAG_ERROR, M, "no destinations to consider");
    return -1;
  }
  const char* text = packet->data ? packet->data : "";
  long length = packet->length;
  char* converted = vek_prepare_utf8_msg_l(h, text, (size_t)length);
  /* Without a converted copy the packet's own text is sent. The length is taken again because
     UTF-8 may need more bytes than the original. The copy is freed on each way out below. */
  if (converted) {
    text = converted;
    length = (long)strlen(converted);
  }

  int delivered = 0;
  int result;
  if (h->testMode) {
    if (!h->testStream) {
      ED_DIAG(ED_DIAG_ERROR, M, MSG_NO_TEST_STREAM);
      free(converted);
      return -1;
    }
    /* The result leaves out the added newline: an event of 5 bytes writes 6 and returns 5. */
    fwrite(text, 1, (size_t)length, h->testStream);
    fputc('\n', h->testStream);
    fflush(h->testStream);
    free(converted);
    return (int)length;
  }

  /* Records that the connection-oriented branch has finished its attempts, so that the general
     round further down does not repeat them. */
  int tried_all = 0;
  if (l->connection_mode == VEK_CONN_ORIENTED) {
    /* Index 0 is already the best target and -1 means that none is active, so neither has anything
       to replace. */
    if (l->current > 0) replace_with_higher(l, h);
    ED_DIAG(ED_DIAG_TRACE1, M, "socket_put connection oriented");
    int verified = 0;
    if (l->ipch) {
      verified = socket_verify_ssl_connection(l);
      if (verified != 0) {
        ED_DIAG(ED_DIAG_WARNING, M, "SSL handshake failed, rc=%d", verified);
        socket_close(l);
      } else if (send_to(l, h, text, length) == 0) {
        delivered = 1;
      }
    }
    /* A failed handshake ends the send without a wait or a resend, following the same rule as in
       try_every_target. */
    if (verified != 0) {
      tried_all = 1;
    } else if (!delivered) {
      /* This path is also taken when there was no connection to begin with, so the wait comes
         before the first attempt to connect as well. */
      ED_DIAG(ED_DIAG_WARNING, M, "Connection Oriented send failed will wait %d seconds before resend.",
              h->retryInterval);
      resend_wait(h);
      /* The failed connection was kept by send_to. Closing it makes the next round start again
         from target 0 with a new connection. */
      if (l->ipch) socket_close(l);
      delivered = try_every_target(l, h, text, length);
      tried_all = 1;
    }
  }
  /* In effect the connectionless path, since the connection-oriented branch leaves either
     delivered or tried_all set. */
  if (!delivered && !tried_all) delivered = try_every_target(l, h, text, length);

  if (delivered) {
    result = (int)length;
  } else {
    /* The flag is shared by the whole process, hence the atomic store. An empty event that could
       not be sent does not raise it. */
    if (length > 0) __atomic_store_n(&VEKAD_no_connection, 1, __ATOMIC_RELAXED);
    result = 0;
  }
  free(converted);
  return result;
}

/* ---- the other operations ---- */

int socket_createTransport(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return VEK_TS_FAILED;
  }
  /* A second create drops the earlier local handle with its connection and targets, which would
     otherwise leak. */
  if (info->localHandle) socket_destroyTransport(info);
  /* Zeroed memory gives an empty target list and no connection. The defaults below stand until
     socket_initTransport reads the configuration. */
  SocketLocal* l = ed_xcalloc(1, sizeof *l);
  l->poll_usec = 200000;
  l->port_unavail_option = 2;
  l->max_connections = 128;
  l->max_connections_safety = 80;
  l->max_conn_queued = 1000;
  l->send_rtss = 1;
  l->timeout_rtss = 300;
  l->timeout_cts = VEK_TIMEOUT_CTS_OFF;
  l->respect_rtss = 1;
  l->remember_port = 1;
  l->quick_loops_normal = -1;
  l->quick_loops_shutdown = -1;
  info->localHandle = l;
  return VEK_TS_ACTIVE;
}

static const char* conn_mode_text(int mode) {
  return mode == VEK_CONN_ORIENTED ? "connection oriented" : "connectionless";
}

/* The result is a new string in every case, even for a null handle, and the caller frees it. Text
   beyond the buffer is cut off by snprintf. */
char* dump_transport_def(const SocketLocal* l) {
  if (!l) return ed_xstrdup("");
  char buf[1024];
  snprintf(
      buf, sizeof buf,
      "connection mode [%s]\nopen [%d]\ninitialised [%d]\ntargets [%d]\ncurrent [%d]\nrespect rtss [%d]\n"
      "timeout cts [%d]\ntimeout rtss [%d]\nremember port [%d]\nevents sent [%ld]\nssl [%d]",
      conn_mode_text(l->connection_mode), l->open, l->initialised, l->max_targets, l->current,
      l->respect_rtss, l->timeout_cts, l->timeout_rtss, l->remember_port, l->ev_count, l->ssl);
  return ed_xstrdup(buf);
}

/* Reads the configuration into the local handle made by socket_createTransport and builds the
   target list. Without a common or Vek handle, or without the SSL library, it warns and skips that
   part but can still report the transport as active. */
int socket_initTransport(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return VEK_TS_FAILED;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, "NULL transport handle! called before creation");
    return VEK_TS_FAILED;
  }
  Transport_t* common = info->transport;
  VekHandle* h = common ? common->handle : NULL;
  if (!common) ED_DIAG(ED_DIAG_WARNING, M, "NULL Transport Handle ");
  if (common && !h) ED_DIAG(ED_DIAG_WARNING, M, "NULL Vek Handle ");
  if (common && h) {
    l->receive_attempts = 0;
    l->retryInterval = 1;
    int vtl_ok = 1;
    if (common->type == VEK_TRANSPORT_SSL) {
      /* The transport type decides here whether connections are secured, so it has to be set
         before init runs. */
      l->ssl = 1;
      if (ed_vtl_init() != 0) {
        ED_DIAG(ED_DIAG_WARNING, M, MSG_NO_VTL);
        vtl_ok = 0;
      }
    }
    int receive = info->deliveryMode == VEK_DELIVERY_RECEIVE;
    l->current = -1;
    l->ev_count = 0;
    if (!vtl_ok) {
      /* Without the SSL library nothing can be secured: no targets. */
    } else if (h->testMode) {
      ED_DIAG(ED_DIAG_WARNING, M, "testmode is configured - will not read targets");
    } else {
      l->usePortMapper = 0;
      if (receive) {
        socket_receive_read_early_keys(h, l);
      } else {
        read_yes_no(h, VEK_KEY_PORTMAPPER_REMEMBER_PORT, &l->remember_port);
        read_yes_no(h, VEK_KEY_RESPECT_RTSS, &l->respect_rtss);
        read_timeout_cts(h, l);
      }
      for (int i = 0; i < l->max_targets; i++) destroyTarget_t(l->targets[i]);
      /* The count drops to 0 along with the old targets, so that nothing can reach a freed one if
         the new list turns out empty. */
      l->max_targets = 0;
      ed_socket_targets(info, info->location, info->port);
      /* A mode given by the caller wins over the configuration. In the configuration only the
         three listed words select connection-oriented; anything else, or no entry, gives
         connectionless. */
      if (info->connectionMode == VEK_CONN_FROM_CONFIG) {
        const char* mode = vek_agent_getenv_r(h, VEK_KEY_CONNECTION_MODE);
        l->connection_mode = mode && (strcmp(mode, WORD_CO_1) == 0 || strcmp(mode, WORD_CO_2) == 0 ||
                                      strcmp(mode, WORD_CO_3) == 0)
                                 ? VEK_CONN_ORIENTED
                                 : VEK_CONN_CONNECTIONLESS;
      } else {
        l->connection_mode =
            info->connectionMode == VEK_CONN_ORIENTED ? VEK_CONN_ORIENTED : VEK_CONN_CONNECTIONLESS;
      }
      if (receive) socket_receive_read_late_keys(h, l);
      if (ED_DIAG_ON(ED_DIAG_TRACE1)) {
        char* report = dump_transport_def(l);
        ED_DIAG(ED_DIAG_TRACE1, M, "Transport report \n%s\n", report);
        free(report);
      }
      for (int i = 0; i < l->max_targets; i++) {
        if (!ED_DIAG_ON(ED_DIAG_TRACE0)) break;
        char* s = printTarget_str(l->targets[i]);
        ED_DIAG(ED_DIAG_TRACE0, M, "Target: %s", s);
        free(s);
      }
    }
  }
  /* Runs after the keys have been read, since the setup works from the local handle. A failure
     returns before the transport is marked as initialised. */
  if (info->deliveryMode == VEK_DELIVERY_RECEIVE && socket_receive_setup(l) != 0) return VEK_TS_FAILED;
  l->transport = info;
  l->current = -1;
  l->initialised = 1;
  ED_DIAG(ED_DIAG_TRACE0, M, "socket initialized");
  return VEK_TS_ACTIVE;
}

int socket_openTransport(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return VEK_TS_FAILED;
  }
  if (!info->transport) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_COMMON);
    return VEK_TS_FAILED;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL);
    return VEK_TS_FAILED;
  }
  VekHandle* h = info->transport->handle;
  if (!h) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_VEK);
    return VEK_TS_FAILED;
  }
  if (h->testMode) {
    ED_DIAG(ED_DIAG_WARNING, M, "Testmode: will not establish connections");
    return VEK_TS_ACTIVE;
  }
  /* Comes before the first connection, so that a server closing its end cannot stop the program
     through SIGPIPE. */
  install_pipe_handler();
  if (info->deliveryMode == VEK_DELIVERY_SEND) {
    /* A failed connection is no error of opening: sends connect again. */
    get_connection_n(l, h, -1);
    l->open = 1;
    return VEK_TS_ACTIVE;
  }
  if (info->deliveryMode == VEK_DELIVERY_RECEIVE) {
    /* Opening a receiver that is already open changes nothing. */
    if (l->open) return VEK_TS_ACTIVE;
    return socket_receive_open(info, l);
  }
  return VEK_TS_ACTIVE;
}

int socket_closeTransport(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL);
    return -1;
  }
  socket_close(l);
  if (info->deliveryMode == VEK_DELIVERY_RECEIVE) socket_receive_close(l);
  l->open = 0;
  return 0;
}

int socket_receiveOnTransport(TransportInfo* info, TransportData* packet) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  if (!info->transport) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_COMMON);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL);
    return -1;
  }
  if (!info->transport->handle) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_VEK);
    return -1;
  }
  /* Only a transport set up for receiving may read; a sending one gets -1 before the receive code
     is reached. */
  if (!packet || info->deliveryMode != VEK_DELIVERY_RECEIVE) return -1;
  return socket_receive(info, l, packet);
}

int socket_stop_receivers(TransportInfo* info, int request) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL_SEND);
    return -1;
  }
  return socket_receive_stop(l, request);
}

int socket_destroyTransport(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL);
    return -1;
  }
  /* Sends connect on their own, so a connection can exist although the transport was never opened.
     The close needs the local handle and therefore comes before anything is freed. */
  if (l->open || l->ipch) socket_closeTransport(info);
  socket_receive_destroy(l);
  free(l->channel);
  for (int i = 0; i < l->max_targets; i++) destroyTarget_t(l->targets[i]);
  free(l->targets);
  free(l);
  /* Clearing the pointer makes a second destroy end with a warning and -1, and lets
     socket_createTransport start afresh. */
  info->localHandle = NULL;
  ED_DIAG(ED_DIAG_TRACE1, M, "Transport Destroyed.");
  return 0;
}

int socket_connectionStatus(TransportInfo* info) {
  if (!info) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_TRANSPORT);
    return -1;
  }
  SocketLocal* l = info->localHandle;
  if (!l) {
    ED_DIAG(ED_DIAG_WARNING, M, MSG_NULL_LOCAL);
    return -1;
  }
  if (info->deliveryMode != VEK_DELIVERY_SEND && info->deliveryMode != VEK_DELIVERY_RECEIVE) return 0;
  /* Connectionless transports count as connected because each send makes its own connection when
     needed. For connection-oriented ones the answer is what this side knows: a peer that has gone
     away is noticed only at the next send. */
  if (l->connection_mode != VEK_CONN_ORIENTED) return 1;
  return l->ipch ? 1 : 0;
}

int socket_setSSLCertValidator(TransportInfo* info, socket_cert_validator validator) {
  SocketLocal* l = info ? info->localHandle : NULL;
  if (!l) return -1;
  /* Takes effect at the next handshake. A session that is already valid is not checked again. */
  l->validator = validator;
  return 0;
}

/* ---- operation tables ---- */

int setforSocketTransport(Transport_t* t) {
  if (!t) return -1;
  /* The init entry also serves as the mark of a socket transport, which setSSLCertValidator tests
     before it touches the local handle. */
  t->ops.init = socket_initTransport;
  t->ops.open = socket_openTransport;
  t->ops.close = socket_closeTransport;
  t->ops.send = socket_sendOnTransport;
  t->ops.receive = socket_receiveOnTransport;
  t->ops.create = socket_createTransport;
  t->ops.destroy = socket_destroyTransport;
  t->ops.connectionStatus = socket_connectionStatus;
  t->ops.stopReceivers = socket_stop_receivers;
  return 0;
}

/* Both kinds share one set of operations; what differs is the transport type, which
   socket_initTransport reads. */
int setforSSLTransport(Transport_t* t) { return setforSocketTransport(t); }

int setSSLCertValidator(Transport_t* t) {
  /* Only a socket transport's local handle has a validator to set; any
   * other type's record would be overwritten. */
  if (!t || !t->info || t->ops.init != socket_initTransport) return -1;
  /* The type must be set before init, which turns it into l->ssl. It is changed even if there is
     no local handle yet, in which case the call still returns -1. */
  t->type = VEK_TRANSPORT_SSL;
  return socket_setSSLCertValidator(t->info, NULL);
}
