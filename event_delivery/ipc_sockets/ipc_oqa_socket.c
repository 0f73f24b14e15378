/* Sockets by host name: connect, bind, listen, the options the client sets,
 * this host's name and the address check. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ipc_oqa.h"

/* Opens, connects, binds and listens on sockets by host name, keeping descriptors and the last
   error in a common area. Connecting and binding create the area if the caller has none, resolve
   the host and try its addresses in turn; failed attempts record an error that a later success
   clears. Used slots are kept together from index 0, and a negative descriptor marks the end,
   which both binding and listening rely on. Listening comes after binding and works on the bound
   slots. The host name and address check functions use the same resolver but no common area. */
#define M IPC_OQA_MODULE
#define IPCHECK_MORE "..."

/* Overwrites the earlier error, so after several attempts the area describes the last failure. A
   null area is accepted, as ipc_oqa_set_receive_socket may be called without one. */
static void set_error(ipc_oqa_comarea* area, uint16_t code, int sys_errno) {
  if (!area) return;
  area->error_flag = 1;
  area->sys_errno = sys_errno;
  area->error_code = code;
}

static void clear_error(ipc_oqa_comarea* area) {
  if (!area) return;
  area->error_flag = 0;
  area->sys_errno = 0;
  area->error_code = IPC_OQA_ERR_NONE;
}

/* Copies the area's error to the caller's outputs, either of which may be null. Without an area
   the flag is 1 and the number is the current errno. */
static void report(ipc_oqa_comarea* area, int* err_flag, int* err_num) {
  if (err_flag) *err_flag = area ? area->error_flag : 1;
  if (err_num) *err_num = area ? area->sys_errno : errno;
}

/* The present flags are read and extended so that other descriptor flags survive. Close-on-exec
   keeps the socket from staying open in programs the process starts. */
static int add_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

/* ---- common area ---- */

static void clear_slots(ipc_oqa_comarea* area) {
  /* Descriptor 0 is a valid one, so the zeroes left by calloc would look like used slots; -1 marks
     them free. */
  for (int i = 0; i < IPC_OQA_MAX_SOCKETS; i++) {
    area->sockfd[i] = -1;
    area->state[i] = -1;
    area->socktype[i] = -1;
    area->family[i] = -1;
  }
}

/* An existing area is left untouched, with its sockets and last error, so callers may pass the
   same reference again and again. The error outputs are written only when the allocation fails. */
void ipc_oqa_init_comarea(ipc_oqa_comarea** area, int* err_flag, int* err_num) {
  if (!area) return;
  if (*area) return;
  ipc_oqa_comarea* a = calloc(1, sizeof *a);
  if (!a) {
    if (err_flag) *err_flag = 1;
    if (err_num) *err_num = errno;
    return;
  }
  clear_slots(a);
  *area = a;
}

void ipc_oqa_free_comarea(ipc_oqa_comarea** area) {
  if (!area) return;
  /* Descriptors in the slots have to be closed, or taken over, before this call, since their
     numbers are lost with the area. The cleared reference makes a second call do nothing. */
  free(*area);
  *area = NULL;
}

/* Called at the end of a successful connect or bind to wipe errors left by addresses that failed
   earlier in the same call. */
void ipc_oqa_all_ok(ipc_oqa_comarea* area, int* err_flag, int* err_num) {
  if (err_flag) *err_flag = 0;
  if (err_num) *err_num = 0;
  clear_error(area);
}

/* The array must have room for IPC_OQA_MAX_SOCKETS descriptors. A null array is not filled, but
   the slot count is still returned. */
int ipc_oqa_init_socketfd(int* slots) {
  if (slots)
    for (int i = 0; i < IPC_OQA_MAX_SOCKETS; i++) slots[i] = -1;
  return IPC_OQA_MAX_SOCKETS;
}

int ipc_oqa_close(int fd) { return fd >= 0 ? close(fd) : -1; }

/* ---- sockets and options ---- */

int ipc_oqa_socket(int family, int type, int protocol) {
  int fd = socket(family, type, protocol);
  ED_DIAG(ED_DIAG_TRACE2, M, "ipc_oqa_socket, socket(%s, %s, %s) = %d", ipc_oqa_get_string_family(family),
          ipc_oqa_get_string_socktype(type), IPC_OQA_PROTOCOL_IP, fd);
  return fd;
}

