/* IPv4 and IPv6 socket utilities of the event-delivery client: address
 * resolution into address lists of our own, comparison and printing of
 * socket addresses, this host's canonical name and addresses, the check that
 * an address belongs to a host name, connecting to a host by name, binding
 * and listening on every address of a host, and the socket options the
 * client sets.
 *
 * Results are 0 for success and -1 for failure unless stated. Failures are
 * traced under IPC_OQA_MODULE with the system's error text; nothing here
 * ends the process. Only IPv4 and IPv6 addresses are accepted wherever an
 * address is read.
 *
 * Ownership: lists made here (ipc_oqa_query_getaddrinfo, _clone_addrinfo,
 * _get_server_addr_any) belong to the caller and are released with
 * ipc_oqa_freeaddrinfo; lists of the C library are never handed out. A
 * common area belongs to the caller that holds the reference to it and is
 * released with ipc_oqa_free_comarea.
 *
 * Thread safety: no shared state; any function may be called from any
 * thread as long as a common area is used by one thread at a time.
 */
#ifndef IPC_OQA_H
#define IPC_OQA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_OQA_MODULE "ed_socket_ipcutil"

/* Slots of a common area. */
#define IPC_OQA_MAX_SOCKETS 25
/* Port used where the port of a resolution does not matter. */
#define IPC_OQA_PLACEHOLDER_PORT 31111
/* Longest numeric host and service texts of ipc_oqa_getnameinfo. */
#define IPC_OQA_HOST_MAX 512
#define IPC_OQA_SERV_MAX 16
/* Size of the address block that getpeername/getsockname fill. */
#define IPC_OQA_SOCKADDR_MAX 128
/* Addresses oqa_ipcheck lists before it appends "..."; and the size of the
 * text buffer it writes (enough for that many IPv6 texts and the commas). */
#define IPC_OQA_IPCHECK_LIST_MAX 10
#define IPC_OQA_IPCHECK_TEXT_SIZE 512

/* Resolution sort flag: IPv6 entries first. */
#define IPC_OQA_SORT_IPV6_FIRST 1
/* ipc_oqa_number_of_protocol modes. */
enum {
  IPC_OQA_COUNT_ENTRIES = 1,
  IPC_OQA_COUNT_FAMILIES = 2,
  IPC_OQA_COUNT_IP = 4,
  IPC_OQA_COUNT_IPV4 = 8,
  IPC_OQA_COUNT_IPV6 = 16,
  IPC_OQA_COUNT_TRACE = 32
};
/* ipc_oqa_match_address modes. */
enum { IPC_OQA_MATCH_ANY = 1, IPC_OQA_MATCH_ALL = 2 };
/* Receive-socket options. */
enum { IPC_OQA_OPT_NO_LINGER = 1, IPC_OQA_OPT_REUSEADDR = 2 };
/* Bind options: stop after the first bound socket; IPv6 first. */
enum { IPC_OQA_BIND_FIRST_ONLY = 1, IPC_OQA_BIND_IPV6_FIRST = 4 };
/* Slot states of a common area. */
enum { IPC_OQA_SLOT_NONE = 0, IPC_OQA_SLOT_CONNECTED = 1, IPC_OQA_SLOT_BOUND = 2 };
/* Error codes of a common area's last error. */
enum {
  IPC_OQA_ERR_NONE = 0,
  IPC_OQA_ERR_SOCKET = 1,
  IPC_OQA_ERR_BIND = 6,
  IPC_OQA_ERR_CONNECT = 7,
  IPC_OQA_ERR_RESOLVE = 52
};
/* Error flag of a failed resolution. */
#define IPC_OQA_RESOLVE_ERROR_FLAG 14
/* oqa_ipcheck results. */
enum {
  OQA_IPCHECK_OK = 0,
  OQA_IPCHECK_ADDRESS_MISMATCH = 1,
  OQA_IPCHECK_UNRESOLVED = 2,
  OQA_IPCHECK_NO_MATCH = 3
};

#define IPC_OQA_ARCH_TEXT "LITTLE ENDIAN"
#define IPC_OQA_FAMILY_IPV4 "IPv4"
#define IPC_OQA_FAMILY_IPV6 "IPv6"
#define IPC_OQA_FAMILY_UNSPEC "Unspecify"
#define IPC_OQA_FAMILY_UNKNOWN "Unkwon"
#define IPC_OQA_TYPE_TCP "TCP"
#define IPC_OQA_TYPE_UDP "UDP"
#define IPC_OQA_TYPE_UNKNOWN "Unknown sock type!"
#define IPC_OQA_PROTOCOL_IP "IP"
#define IPC_OQA_LOOPBACK_V4 "127.0.0.1"
#define IPC_OQA_LOOPBACK_V6 "::1"
#define IPC_OQA_LOOPBACK_MAPPED "::FFFF:127.0.0.1"

/* One entry of an address list (the fields of the C library's record). */
typedef struct ipc_oqa_addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  socklen_t ai_addrlen;
  struct sockaddr* ai_addr; /* own copy */
  char* ai_canonname;       /* own copy, first entry only */
  struct ipc_oqa_addrinfo* ai_next;
} ipc_oqa_addrinfo;

typedef struct ipc_oqa_comarea {
  int sockfd[IPC_OQA_MAX_SOCKETS];
  int state[IPC_OQA_MAX_SOCKETS];
  int socktype[IPC_OQA_MAX_SOCKETS];
  int family[IPC_OQA_MAX_SOCKETS];
  int error_flag;
  int sys_errno;
  uint16_t error_code;
} ipc_oqa_comarea;

