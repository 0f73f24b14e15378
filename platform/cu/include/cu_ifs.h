/* The node's interface addresses, on getifaddrs.
 *
 * A list holds one entry per address: every IPv4 address (base and alias
 * addresses alike; an alias entry carries its label, "eth0:2") and every
 * IPv6 address of every interface. Lists are owned by the caller and
 * released with cu_ifs_free_2; they are plain data, safe to read from any
 * thread.
 */
#ifndef QN_CU_IFS_H
#define QN_CU_IFS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "cu_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address of either family, 28 bytes: the family first (AF_INET
 * 2, AF_INET6 10, 0 unset), an IPv4 address in bytes 4-7, an IPv6 address in
 * bytes 8-23, both in network byte order. */
typedef union ifs_sa_4or6 {
  sa_family_t ifs_family;
  struct sockaddr ifs_sa;
  struct sockaddr_in ifs_sin;
  struct sockaddr_in6 ifs_sin6;
} ifs_sa_4or6;

#if defined(__cplusplus)
static_assert(sizeof(ifs_sa_4or6) == 28, "ifs_sa_4or6 is 28 bytes");
static_assert(offsetof(struct sockaddr_in, sin_addr) == 4, "IPv4 address in bytes 4-7");
static_assert(offsetof(struct sockaddr_in6, sin6_addr) == 8, "IPv6 address in bytes 8-23");
#else
_Static_assert(sizeof(ifs_sa_4or6) == 28, "ifs_sa_4or6 is 28 bytes");
_Static_assert(offsetof(struct sockaddr_in, sin_addr) == 4, "IPv4 address in bytes 4-7");
_Static_assert(offsetof(struct sockaddr_in6, sin6_addr) == 8, "IPv6 address in bytes 8-23");
#endif

/* Longest interface or alias name kept (longer ones are left out). */
#define CU_IFS_NAME_MAX 16

typedef struct ifs_info {
  char ifs_name[CU_IFS_NAME_MAX + 1]; /* "eth0", or the alias label "eth0:2" */
  uint32_t ifs_flags;                 /* the interface's IFF_* flags; 0x1 (IFF_UP) when up */
  ifs_sa_4or6 ifs_addr;
  ifs_sa_4or6 ifs_netmask;       /* all zero unless CU_IFS_NETMASK was asked */
  unsigned int ifs_is_alias : 1; /* the entry is an alias address ("eth0:2") */
} ifs_info;

typedef struct ifs_info_array {
  uint32_t ifs_count;
  ifs_info ifs_entries[]; /* ifs_count entries */
} ifs_info_array;

/* Options of cu_ifs_getaddrs_2 (0x6B: IPv4 and IPv6, loopback, aliases,
 * netmasks, sorted). */
#define CU_IFS_IPV4 0x01     /* IPv4 addresses */
#define CU_IFS_IPV6 0x02     /* IPv6 addresses */
#define CU_IFS_UP_ONLY 0x04  /* leave out interfaces that are down */
#define CU_IFS_LOOPBACK 0x08 /* keep loopback interfaces */
#define CU_IFS_NO_ALIAS 0x10 /* leave out alias addresses */
#define CU_IFS_NETMASK 0x20  /* fill ifs_netmask */
#define CU_IFS_SORTED 0x40   /* entries by name, family, address */
#define CU_IFS_ALL_OPTIONS 0x7F

/* Reads the node's interface addresses. Returns CU_OK with `*list` set (an
 * empty list when there are none), or CU_EINVAL (NULL `list`, unknown option
 * bits, neither family asked), CU_ENOMEM or CU_ERESOURCE (getifaddrs failed)
 * with `*list` NULL. */
int cu_ifs_getaddrs_2(ifs_info_array** list, int options);

/* Non-zero when the lists differ: another number of entries, or an entry of
 * one without an equal entry (name, flags, alias bit, family and address
 * bytes, netmask bytes) in the other, whatever their order. Two NULL lists
 * are equal; a NULL and a non-NULL list differ. `options` is reserved: 0. */
int cu_ifs_compare_2(const ifs_info_array* a, const ifs_info_array* b, int options);

/* Releases a list; NULL is ignored. */
void cu_ifs_free_2(ifs_info_array* list);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_IFS_H */