int ipc_oqa_set_send_socket(int fd) {
  /* With linger switched off, close returns at once and the system goes on sending what is still
     queued. */
  struct linger lg = {0, 0};
  int rc = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "setsocket SO_LINGER error");
    rc = -1;
  }
  /* Close-on-exec is set even if the linger option failed; the result is -1 if either step did. */
  if (add_cloexec(fd) != 0) rc = -1;
  return rc;
}

/* Prepares a socket before it is bound. Failing linger, reuse or IPv6 options are traced and
   tolerated; only a failure to set close-on-exec gives -1, recorded in the outputs and in the
   area. */
int ipc_oqa_set_receive_socket(int fd, int options, int family, ipc_oqa_comarea* area, int* err_flag,
                               int* err_num) {
  if (options & IPC_OQA_OPT_NO_LINGER) {
    struct linger lg = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
      ED_DIAG(ED_DIAG_WARNING, M, "setsocket SO_LINGER error");
  }
  /* The option is written in both cases, so leaving out the flag turns address reuse off
     explicitly. */
  int reuse = (options & IPC_OQA_OPT_REUSEADDR) ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
    ED_DIAG(ED_DIAG_WARNING, M, "setsocket SO_REUSEADDR error: %s", strerror(errno));
  if (family == AF_INET6) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      ED_DIAG(ED_DIAG_WARNING, M,
              "set_receive_socket, error in function setsockopt IPV6_V6ONLY:%s .If the IPv6 address is ::, "
              "then it "
              "will listen also for IPv4",
              strerror(errno));
  }
  if (add_cloexec(fd) != 0) {
    int e = errno;
    if (err_flag) *err_flag = 1;
    if (err_num) *err_num = e;
    set_error(area, IPC_OQA_ERR_SOCKET, e);
    return -1;
  }
  return 0;
}

int ipc_oqa_make_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  int rc;
  do {
    rc = connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_make_connect, connect: %s", strerror(errno));
  return rc == 0 ? 0 : -1;
}

static void trace_endpoints(int fd) {
  /* Looking up both endpoints serves the trace alone, so it is skipped when that level is off.
     Failures do not matter to the connection. */
  if (!ED_DIAG_ON(ED_DIAG_TRACE1)) return;
  struct sockaddr_storage local, remote;
  socklen_t ll, rl;
  ipc_oqa_getsockname("ipc_oqa_connect, local", fd, (struct sockaddr*)&local, &ll);
  ipc_oqa_getpeername("ipc_oqa_connect, remote", fd, (struct sockaddr*)&remote, &rl);
}

/* Connects `fd` to the first address of `servers` that accepts; 0 or -1. */
static int connect_any(int fd, const ipc_oqa_addrinfo* servers, ipc_oqa_comarea* area,
                       const ipc_oqa_addrinfo** used) {
  for (const ipc_oqa_addrinfo* s = servers; s; s = s->ai_next) {
    if (ipc_oqa_make_connect(fd, s->ai_addr, s->ai_addrlen) == 0) {
      *used = s;
      return 0;
    }
    /* Saved at once, because the name lookup and tracing below may change errno before it is
       recorded. */
    int e = errno;
    char h[IPC_OQA_HOST_MAX + 1] = "", p[IPC_OQA_SERV_MAX + 1] = "";
    ipc_oqa_getnameinfo(NULL, s->ai_addr, s->ai_addrlen, h, sizeof h, p, sizeof p);
    set_error(area, IPC_OQA_ERR_CONNECT, e);
    ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_connect, connect error with: %s %s", h, p);
  }
  /* The descriptor stays open on failure; closing it is up to the caller. */
  return -1;
}

/* Works in two ways. With a source host or port, a socket is made and bound for each source
   address and then offered to the server addresses in turn; otherwise each server address gets a
   socket of its own. The first connection ends the search. */
