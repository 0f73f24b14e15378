/* The socket transport's receive side: for each target on this host a
 * receiver listens on the target's port (and optionally the CTS port),
 * registers with the portmapper when asked, and runs an accept thread that
 * pools the connections of configured senders (edc_ipc.h); receive calls
 * hand out one received message of events at a time.
 *
 * Senders: only peers whose address is one of the hosts named by
 * "AllowedSenders" (comma-separated names or addresses) are accepted;
 * without the key no sender is accepted, which open reports.
 *
 * Thread safety: the transport lock (local->lock, recursive) serialises
 * every use of the pool by the receiving thread with the accept threads'
 * additions; lock order: the transport lock before a receiver's locks.
 * A stop with StopAccept suspends accepting by holding each receiver's
 * accept lock, which the close releases: stop and close are called from
 * the same thread (the one that receives). Close and destroy wait for the
 * accept threads to end (at most one idle sleep of theirs).
 */
#ifndef VEK_SOCKET_RECEIVE_H
#define VEK_SOCKET_RECEIVE_H

#include "edc_ipc.h"
#include "vek_socket_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_KEY_USE_PORTMAPPER "UsePortMapper"
#define VEK_KEY_SEND_RTSS "SendRTSS"
#define VEK_KEY_STOP_ACCEPT "StopAccept"
#define VEK_KEY_SEND_CTS "SendCTS"
#define VEK_KEY_TIMEOUT_RTSS "TimeoutRTSS"
#define VEK_KEY_QUICK_LOOPS_NORMAL "QuickLoopsNormal"
#define VEK_KEY_QUICK_LOOPS_SHUTDOWN "QuickLoopsShutdown"
#define VEK_KEY_POLL_TIMEOUT "PollTimeout"
#define VEK_KEY_POLL_TIMEOUT_U "PollTimeout_u"
#define VEK_KEY_PORT_NOT_AVAILABLE "OptionPortNotAvailable"
#define VEK_KEY_ACTIVE_CONNECTIONS "ActiveConnections"
#define VEK_KEY_ACTIVE_CONNECTIONS_SAFETY "ActiveConnectionsSafety"
#define VEK_KEY_CONNECTIONS_QUEUED "ConnectionsQueued"
#define VEK_KEY_ALLOWED_SENDERS "AllowedSenders"
#define VEK_LOCK_TRANSPORT "socket_plocal lock"
#define VEK_LOCK_RECEIVER_ACCEPT "receiver accept lock"
#define VEK_LOCK_RECEIVER_HANDLE "receiver handle lock"
enum { VEK_PORT_UNAVAIL_WAIT = 1, VEK_PORT_UNAVAIL_ERROR = 2 };
/* Stop states of a receiver. */
enum { VEK_RCVR_RUNNING = 0, VEK_RCVR_SHUTDOWN = 1, VEK_RCVR_STOPPED = 2 };

typedef struct SocketReceiver SocketReceiver;

/* The argument record an accept thread hands to the callbacks. */
typedef struct SocketReceiverArg {
  int target_index;
  TransportInfo* transport;
  SocketLocal* local;
  SocketReceiver* receiver;
} SocketReceiverArg;

struct SocketReceiver {
  int target_index;
  eipc_handle* server;
  EdcAcceptParams params;
  SocketReceiverArg arg;
  EdLock* accept_lock;
  EdLock* handle_lock;
  int use_portmapper;
  char* rpc_name;
  long rpc_number;
  long rpc_version;
  long reg_version;
  long reg_program; /* 0 when not registered */
  int queue;
  int cts;
  int port; /* host order, once listening */
  int accept_suspended;
  /* A secured server's SSL environment. It outlives the server handle (a
   * stop ends the server while its pooled sessions are still read) and is
   * released once the pool holds none of them: at close or destroy. */
  EdSslConn ssl_env;
};

/* Keys read before the targets are built, and after. */
void socket_receive_read_early_keys(VekHandle* handle, SocketLocal* local);
void socket_receive_read_late_keys(VekHandle* handle, SocketLocal* local);
/* Lock, pool and receiver records: 0, or -1. */
int socket_receive_setup(SocketLocal* local);
/* Starts the receivers: VEK_TS_ACTIVE, or VEK_TS_FAILED. */
int socket_receive_open(TransportInfo* info, SocketLocal* local);
int socket_receive(TransportInfo* info, SocketLocal* local, TransportData* packet);
int socket_receive_stop(SocketLocal* local, int request);
void socket_receive_close(SocketLocal* local);
void socket_receive_destroy(SocketLocal* local);

/* The accept threads' callbacks. */
void ed_socket_connectionMade(EDC_IPC_POOL_ELT* element);
int ed_socket_connection_match(EDC_IPC_POOL_ELT* element, void* server);

#ifdef __cplusplus
}
#endif

#endif
