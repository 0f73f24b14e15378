/* Address lists, socket addresses and their texts. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ipc_oqa.h"

/* Turns the C library's resolver results into address lists the caller owns, and reads, compares,
   edits and prints the socket addresses in them. A resolution counts the IPv4 and IPv6 results,
   copies them into one block of entries, sorts the block if asked and links it last. A clone is
   built the same way without the sort. The address functions choose the IPv4 or IPv6 layout from
   sa_family, so that field has to be right before an address, a port or a text is asked for. No
   state is kept between calls. */
#define M IPC_OQA_MODULE

static int is_ip_family(int family) { return family == AF_INET || family == AF_INET6; }

/* The least length the setters below accept for a family, 16 bytes for IPv4 and 28 for IPv6 on
   Linux. Other families give 0, so callers test sa_family before comparing lengths. */
static socklen_t family_len(int family) {
  return family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in)
                           : (family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6) : 0);
}

/* Fills one entry with own copies of what `src` holds. */
static void copy_entry(ipc_oqa_addrinfo* dst, int flags, int family, int socktype, int protocol,
                       const struct sockaddr* addr, socklen_t addrlen, const char* canon) {
  dst->ai_flags = flags;
  dst->ai_family = family;
  dst->ai_socktype = socktype;
  dst->ai_protocol = protocol;
  dst->ai_addrlen = addrlen;
  /* The storage has the size of sockaddr_storage whatever addrlen says, so either family's
     structure can be read from it in full, and bytes past the copied part are zero. */
  dst->ai_addr = ed_xcalloc(1, sizeof(struct sockaddr_storage));
  if (addr && addrlen > 0)
    memcpy(dst->ai_addr, addr,
           addrlen <= sizeof(struct sockaddr_storage) ? addrlen : sizeof(struct sockaddr_storage));
  dst->ai_canonname = canon ? ed_xstrdup(canon) : NULL;
  dst->ai_next = NULL;
}

/* Entries are neighbours in one array, so the links just follow the index: with n = 3 they are 0
   to 1, 1 to 2, and 2 to null. This has to run after any sorting, because sorting moves whole
   entries and would carry stale links along. */
static void link_block(ipc_oqa_addrinfo* block, int n) {
  for (int i = 0; i < n; i++) block[i].ai_next = i + 1 < n ? &block[i + 1] : NULL;
}

/* IPv6 entries first, the order within each family kept. */
static void sort_ipv6_first(ipc_oqa_addrinfo* block, int n) {
  ipc_oqa_addrinfo* tmp = ed_xcalloc((size_t)n, sizeof *tmp);
  int k = 0;
  /* Pass 0 collects the IPv6 entries and pass 1 the rest, matching the values of
     ipc_oqa_cmp_family. For example, v4 A, v6 B, v4 C becomes B, A, C. */
  for (int pass = 0; pass < 2; pass++)
    for (int i = 0; i < n; i++)
      if (ipc_oqa_cmp_family(&block[i]) == pass) tmp[k++] = block[i];
  /* The canonical name stays with the first entry. */
  char* canon = NULL;
  /* Entries past the first must end up without a name, so the name is taken off whichever entry
     carried it and given to the new head. In the order B, A, C above it moves from A to B. */
  for (int i = 0; i < n; i++) {
    if (tmp[i].ai_canonname) {
      canon = tmp[i].ai_canonname;
      tmp[i].ai_canonname = NULL;
    }
  }
  /* The copies are shallow: the address pointers move back into the block with their entries, so
     freeing tmp releases just the array and not what the entries own. */
  memcpy(block, tmp, (size_t)n * sizeof *tmp);
  block[0].ai_canonname = canon;
  free(tmp);
}

/* Resolves through getaddrinfo and rebuilds the result as an own list. The list reference is
   nulled first, so each failing return leaves it null; err_flag and err_num are written on failure
   and left alone on success, so a caller should initialise them. */