/* ---- address lists ---- */

/* Resolves host and port (passed as decimal text) with the given hints.
 * Result: the resolver's code (0 success); *list the new list (null on
 * failure). On failure *err_flag is 14 and *err_num the resolver's code. */
int ipc_oqa_query_getaddrinfo(const char* host, int port, int family, int socktype, int flags,
                              ipc_oqa_addrinfo** list, int sort, int* err_flag, int* err_num);
void ipc_oqa_freeaddrinfo(ipc_oqa_addrinfo* list);
ipc_oqa_addrinfo* ipc_oqa_clone_addrinfo(const ipc_oqa_addrinfo* list);
int ipc_oqa_number_of_protocol(const ipc_oqa_addrinfo* list, int mode);
/* List of the wildcard addresses for a listening stream socket; the
 * resolver's code in *err. */
ipc_oqa_addrinfo* ipc_oqa_get_server_addr_any(int port, int family, int* err);

/* ---- socket addresses ---- */

int ipc_oqa_sock_ntop_host(const struct sockaddr* addr, socklen_t len, char* buffer, size_t size);
int ipc_oqa_sock_cmp_ip_addr(const struct sockaddr* a, const struct sockaddr* b);
int ipc_oqa_sock_cmp_port(const struct sockaddr* a, const struct sockaddr* b);
/* Compares the lists position by position; the first equal address of a is
 * copied to *match (storage of IPC_OQA_SOCKADDR_MAX bytes) and *match_len. */
int ipc_oqa_match_address(int mode, const ipc_oqa_addrinfo* a, const ipc_oqa_addrinfo* b,
                          struct sockaddr* match, socklen_t* match_len);
int ipc_oqa_sock_get_family(const struct sockaddr* addr);
int ipc_oqa_sock_set_family(struct sockaddr* addr, socklen_t len, int family);
/* The port in network byte order, or -1 for another family. */
int ipc_oqa_sock_get_port(const struct sockaddr* addr);
/* `port` in network byte order. */
int ipc_oqa_sock_set_port(struct sockaddr* addr, socklen_t len, uint16_t port);
int ipc_oqa_sock_set_addr(struct sockaddr* addr, socklen_t len, const void* raw);
int ipc_oqa_sock_set_wild(struct sockaddr* addr, socklen_t len);

int ipc_oqa_getnameinfo(const char* prefix, const struct sockaddr* addr, socklen_t len, char* host,
                        size_t host_size, char* service, size_t service_size);
/* `addr` must have room for IPC_OQA_SOCKADDR_MAX bytes. */
int ipc_oqa_getpeername(const char* prefix, int fd, struct sockaddr* addr, socklen_t* len);
int ipc_oqa_getsockname(const char* prefix, int fd, struct sockaddr* addr, socklen_t* len);

/* This host's canonical name in `buffer`; up to `max` address texts in
 * `addresses` (each a new string the caller frees, the list ended by null;
 * `addresses` needs max + 1 slots). */
int ipc_oqa_gethostname(char* buffer, size_t size, char** addresses, int max);

/* 0 when `addr` is one of name's addresses or a loopback address; 1 when
 * name is an address text that does not match; 2 when name does not
 * resolve; 3 when no address matches (`text`, of IPC_OQA_IPCHECK_TEXT_SIZE
 * bytes, gets up to 10 of name's addresses, "..." appended when there are
 * more; it may be null). */
int oqa_ipcheck(const char* name, const struct sockaddr* addr, char* text);

/* ---- sockets ---- */

int ipc_oqa_socket(int family, int type, int protocol);
int ipc_oqa_set_send_socket(int fd);
int ipc_oqa_set_receive_socket(int fd, int options, int family, ipc_oqa_comarea* area, int* err_flag,
                               int* err_num);
int ipc_oqa_make_connect(int fd, const struct sockaddr* addr, socklen_t len);
/* Connects to host:port; on success slot 0 of *area (created when null)
 * holds the descriptor. */
int ipc_oqa_connect(const char* host, int port, int family, int unused, const char* source_host,
                    int source_port, int flags, ipc_oqa_comarea** area, int* err_flag, int* err_num);
/* Binds sockets on every address of host:port into the slots of *area. */
int ipc_oqa_bind(const char* host, int port, int family, int socktype, int flags, int options,
                 ipc_oqa_comarea** area, int* err_flag, int* err_num);
int ipc_oqa_listen(ipc_oqa_comarea* area, int backlog);
void ipc_oqa_init_comarea(ipc_oqa_comarea** area, int* err_flag, int* err_num);
/* Closes nothing: frees the area and clears the reference. */
void ipc_oqa_free_comarea(ipc_oqa_comarea** area);
void ipc_oqa_all_ok(ipc_oqa_comarea* area, int* err_flag, int* err_num);
int ipc_oqa_init_socketfd(int* slots);
int ipc_oqa_close(int fd);

/* ---- texts ---- */

const char* ipc_oqa_get_arch(void);
const char* ipc_oqa_get_string_family(int family);
const char* ipc_oqa_get_sock_string_family(const struct sockaddr* addr);
const char* ipc_oqa_get_string_socktype(int type);
/* Ordering: 0 for an IPv6 entry, 1 otherwise. */
int ipc_oqa_cmp_family(const ipc_oqa_addrinfo* entry);

/* Datagrams are not supported: always -1. */
int ipc_oqa_recv_datagram(void);
int ipc_oqa_recv_sock_datagram(void);
int ipc_oqa_send_datagram(void);
int ipc_oqa_send_sock_datagram(void);

#ifdef __cplusplus
}
#endif

#endif
