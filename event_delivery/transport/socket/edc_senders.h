/* The senders a receiving transport accepts: host names or addresses,
 * resolved once into the list of their addresses. A peer is allowed when
 * its address equals one of them (an IPv4 peer seen on an IPv6 socket as
 * ::ffff:a.b.c.d counts as a.b.c.d).
 *
 * Ownership: the list is the caller's (edc_sender_list_free).
 * Thread safety: read-only after it is made.
 */
#ifndef EDC_SENDERS_H
#define EDC_SENDERS_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct edc_sender_list {
  int count;
  struct sockaddr_storage* addresses;
  int unresolved; /* names that gave no address */
} edc_sender_list;

/* The addresses of the comma-separated names (blanks around names are
 * ignored; an empty or null text gives an empty list). Null only when
 * memory runs out. */
edc_sender_list* edc_sender_list_new(const char* names);
void edc_sender_list_free(edc_sender_list* list);
/* 1 when `peer` is one of the list's addresses, else 0 (also for a null
 * list or peer). */
int edc_sender_allowed(const edc_sender_list* list, const struct sockaddr* peer, socklen_t length);

#ifdef __cplusplus
}
#endif

#endif