int ipc_oqa_query_getaddrinfo(const char* host, int port, int family, int socktype, int flags,
                              ipc_oqa_addrinfo** list, int sort, int* err_flag, int* err_num) {
  if (list) *list = NULL;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  ED_DIAG(ED_DIAG_TRACE2, M, "ipc_oqa_query_getaddrinfo, getaddrinfo for %s:%d", host ? host : "NULL", port);
  ED_DIAG(ED_DIAG_TRACE2, M, "ipc_oqa_query_getaddrinfo, looking for family %s",
          ipc_oqa_get_string_family(family));
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  struct addrinfo* res = NULL;
  int rc;
  /* errno has a meaning here only together with EAI_SYSTEM, so a lookup is repeated just when that
     code comes with an interrupted call. */
  do {
    rc = getaddrinfo(host, service, &hints, &res);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) {
    if (err_flag) *err_flag = IPC_OQA_RESOLVE_ERROR_FLAG;
    if (err_num) *err_num = rc;
    ED_DIAG(ED_DIAG_ERROR, M, "getaddrinfo: gai_strerror=%s, errno=%d", gai_strerror(rc), errno);
    return rc;
  }
  /* Counting comes first because the entries must fit one allocation. A resolver success that
     holds neither IPv4 nor IPv6 is turned into EAI_FAMILY, so a result of 0 always means at least
     one entry. */
  int n = 0;
  for (struct addrinfo* p = res; p; p = p->ai_next)
    if (is_ip_family(p->ai_family)) n++;
  if (n == 0) {
    freeaddrinfo(res);
    if (err_flag) *err_flag = IPC_OQA_RESOLVE_ERROR_FLAG;
    if (err_num) *err_num = EAI_FAMILY;
    ED_DIAG(ED_DIAG_ERROR, M, "getaddrinfo: gai_strerror=%s, errno=%d", gai_strerror(EAI_FAMILY), 0);
    return EAI_FAMILY;
  }
  ipc_oqa_addrinfo* block = ed_xcalloc((size_t)n, sizeof *block);
  int k = 0;
  for (struct addrinfo* p = res; p; p = p->ai_next) {
    if (!is_ip_family(p->ai_family)) continue;
    /* The name is read from res, the resolver's head, and not from p. It therefore reaches the
       first kept entry even if the resolver's own first entry was skipped for its family. */
    copy_entry(&block[k], p->ai_flags, p->ai_family, p->ai_socktype, p->ai_protocol, p->ai_addr,
               p->ai_addrlen, k == 0 ? res->ai_canonname : NULL);
    k++;
  }
  freeaddrinfo(res);
  if (sort & IPC_OQA_SORT_IPV6_FIRST) sort_ipv6_first(block, n);
  link_block(block, n);
  /* A caller without a list reference learns only whether the name resolves; the block is released
     here since nobody else could free it. */
  if (list)
    *list = block;
  else
    ipc_oqa_freeaddrinfo(block);
  return 0;
}

/* Releases what each entry owns and then the single block. The argument must be the head as it was
   handed out: a later entry points into the middle of the allocation and cannot be freed. */
void ipc_oqa_freeaddrinfo(ipc_oqa_addrinfo* list) {
  if (!list) return;
  for (ipc_oqa_addrinfo* p = list; p; p = p->ai_next) {
    free(p->ai_canonname);
    free(p->ai_addr);
  }
  free(list);
}

/* Follows ai_next in the source, so the input need not be one block, but the copy is one and goes
   to ipc_oqa_freeaddrinfo. An empty list, or one without IPv4 and IPv6 entries, gives null. */
ipc_oqa_addrinfo* ipc_oqa_clone_addrinfo(const ipc_oqa_addrinfo* list) {
  int n = 0;
  for (const ipc_oqa_addrinfo* p = list; p; p = p->ai_next)
    if (is_ip_family(p->ai_family)) n++;
  if (n == 0) return NULL;
  ipc_oqa_addrinfo* block = ed_xcalloc((size_t)n, sizeof *block);
  int k = 0;
  for (const ipc_oqa_addrinfo* p = list; p; p = p->ai_next) {
    if (!is_ip_family(p->ai_family)) continue;
    copy_entry(&block[k], p->ai_flags, p->ai_family, p->ai_socktype, p->ai_protocol, p->ai_addr,
               p->ai_addrlen, p->ai_canonname);
    k++;
  }
  link_block(block, n);
  return block;
}