int ipc_oqa_connect(const char* host, int port, int family, int unused, const char* source_host,
                    int source_port, int flags, ipc_oqa_comarea** areap, int* err_flag, int* err_num) {
  (void)unused;
  if (!host || !*host) {
    ED_DIAG(ED_DIAG_ERROR, M, "The empty string is not a valid hostname!");
    if (err_flag) *err_flag = 1;
    return -1;
  }
  if (!areap) return -1;
  /* An area created here stays with the caller even if the connection fails, since it carries the
     error; it still has to be freed. */
  if (!*areap) {
    ED_DIAG(ED_DIAG_TRACE1, M, "ipc_oqa_connect, architecture type:%s", ipc_oqa_get_arch());
    ipc_oqa_init_comarea(areap, err_flag, err_num);
    if (!*areap) return -1;
  }
  ipc_oqa_comarea* area = *areap;
  int fl = 0, num = 0;
  ipc_oqa_addrinfo* servers = NULL;
  if (ipc_oqa_query_getaddrinfo(host, port, family, SOCK_STREAM, flags, &servers, 0, &fl, &num) != 0) {
    set_error(area, IPC_OQA_ERR_RESOLVE, num);
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_connect, error in getaddrinfo for server %s port %d", host, port);
    report(area, err_flag, err_num);
    return -1;
  }
  int connected = -1;
  const ipc_oqa_addrinfo* used = NULL;
  /* A source port alone is enough to choose the bound path: the null host with AI_PASSIVE then
     gives wildcard source addresses. With a source host and port 0 the system picks the port. */
  if ((source_host && *source_host) || source_port != 0) {
    ipc_oqa_addrinfo* sources = NULL;
    if (ipc_oqa_query_getaddrinfo(source_host && *source_host ? source_host : NULL, source_port, family,
                                  SOCK_STREAM, AI_PASSIVE, &sources, 0, &fl, &num) != 0) {
      set_error(area, IPC_OQA_ERR_RESOLVE, num);
      ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_connect, error in getaddrinfo for out going server %s port %d",
              source_host ? source_host : "NULL", source_port);
      ipc_oqa_freeaddrinfo(servers);
      report(area, err_flag, err_num);
      return -1;
    }
    /* Two source addresses and three server addresses can mean up to six connect attempts before
       giving up. */
    for (const ipc_oqa_addrinfo* src = sources; src && connected < 0; src = src->ai_next) {
      int fd = ipc_oqa_socket(src->ai_family, src->ai_socktype, src->ai_protocol);
      if (fd < 0) {
        set_error(area, IPC_OQA_ERR_CONNECT, errno);
        ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_connect, invalid socket socket(%d,%d,%d)", src->ai_family,
                src->ai_socktype, src->ai_protocol);
        continue;
      }
      ipc_oqa_set_send_socket(fd);
      /* The bind must precede the connect, as connecting an unbound socket makes the system choose
         the source address itself. */
      if (bind(fd, src->ai_addr, src->ai_addrlen) != 0) {
        set_error(area, IPC_OQA_ERR_BIND, errno);
        ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_connect, error function bind:strerror=%s", strerror(errno));
        close(fd);
        continue;
      }
      if (connect_any(fd, servers, area, &used) == 0)
        connected = fd;
      else
        close(fd);
    }
    ipc_oqa_freeaddrinfo(sources);
  } else {
    for (const ipc_oqa_addrinfo* s = servers; s && connected < 0; s = s->ai_next) {
      int fd = ipc_oqa_socket(s->ai_family, s->ai_socktype, s->ai_protocol);
      if (fd < 0) {
        set_error(area, IPC_OQA_ERR_CONNECT, errno);
        ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_connect, invalid socket socket(%d,%d,%d)", s->ai_family,
                s->ai_socktype, s->ai_protocol);
        continue;
      }
      ipc_oqa_set_send_socket(fd);
      if (ipc_oqa_make_connect(fd, s->ai_addr, s->ai_addrlen) == 0) {
        connected = fd;
        used = s;
        break;
      }
      /* Taken before the lookup, the trace and close, which can replace errno. */
      int e = errno;
      char h[IPC_OQA_HOST_MAX + 1] = "", p[IPC_OQA_SERV_MAX + 1] = "";
      ipc_oqa_getnameinfo(NULL, s->ai_addr, s->ai_addrlen, h, sizeof h, p, sizeof p);
      set_error(area, IPC_OQA_ERR_CONNECT, e);
      ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_connect, connect error with: %s %s", h, p);
      close(fd);
    }
  }
  if (connected >= 0) {
    ED_DIAG(ED_DIAG_TRACE1, M, "ipc_oqa_connect, connect ok with %s %d", host, port);
    trace_endpoints(connected);
    /* Slot 0 is overwritten without closing what it held, so the descriptor of an earlier
       connection must be closed before the area is used again. */
    area->sockfd[0] = connected;
    area->state[0] = IPC_OQA_SLOT_CONNECTED;
    area->socktype[0] = used ? used->ai_socktype : SOCK_STREAM;
    area->family[0] = used ? used->ai_family : family;
    /* If the first address refused and the second accepted, the area still holds the refusal; this
       resets it, so success is reported with flag and number 0. */
    ipc_oqa_all_ok(area, err_flag, err_num);
    ED_DIAG(ED_DIAG_TRACE1, M, "ipc_oqa_connect, connected with %s %d", host, port);
  } else {
    area->sockfd[0] = -1;
    area->state[0] = IPC_OQA_SLOT_NONE;
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_connect, can not connect with %s %d", host, port);
    /* What the caller sees is the error of the last attempt, not of the first. */
    report(area, err_flag, err_num);
  }
  /* used points into this list, so it can be released only after the slot has been filled from it. */
  ipc_oqa_freeaddrinfo(servers);
  return connected >= 0 ? 0 : -1;
}

