/* Portmapper lookups of target ports (ONC RPC, RFC 1833 PMAPPROC_GETPORT
 * through libtirpc's pmap_getport). The RPC library takes an IPv4 address:
 * a target is asked at its first IPv4 address (an IPv4-mapped IPv6 address
 * counts as its IPv4 form, ::1 as 127.0.0.1). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <string.h>

#include "ed_diag.h"
#include "vek_socket_target.h"

/* Finds the TCP port of a remote program by asking the portmapper on the program's machine. The
   program number comes from the RPC database first, then from the target's own settings or a
   built-in number; the address is reduced to IPv4 and the two go to pmap_getport. The port lookups
   answer in network byte order, with 0 for any failure, while the two registration functions take
   the port in host byte order and return 0 or -1. */
#define M TARGET_MODULE
#define RPCENT_BUFFER 1024

/* Program number of `name` in the RPC database, or 0. */
static long rpc_number_of(const char* name) {
  if (!name) return 0;
  struct rpcent entry, *found = NULL;
  char buffer[RPCENT_BUFFER];
  int rc;
  /* Only an interrupted lookup is repeated. An entry too large for the buffer leaves found null,
     so it counts as unknown, just like a missing name. */
  do {
    found = NULL;
    rc = getrpcbyname_r(name, &entry, buffer, sizeof buffer, &found);
  } while (rc == EINTR);
  return found ? found->r_number : 0;
}

/* The IPv4 form of `address`; 0 when it has none. */
static int ipv4_of(const struct sockaddr* address, struct sockaddr_in* out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  if (!address) return 0;
  if (address->sa_family == AF_INET) {
    out->sin_addr = ((const struct sockaddr_in*)(const void*)address)->sin_addr;
    return 1;
  }
  if (address->sa_family == AF_INET6) {
    const struct in6_addr* a6 = &((const struct sockaddr_in6*)(const void*)address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      memcpy(&out->sin_addr, a6->s6_addr + 12, 4);
      return 1;
    }
    if (IN6_IS_ADDR_LOOPBACK(a6)) {
      out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return 1;
    }
  }
  return 0;
}

static uint16_t ask_portmapper(struct sockaddr_in* address, long program, long version) {
  ED_DIAG(ED_DIAG_TRACE2, M, "pmap_getport [%ld]v%ld", program, version);
  ED_DIAG(ED_DIAG_TRACE2, M, "calling pmap_getport");
  u_short port;
  do {
    /* Cleared first, so that an old EINTR cannot turn a plain "not registered" answer of 0 into an
       endless loop. */
    errno = 0;
    /* pmap_getport writes to the port member of the address it gets, so each try works on a fresh
       copy. */
    struct sockaddr_in copy = *address;
    port = pmap_getport(&copy, (u_long)program, (u_long)version, IPPROTO_TCP);
  } while (port == 0 && errno == EINTR);
  ED_DIAG(ED_DIAG_TRACE2, M, "PortMapper [%d]", (int)port);
  return htons(port);
}

uint16_t vek_get_port_for_target(Target_t* t) {
  if (!t) return 0;
  const char* name = t->rpc_name ? t->rpc_name : (t->cts ? VEK_RPC_SERVER_CTS_NAME : VEK_RPC_SERVER_NAME);
  ED_DIAG(ED_DIAG_TRACE1, M, "getrpcbyname [%s]", name);
  long program = rpc_number_of(name);
  long version = VEK_RPC_DEFAULT_VERSION;
  /* The target's number and version count only when the database does not know the name. An
     unknown name with rpc_number 200100 and rpc_version 2 asks for 200100 version 2; a known name
     is asked for at the default version, whatever rpc_version says. */
  if (program == 0) {
    program = t->rpc_number;
    if (program != 0 && t->rpc_version != 0) version = t->rpc_version;
    if (program == 0) program = t->cts ? VEK_RPC_CTS_PROGRAM : VEK_RPC_SERVER_PROGRAM;
  }
  struct sockaddr_in address;
  int found = 0;
  for (const ipc_oqa_addrinfo* a = t->addrs; a && !found; a = a->ai_next)
    found = ipv4_of(a->ai_addr, &address);
  if (!found) {
    ED_DIAG(ED_DIAG_WARNING, M, "no IPv4 address of %s to ask the portmapper at", t->host ? t->host : "NULL");
    return 0;
  }
  return ask_portmapper(&address, program, version);
}

static uint16_t stand_alone(const struct sockaddr* address, const char* name, long fallback) {
  ED_DIAG(ED_DIAG_TRACE2, M, "vek_get_port()");
  long program = rpc_number_of(name);
  if (program == 0) program = fallback;
  struct sockaddr_in in;
  if (!ipv4_of(address, &in)) return 0;
  return ask_portmapper(&in, program, VEK_RPC_DEFAULT_VERSION);
}

uint16_t vek_get_port(const struct sockaddr* address) {
  return stand_alone(address, VEK_RPC_SERVER_NAME, VEK_RPC_SERVER_PROGRAM);
}

uint16_t vek_get_cts_port(const struct sockaddr* address) {
  return stand_alone(address, VEK_RPC_CTS_SERVER_NAME, VEK_RPC_CTS_PROGRAM);
}

/* ---- registration of receivers ---- */

long vek_rpc_number_by_name(const char* name) { return rpc_number_of(name); }

int vek_pmap_register(long program, long version, int port) {
  /* Port 0 is refused too, so the caller must pass the port the server really listens on. */
  if (program <= 0 || port <= 0 || port > 65535) return -1;
  return pmap_set((rpcprog_t)program, (rpcvers_t)version, IPPROTO_TCP, (unsigned short)port) ? 0 : -1;
}

int vek_pmap_unregister(long program, long version) {
  if (program <= 0) return -1;
  return pmap_unset((rpcprog_t)program, (rpcvers_t)version) ? 0 : -1;
}
