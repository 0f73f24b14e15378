/* The socket transport, send side: carries event texts to the event server
 * over TCP, one framed message per event (eipc.h), to the first target of
 * an ordered list (vek_socket_target.h) that takes it, honouring the
 * server's flow-control replies. Connection-oriented mode keeps one
 * connection and moves back to a higher-priority target as soon as one
 * answers; connectionless mode connects for every event.
 *
 * The SSL type (8) secures every connection (ed_vtl.h): the server must
 * prove its certificate and host name before the first event goes out; a
 * server that cannot gets no event, and no other target is tried for it.
 * With TimeoutCTS a secured server's "CONNECTED" is awaited inside the
 * session, after the handshake.
 * The receive side is in vek_socket_receive.h.
 *
 * Ownership: the local handle belongs to its TransportInfo (made by
 * socket_createTransport, freed by socket_destroyTransport) and owns its
 * targets, its current channel name and its connection.
 *
 * Thread safety: the transport controller serialises calls on a transport;
 * the send path takes no lock. The resend wait ends early when another
 * thread marks the client handle as being destroyed.
 */
#ifndef VEK_SOCKET_TRANSPORT_H
#define VEK_SOCKET_TRANSPORT_H

#include <stdint.h>

#include "eipc.h"
#include "vek_socket_target.h"
#include "vek_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOCKET_MODULE "ed_socket_transport"

/* Configuration keys of the send side. */
#define VEK_KEY_PORTMAPPER_REMEMBER_PORT "PORTMAPPER_REMEMBER_PORT"
#define VEK_KEY_RESPECT_RTSS "RespectRTSS"
#define VEK_KEY_TIMEOUT_CTS "TimeoutCTS"
/* TimeoutCTS "yes", in milliseconds. */
#define VEK_TIMEOUT_CTS_YES 7000
#define VEK_TIMEOUT_CTS_OFF (-1)

/* Longest single sleep of the resend wait, and the report interval. */
#define SOCKET_RESEND_STEP_MS 500
#define SOCKET_RESEND_REPORT_MS 9999
#define SOCKET_PING_PAUSE_MS 10

/* Called with the partner certificate after each handshake; 0 accepts. */
typedef EdCertValidator socket_cert_validator;

typedef struct SocketLocal {
  char* channel; /* name of the current connection's target */
  int open;
  int initialised;
  int usePortMapper; /* receive mode */
  long poll_sec;     /* receive mode */
  long poll_usec;    /* receive mode */
  int max_targets;
  int target_capacity;
  int port_unavail_option; /* receive mode */
  Target_t** targets;      /* priority order */
  int connection_mode;     /* VEK_CONN_ORIENTED or VEK_CONN_CONNECTIONLESS */
  eipc_handle* ipch;       /* the current connection */
  int receive_attempts;
  int retryInterval;        /* receive mode */
  int current;              /* index of the connected target, -1 for none */
  int max_event_size;       /* receive mode */
  void* pool;               /* receive mode */
  TransportInfo* transport; /* back reference */
  void** receivers;         /* receive mode */
  void* cts_receiver;       /* receive mode */
  int max_receivers;
  int max_connections;
  int max_connections_safety;
  int max_conn_queued;
  void* lock;            /* receive mode */
  long connections_made; /* receive mode */
  int send_rtss;         /* receive mode */
  int stop_accept;       /* receive mode */
  int send_cts;          /* receive mode */
  int timeout_rtss;
  int timeout_cts; /* ms; -1 off, 0 without limit */
  int respect_rtss;
  int remember_port;
  int quick_loops_normal;
  int quick_loops_shutdown;
  long ev_count;
  int ssl;
  socket_cert_validator validator;
  /* Error number of the transport's last failed IPC call (EIPC_ERR_*). Kept
   * here rather than in the process-wide vek_errno, which a buffering
   * handle's sender thread would otherwise write while the application
   * creates handles. */
  int ipc_errno;
  void* senders;         /* receive mode: edc_sender_list of AllowedSenders */
  int receivers_started; /* receive mode: servers listening */
} SocketLocal;

/* Set to 1 whenever a non-empty event was not delivered. */
extern int VEKAD_no_connection;

int socket_createTransport(TransportInfo* info);
int socket_initTransport(TransportInfo* info);
int socket_openTransport(TransportInfo* info);
int socket_closeTransport(TransportInfo* info);
/* Bytes accepted; 0 when no target took the event; -1 when a record is
 * missing or no target is configured. A transport without client handle
 * sends with a temporary send handle made for the call (-1 when none can
 * be made). */
int socket_sendOnTransport(TransportInfo* info, TransportData* packet);
int socket_receiveOnTransport(TransportInfo* info, TransportData* packet);
int socket_destroyTransport(TransportInfo* info);
int socket_connectionStatus(TransportInfo* info);
int socket_stop_receivers(TransportInfo* info, int request);
int socket_setSSLCertValidator(TransportInfo* info, socket_cert_validator validator);

/* The settings report; a new string. */
char* dump_transport_def(const SocketLocal* local);

#ifdef __cplusplus
}
#endif

#endif