int ipc_oqa_number_of_protocol(const ipc_oqa_addrinfo* list, int mode) {
  int all = 0, v4 = 0, v6 = 0;
  for (const ipc_oqa_addrinfo* p = list; p; p = p->ai_next) {
    all++;
    if (p->ai_family == AF_INET) v4++;
    if (p->ai_family == AF_INET6) v6++;
    if ((mode & IPC_OQA_COUNT_TRACE) && ED_DIAG_ON(ED_DIAG_TRACE2)) {
      char text[INET6_ADDRSTRLEN + 1] = "";
      ipc_oqa_sock_ntop_host(p->ai_addr, p->ai_addrlen, text, sizeof text);
      ED_DIAG(ED_DIAG_TRACE2, M, "ipc_oqa_number_of_protocol, ip addres = %s", text);
    }
  }
  /* For a list of two IPv4 entries and one IPv6 entry the modes give: entries 3, families 2, IP 3,
     IPv4 2, IPv6 1. The families result is therefore 0, 1 or 2, not a count of addresses. */
  switch (mode) {
    case IPC_OQA_COUNT_ENTRIES:
      return all;
    case IPC_OQA_COUNT_FAMILIES:
      return (v4 > 0) + (v6 > 0);
    case IPC_OQA_COUNT_IP:
      return v4 + v6;
    case IPC_OQA_COUNT_IPV4:
      return v4;
    case IPC_OQA_COUNT_IPV6:
      return v6;
    default:
      return 0;
  }
}

ipc_oqa_addrinfo* ipc_oqa_get_server_addr_any(int port, int family, int* err) {
  ipc_oqa_addrinfo* list = NULL;
  int flag = 0, num = 0;
  /* A null host together with AI_PASSIVE makes the resolver answer with the wildcard addresses. No
     sort is asked for, so the resolver's order stays. */
  int rc = ipc_oqa_query_getaddrinfo(NULL, port, family, SOCK_STREAM, AI_PASSIVE, &list, 0, &flag, &num);
  if (err) *err = rc;
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, M, "getaddrinfo failed with error %d: %s", rc, gai_strerror(rc));
    return NULL;
  }
  return list;
}

/* ---- socket addresses ---- */

int ipc_oqa_sock_ntop_host(const struct sockaddr* addr, socklen_t len, char* buffer, size_t size) {
  (void)len;
  /* The length is not consulted, so the caller must pass storage as large as the structure that
     sa_family names. A buffer too small for the text makes inet_ntop fail and gives -1;
     INET6_ADDRSTRLEN bytes hold either family. */
  if (!addr || !buffer || size == 0) return -1;
  const void* raw;
  switch (addr->sa_family) {
    case AF_INET:
      raw = &((const struct sockaddr_in*)(const void*)addr)->sin_addr;
      break;
    case AF_INET6:
      raw = &((const struct sockaddr_in6*)(const void*)addr)->sin6_addr;
      break;
    default:
      ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_sock_ntop_host, unknown family");
      return -1;
  }
  if (!inet_ntop(addr->sa_family, raw, buffer, (socklen_t)size)) return -1;
  return 0;
}

static const uint8_t* v4_bytes(const struct sockaddr* a) {
  return (const uint8_t*)&((const struct sockaddr_in*)(const void*)a)->sin_addr;
}
static const uint8_t* v6_bytes(const struct sockaddr* a) {
  return ((const struct sockaddr_in6*)(const void*)a)->sin6_addr.s6_addr;
}

/* memcmp promises only the sign of its result; this reduces it to -1, 0 or 1. */
static int cmp_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  int rc = memcmp(a, b, n);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

/* The IPv4 part of an IPv6 address of the form ::FFFF:a.b.c.d, or null. */
static const uint8_t* mapped_v4(const struct sockaddr* v6) {
  const struct in6_addr* a6 = &((const struct sockaddr_in6*)(const void*)v6)->sin6_addr;
  /* The mapped form has ten zero bytes, two FF bytes and then the IPv4 address, which therefore
     starts at byte 12. */
  return IN6_IS_ADDR_V4MAPPED(a6) ? a6->s6_addr + 12 : NULL;
}

/* Compares the address bytes alone; port and IPv6 scope play no part. Result 0 means equal, 1
   means a is greater, and -1 means either smaller or not comparable, so callers that look for a
   match should test for 0 only. */
int ipc_oqa_sock_cmp_ip_addr(const struct sockaddr* a, const struct sockaddr* b) {
  if (!a || !b || !is_ip_family(a->sa_family) || !is_ip_family(b->sa_family)) {
    ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_sock_cmp_ip_addr, unknown family");
    return -1;
  }
  if (a->sa_family == b->sa_family)
    return a->sa_family == AF_INET ? cmp_bytes(v4_bytes(a), v4_bytes(b), 4)
                                   : cmp_bytes(v6_bytes(a), v6_bytes(b), 16);
  const uint8_t* pa = a->sa_family == AF_INET ? v4_bytes(a) : mapped_v4(a);
  const uint8_t* pb = b->sa_family == AF_INET ? v4_bytes(b) : mapped_v4(b);
  if (!pa || !pb) {
    ED_DIAG(ED_DIAG_TRACE2, M, "ipc_oqa_sock_cmp_ip_addr, family mismatch");
    return -1;
  }
  return cmp_bytes(pa, pb, 4);
}