/* Tries the host's addresses in list order and gives each bound socket a slot. A null host is
   passed on to the resolver, which answers with wildcard addresses when flags contain AI_PASSIVE. */
int ipc_oqa_bind(const char* host, int port, int family, int socktype, int flags, int options,
                 ipc_oqa_comarea** areap, int* err_flag, int* err_num) {
  if (!areap) return -1;
  if (!*areap) {
    ipc_oqa_init_comarea(areap, err_flag, err_num);
    if (!*areap) return -1;
  }
  ipc_oqa_comarea* area = *areap;
  int fl = 0, num = 0;
  ipc_oqa_addrinfo* list = NULL;
  int sort = (options & IPC_OQA_BIND_IPV6_FIRST) ? IPC_OQA_SORT_IPV6_FIRST : 0;
  if (ipc_oqa_query_getaddrinfo(host, port, family, socktype, flags, &list, sort, &fl, &num) != 0) {
    set_error(area, IPC_OQA_ERR_RESOLVE, num);
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_bind, error getaddrinfo for host %s port %d", host ? host : "NULL",
            port);
    report(area, err_flag, err_num);
    return -1;
  }
  /* Starts behind the slots already in use, so repeated calls on one area add sockets: with slots
     0 and 1 taken, the next one goes to slot 2. */
  int slot = 0;
  while (slot < IPC_OQA_MAX_SOCKETS && area->sockfd[slot] >= 0) slot++;
  int bound = 0;
  for (const ipc_oqa_addrinfo* a = list; a && slot < IPC_OQA_MAX_SOCKETS; a = a->ai_next) {
    int fd = ipc_oqa_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      set_error(area, IPC_OQA_ERR_SOCKET, errno);
      ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_bind, error function socket :strerror=%s, errno=%d", strerror(errno),
              errno);
      continue;
    }
    /* The linger option is requested for stream sockets alone, where closing may have unsent data
       to wait for. */
    int opts = a->ai_socktype == SOCK_STREAM ? (IPC_OQA_OPT_NO_LINGER | IPC_OQA_OPT_REUSEADDR)
                                             : IPC_OQA_OPT_REUSEADDR;
    ipc_oqa_set_receive_socket(fd, opts, a->ai_family, area, NULL, NULL);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      /* Recorded before the lookup and close that follow, both of which can change errno. */
      set_error(area, IPC_OQA_ERR_BIND, errno);
      ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_bind, error function bind:strerror=%s", strerror(errno));
      ipc_oqa_getnameinfo("ipc_oqa_bind, bind error at", a->ai_addr, a->ai_addrlen, NULL, 0, NULL, 0);
      close(fd);
      continue;
    }
    char h[IPC_OQA_HOST_MAX + 1] = "", p[IPC_OQA_SERV_MAX + 1] = "";
    ipc_oqa_getnameinfo(NULL, a->ai_addr, a->ai_addrlen, h, sizeof h, p, sizeof p);
    ED_DIAG(ED_DIAG_TRACE1, M, "ipc_oqa_bind, bind at %s:%s family %s", h, p,
            ipc_oqa_get_string_family(a->ai_family));
    area->sockfd[slot] = fd;
    area->state[slot] = IPC_OQA_SLOT_BOUND;
    area->socktype[slot] = a->ai_socktype;
    area->family[slot] = a->ai_family;
    slot++;
    bound++;
    /* The sort option matters most here: with IPv6 first, the one socket kept is an IPv6 one
       whenever such an address can be bound. */
    if (options & IPC_OQA_BIND_FIRST_ONLY) break;
  }
  ipc_oqa_freeaddrinfo(list);
  /* One bound socket is enough. If one of three addresses fails, two slots are filled, the
     recorded error is cleared and the result is 0. */
  if (bound > 0) {
    ipc_oqa_all_ok(area, err_flag, err_num);
    return 0;
  }
  report(area, err_flag, err_num);
  return -1;
}

