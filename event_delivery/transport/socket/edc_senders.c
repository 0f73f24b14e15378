/* The list of senders a receiver accepts. */
#include "edc_senders.h"

#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"

/* Turns a comma-separated text of hosts into a flat array of socket addresses and checks peers
   against it. Names are resolved only while the list is built, so a later check is a linear search
   without lookups. Both sides of a comparison are first brought to the 16-byte IPv6 form. */
#define M "ed_c_ipc"

/* Grows the array by one; on failure the entries already held stay intact. */
static int add(edc_sender_list* l, const struct sockaddr* a, socklen_t len) {
  struct sockaddr_storage* bigger = realloc(l->addresses, (size_t)(l->count + 1) * sizeof *bigger);
  if (!bigger) return -1;
  l->addresses = bigger;
  memset(&l->addresses[l->count], 0, sizeof *bigger);
  /* The copy is bounded by the slot, whatever length is passed. */
  memcpy(&l->addresses[l->count], a, len < sizeof *bigger ? len : sizeof *bigger);
  l->count++;
  return 0;
}

edc_sender_list* edc_sender_list_new(const char* names) {
  edc_sender_list* l = calloc(1, sizeof *l);
  if (!l || !names) return l;
  const char* p = names;
  while (*p) {
    while (*p == ',' || isspace((unsigned char)*p)) p++;
    const char* start = p;
    while (*p && *p != ',') p++;
    const char* end = p;
    while (end > start && isspace((unsigned char)end[-1])) end--;
    /* Commas and blanks were skipped above, so an empty name occurs only at the end of the text,
       as after "a, ". */
    if (end == start) continue;
    char name[256];
    size_t n = (size_t)(end - start) < sizeof name - 1 ? (size_t)(end - start) : sizeof name - 1;
    memcpy(name, start, n);
    name[n] = '\0';
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    /* Naming one socket type keeps getaddrinfo from listing each address once per type. */
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, NULL, &hints, &res) != 0 || !res) {
      ED_DIAG(ED_DIAG_ERROR, M, "sender [%s] cannot be resolved: no connection from it is accepted", name);
      l->unresolved++;
      continue;
    }
    /* A host may have several addresses, and each becomes an entry. */
    for (struct addrinfo* a = res; a; a = a->ai_next)
      if (add(l, a->ai_addr, a->ai_addrlen) != 0) break;
    freeaddrinfo(res);
  }
  return l;
}

void edc_sender_list_free(edc_sender_list* l) {
  if (!l) return;
  free(l->addresses);
  free(l);
}

/* The address as 16 bytes of IPv6 (IPv4 mapped), or 0 for other families. */
static int as_v6(const struct sockaddr* a, socklen_t len, struct in6_addr* out) {
  if (a->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
    *out = ((const struct sockaddr_in6*)a)->sin6_addr;
    return 1;
  }
  if (a->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    /* IPv4 bytes 1 2 3 4 become ten zero bytes, two of 0xff, then 1 2 3 4. */
    memset(out, 0, sizeof *out);
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    memcpy(&out->s6_addr[12], &((const struct sockaddr_in*)a)->sin_addr, 4);
    return 1;
  }
  return 0;
}

/* Only addresses are compared, so the peer's port plays no part. An empty list allows nobody. */
int edc_sender_allowed(const edc_sender_list* l, const struct sockaddr* peer, socklen_t length) {
  struct in6_addr want;
  if (!l || !peer || !as_v6(peer, length, &want)) return 0;
  for (int i = 0; i < l->count; i++) {
    struct in6_addr have;
    if (as_v6((const struct sockaddr*)&l->addresses[i], sizeof l->addresses[i], &have) &&
        memcmp(&have, &want, sizeof have) == 0)
      return 1;
  }
  return 0;
}