/* Here 1 means equal and 0 different, the opposite sense of ipc_oqa_sock_cmp_ip_addr. Families
   must be identical, so a mapped IPv6 address is not compared with an IPv4 one. */
int ipc_oqa_sock_cmp_port(const struct sockaddr* a, const struct sockaddr* b) {
  if (!a || !b || a->sa_family != b->sa_family || !is_ip_family(a->sa_family)) return -1;
  return ipc_oqa_sock_get_port(a) == ipc_oqa_sock_get_port(b) ? 1 : 0;
}

int ipc_oqa_match_address(int mode, const ipc_oqa_addrinfo* a, const ipc_oqa_addrinfo* b,
                          struct sockaddr* match, socklen_t* match_len) {
  int any = 0, all = 1, copied = 0;
  /* Both lists advance together, so an address that is in both lists but at different positions is
     not found. */
  for (; a && b; a = a->ai_next, b = b->ai_next) {
    if (ipc_oqa_sock_cmp_ip_addr(a->ai_addr, b->ai_addr) == 0) {
      any = 1;
      if (!copied) {
        copied = 1;
        if (match)
          memcpy(match, a->ai_addr,
                 a->ai_addrlen <= IPC_OQA_SOCKADDR_MAX ? a->ai_addrlen : IPC_OQA_SOCKADDR_MAX);
        if (match_len) *match_len = a->ai_addrlen;
      }
    } else {
      all = 0;
    }
  }
  if (mode == IPC_OQA_MATCH_ANY) return any;
  if (mode == IPC_OQA_MATCH_ALL) return all;
  return 0;
}

int ipc_oqa_sock_get_family(const struct sockaddr* addr) { return addr ? addr->sa_family : -1; }

/* Has to come before the port, address and wildcard setters on a fresh structure, since these look
   at sa_family to choose the field they write. */
int ipc_oqa_sock_set_family(struct sockaddr* addr, socklen_t len, int family) {
  if (!addr || len < (socklen_t)sizeof(sa_family_t)) return -1;
  addr->sa_family = (sa_family_t)family;
  return 0;
}

/* The value is not converted: port 80 reads as 20480 on a little-endian machine, so use ntohs
   before printing it. Real ports lie in 0 to 65535 and cannot be mistaken for -1. */
int ipc_oqa_sock_get_port(const struct sockaddr* addr) {
  if (!addr) return -1;
  switch (addr->sa_family) {
    case AF_INET:
      return ((const struct sockaddr_in*)(const void*)addr)->sin_port;
    case AF_INET6:
      return ((const struct sockaddr_in6*)(const void*)addr)->sin6_port;
    default:
      return -1;
  }
}

int ipc_oqa_sock_set_port(struct sockaddr* addr, socklen_t len, uint16_t port) {
  if (addr && addr->sa_family == AF_INET && len >= family_len(AF_INET)) {
    ((struct sockaddr_in*)(void*)addr)->sin_port = port;
    return 0;
  }
  if (addr && addr->sa_family == AF_INET6 && len >= family_len(AF_INET6)) {
    ((struct sockaddr_in6*)(void*)addr)->sin6_port = port;
    return 0;
  }
  ED_DIAG(ED_DIAG_ERROR, M, "ipc_oqa_sock_set_addr, unknown family protocol");
  return -1;
}

/* Takes 4 raw bytes for IPv4 or 16 for IPv6, in network order, and leaves the port alone. memcpy
   is used, so raw needs no special alignment. */
int ipc_oqa_sock_set_addr(struct sockaddr* addr, socklen_t len, const void* raw) {
  if (!addr || !raw) return -1;
  if (addr->sa_family == AF_INET && len >= family_len(AF_INET)) {
    memcpy(&((struct sockaddr_in*)(void*)addr)->sin_addr, raw, 4);
    return 0;
  }
  if (addr->sa_family == AF_INET6 && len >= family_len(AF_INET6)) {
    memcpy(&((struct sockaddr_in6*)(void*)addr)->sin6_addr, raw, 16);
    return 0;
  }
  return -1;
}