/* Starts listening on the used slots and drops the ones that fail, moving later slots down. Slot
   numbers noted after binding may therefore be out of date afterwards. It succeeds if at least one
   socket listens. */
int ipc_oqa_listen(ipc_oqa_comarea* area, int backlog) {
  if (!area) {
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_list, no comarea!");
    return -1;
  }
  int listening = 0;
  int i = 0;
  /* Each round either advances i or removes a slot, so the loop ends. The first negative
     descriptor stops it, which is why the used slots must have no gaps. */
  while (i < IPC_OQA_MAX_SOCKETS && area->sockfd[i] >= 0) {
    if (listen(area->sockfd[i], backlog) == 0) {
      listening++;
      i++;
      continue;
    }
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_open_receive, error in listen function:%s", strerror(errno));
    /* Kept here because close may change errno; the final set_error takes the number from this
       field. */
    area->sys_errno = errno;
    close(area->sockfd[i]);
    /* Closes the gap without advancing i, so the socket that moved in is tried next. With
       descriptors 5, 6, 7 and a failure on 6, the slots become 5, 7 and the loop goes on at index
       1 with 7. */
    for (int j = i; j + 1 < IPC_OQA_MAX_SOCKETS; j++) {
      area->sockfd[j] = area->sockfd[j + 1];
      area->state[j] = area->state[j + 1];
      area->socktype[j] = area->socktype[j + 1];
      area->family[j] = area->family[j + 1];
    }
    /* When all slots were used, the shift leaves the last descriptor in two places; clearing the
       last slot removes the duplicate. */
    area->sockfd[IPC_OQA_MAX_SOCKETS - 1] = -1;
    area->state[IPC_OQA_MAX_SOCKETS - 1] = -1;
    area->socktype[IPC_OQA_MAX_SOCKETS - 1] = -1;
    area->family[IPC_OQA_MAX_SOCKETS - 1] = -1;
  }
  if (listening > 0) {
    clear_error(area);
    return 0;
  }
  set_error(area, IPC_OQA_ERR_SOCKET, area->sys_errno);
  return -1;
}

/* ---- this host and the address check ---- */

int ipc_oqa_gethostname(char* buffer, size_t size, char** addresses, int max) {
  /* Sets an empty list before the first failing return, so the caller can walk and free the
     addresses whatever the result is. */
  if (addresses && max >= 0) addresses[0] = NULL;
  if (!buffer || size == 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_gethostname, hostname is NULL");
    return -1;
  }
  if (gethostname(buffer, size) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_gethostname, error in gethostname");
    return -1;
  }
  /* A name that does not fit may be left without a terminator, so one is forced. */
  buffer[size - 1] = '\0';
  ipc_oqa_addrinfo* list = NULL;
  int fl = 0, num = 0;
  /* The port has no influence on the names or addresses; asking for stream sockets keeps the
     resolver from repeating an address for each socket type. If this fails, the buffer keeps the
     plain host name although the result is -1. */
  if (ipc_oqa_query_getaddrinfo(buffer, IPC_OQA_PLACEHOLDER_PORT, AF_UNSPEC, SOCK_STREAM, AI_CANONNAME, &list,
                                0, &fl, &num) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_gethostname, error in ipc_oqa_query_getaddrinfo");
    return -1;
  }
  /* A successful resolution has at least one entry and puts the canonical name on the first.
     Without one, the name from gethostname stays and the call still succeeds. */
  if (list->ai_canonname && *list->ai_canonname)
    snprintf(buffer, size, "%s", list->ai_canonname);
  else
    ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_gethostname, can not get my canonical name");
  if (addresses) {
    int k = 0;
    /* k counts stored texts, not list entries, so an address that cannot be printed leaves no gap.
       It can reach max, which is why the closing null needs the extra slot. */
    for (const ipc_oqa_addrinfo* p = list; p && k < max; p = p->ai_next) {
      char text[INET6_ADDRSTRLEN + 1];
      if (ipc_oqa_sock_ntop_host(p->ai_addr, p->ai_addrlen, text, sizeof text) == 0)
        addresses[k++] = ed_xstrdup(text);
    }
    addresses[k] = NULL;
  }
  ipc_oqa_freeaddrinfo(list);
  return 0;
}