int ipc_oqa_sock_set_wild(struct sockaddr* addr, socklen_t len) {
  if (!addr) return -1;
  if (addr->sa_family == AF_INET && len >= family_len(AF_INET)) {
    ((struct sockaddr_in*)(void*)addr)->sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  if (addr->sa_family == AF_INET6 && len >= family_len(AF_INET6)) {
    ((struct sockaddr_in6*)(void*)addr)->sin6_addr = in6addr_any;
    return 0;
  }
  return -1;
}

int ipc_oqa_getnameinfo(const char* prefix, const struct sockaddr* addr, socklen_t len, char* host,
                        size_t host_size, char* service, size_t service_size) {
  if (!addr) return -1;
  /* Local buffers take the texts first because the trace needs them even when the caller passes no
     buffers of its own. */
  char h[IPC_OQA_HOST_MAX + 1], s[IPC_OQA_SERV_MAX + 1];
  /* The numeric flags keep this from asking a name server, so it can be used in tracing and error
     paths without waiting for a lookup. */
  int rc = getnameinfo(addr, len, h, sizeof h, s, sizeof s, NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "ipc_oqa_getnameinfo, %s:error in function getnameinfo:%s",
            prefix ? prefix : "ipc_oqa_getnameinfo, ", gai_strerror(rc));
    return -1;
  }
  ED_DIAG(is_ip_family(addr->sa_family) ? ED_DIAG_TRACE1 : ED_DIAG_ERROR, M, "%s %s port %s, family %s",
          prefix ? prefix : "", h, s, ipc_oqa_get_sock_string_family(addr));
  /* A caller's buffer that is too small gets a shortened, terminated text, and the result is still
     0. */
  if (host && host_size > 0) snprintf(host, host_size, "%s", h);
  if (service && service_size > 0) snprintf(service, service_size, "%s", s);
  return 0;
}

int ipc_oqa_getpeername(const char* prefix, int fd, struct sockaddr* addr, socklen_t* len) {
  if (!addr || !len) return -1;
  *len = IPC_OQA_SOCKADDR_MAX;
  /* The length goes in as the room available and comes back as the size of the address. The lookup
     for the trace that follows does not affect the result. */
  if (getpeername(fd, addr, len) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "%s:error in function getpeername:%s", prefix ? prefix : "", strerror(errno));
    return -1;
  }
  ipc_oqa_getnameinfo(prefix, addr, *len, NULL, 0, NULL, 0);
  return 0;
}

int ipc_oqa_getsockname(const char* prefix, int fd, struct sockaddr* addr, socklen_t* len) {
  if (!addr || !len) return -1;
  *len = IPC_OQA_SOCKADDR_MAX;
  if (getsockname(fd, addr, len) != 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "error in function getsockname %s", strerror(errno));
    return -1;
  }
  ipc_oqa_getnameinfo(prefix, addr, *len, NULL, 0, NULL, 0);
  return 0;
}

/* ---- texts ---- */

const char* ipc_oqa_get_arch(void) { return IPC_OQA_ARCH_TEXT; }

const char* ipc_oqa_get_string_family(int family) {
  switch (family) {
    case AF_INET:
      return IPC_OQA_FAMILY_IPV4;
    case AF_INET6:
      return IPC_OQA_FAMILY_IPV6;
    case AF_UNSPEC:
      return IPC_OQA_FAMILY_UNSPEC;
    default:
      return IPC_OQA_FAMILY_UNKNOWN;
  }
}

/* A null address becomes family -1, which selects the text for unknown families, so trace calls
   need no check of their own. The texts are constants and must not be freed. */
const char* ipc_oqa_get_sock_string_family(const struct sockaddr* addr) {
  return ipc_oqa_get_string_family(addr ? addr->sa_family : -1);
}

const char* ipc_oqa_get_string_socktype(int type) {
  switch (type) {
    case SOCK_STREAM:
      return IPC_OQA_TYPE_TCP;
    case SOCK_DGRAM:
      return IPC_OQA_TYPE_UDP;
    default:
      return IPC_OQA_TYPE_UNKNOWN;
  }
}

/* The result doubles as the pass number in sort_ipv6_first, so the values 0 and 1 must not change
   without changing that loop. */
int ipc_oqa_cmp_family(const ipc_oqa_addrinfo* entry) {
  return entry && entry->ai_family == AF_INET6 ? 0 : 1;
}