static int is_loopback(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET)
    return ((const struct sockaddr_in*)(const void*)addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (addr->sa_family == AF_INET6) {
    const struct in6_addr* a = &((const struct sockaddr_in6*)(const void*)addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a)) return 1;
    return IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127 && a->s6_addr[13] == 0 && a->s6_addr[14] == 0 &&
           a->s6_addr[15] == 1;
  }
  return 0;
}

static int is_address_text(const char* name) {
  /* Sized for an IPv6 address, which is also enough for the four bytes of an IPv4 one. The parsed
     value is thrown away. */
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

/* The tests run in a fixed order: resolve the name, look for a match, accept loopback, then tell
   an address text from a host name. A name that does not resolve is thus reported as unresolved
   even when the address is a loopback one. */
int oqa_ipcheck(const char* name, const struct sockaddr* addr, char* text) {
  if (text) text[0] = '\0';
  if (!name || !addr) return OQA_IPCHECK_UNRESOLVED;
  ipc_oqa_addrinfo* list = NULL;
  int fl = 0, num = 0;
  if (ipc_oqa_query_getaddrinfo(name, IPC_OQA_PLACEHOLDER_PORT, AF_UNSPEC, SOCK_STREAM, 0, &list, 0, &fl,
                                &num) != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "ipcheck, can not resolve the address %s", name);
    return OQA_IPCHECK_UNRESOLVED;
  }
  char shown[INET6_ADDRSTRLEN + 1] = "";
  ipc_oqa_sock_ntop_host(addr, sizeof(struct sockaddr_storage), shown, sizeof shown);
  for (const ipc_oqa_addrinfo* p = list; p; p = p->ai_next) {
    if (ipc_oqa_sock_cmp_ip_addr(p->ai_addr, addr) == 0) {
      ED_DIAG(ED_DIAG_TRACE2, M, "ipcheck, Valid address:%s", shown);
      ipc_oqa_freeaddrinfo(list);
      return OQA_IPCHECK_OK;
    }
  }
  if (is_loopback(addr)) {
    ipc_oqa_freeaddrinfo(list);
    return OQA_IPCHECK_OK;
  }
  /* An address text resolves to itself, so listing its addresses would tell the caller nothing;
     text stays empty. */
  if (is_address_text(name)) {
    ED_DIAG(ED_DIAG_WARNING, M, "ipcheck,node name %s not match, invalid address cpu definition", name);
    ipc_oqa_freeaddrinfo(list);
    return OQA_IPCHECK_ADDRESS_MISMATCH;
  }
  /* Ten IPv6 texts of up to 45 characters, nine commas, the three dots and the terminator need 463
     bytes at most. */
  char all[IPC_OQA_IPCHECK_TEXT_SIZE];
  size_t used = 0;
  int listed = 0;
  all[0] = '\0';
  for (const ipc_oqa_addrinfo* p = list; p; p = p->ai_next) {
    /* Tested before an entry is added, so the dots appear only if another entry follows the tenth;
       a name with exactly ten addresses gets none. */
    if (listed == IPC_OQA_IPCHECK_LIST_MAX) {
      snprintf(all + used, sizeof all - used, "%s", IPCHECK_MORE);
      break;
    }
    char one[INET6_ADDRSTRLEN + 1];
    if (ipc_oqa_sock_ntop_host(p->ai_addr, p->ai_addrlen, one, sizeof one) != 0) continue;
    int w = snprintf(all + used, sizeof all - used, "%s%s", listed ? "," : "", one);
    /* Stopping on a cut text keeps used below the buffer size; otherwise the unsigned subtraction
       for the remaining room would wrap around. */
    if (w < 0 || (size_t)w >= sizeof all - used) break;
    used += (size_t)w;
    listed++;
  }
  if (text) snprintf(text, IPC_OQA_IPCHECK_TEXT_SIZE, "%s", all);
  ED_DIAG(ED_DIAG_WARNING, M, "ipcheck, node name %s address not match, all ip adresses are: %s", name, all);
  ipc_oqa_freeaddrinfo(list);
  return OQA_IPCHECK_NO_MATCH;
}

/* These four fail without making a system call, so errno says nothing about the reason. */
int ipc_oqa_recv_datagram(void) { return -1; }
int ipc_oqa_recv_sock_datagram(void) { return -1; }
int ipc_oqa_send_datagram(void) { return -1; }
int ipc_oqa_send_sock_datagram(void) { return -1; }
