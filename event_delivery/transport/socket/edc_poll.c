/* The process-wide poll set over pooled connections: one entry per
 * descriptor with its requested interests; polling fills the returned
 * events, which eipc_check_input reads. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "edc_ipc.h"

#define M EIPC_POLL_MODULE

static pthread_mutex_t set_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Slots 0 to used-1 are live, in no fixed order and with at most one entry per descriptor;
   set_mutex guards the array and its counters. */
static struct pollfd* entries;
static int used, capacity, initialised;

/* Calling it again while the set exists returns 0 and keeps the entries already registered. */
int eipc_input_init(void) {
  pthread_mutex_lock(&set_mutex);
  int rc = 0;
  if (!initialised) {
    entries = calloc(EDC_POLL_GROWTH, sizeof *entries);
    if (entries) {
      capacity = EDC_POLL_GROWTH;
      used = 0;
      initialised = 1;
    } else {
      rc = -1;
    }
  }
  pthread_mutex_unlock(&set_mutex);
  return rc;
}

void eipc_input_init_close(void) {
  pthread_mutex_lock(&set_mutex);
  free(entries);
  entries = NULL;
  used = capacity = initialised = 0;
  pthread_mutex_unlock(&set_mutex);
}

/* The caller holds set_mutex, and the index is good only until it is released, because a removal
   can move entries. */
static int find(int fd) {
  for (int i = 0; i < used; i++)
    if (entries[i].fd == fd) return i;
  return -1;
}

static short interest(int which) { return which == 0 ? POLLIN : POLLOUT; }

void eipc_set_input(eipc_handle* h, int which) {
  if (!h || h->fd < 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "eipc_set_input nvalid handle handle->fd < 0");
    return;
  }
  pthread_mutex_lock(&set_mutex);
  if (!initialised) {
    pthread_mutex_unlock(&set_mutex);
    return;
  }
  int at = find(h->fd);
  if (at < 0) {
    if (used == capacity) {
      /* The result goes to a separate pointer because a failed realloc leaves the old array valid;
         the set then stays as it was and the handle gets no entry. */
      struct pollfd* bigger = realloc(entries, (size_t)(capacity + EDC_POLL_GROWTH) * sizeof *entries);
      if (!bigger) {
        pthread_mutex_unlock(&set_mutex);
        return;
      }
      entries = bigger;
      capacity += EDC_POLL_GROWTH;
    }
    at = used++;
    entries[at].fd = h->fd;
    entries[at].events = 0;
    entries[at].revents = 0;
  }
  entries[at].events |= interest(which);
  pthread_mutex_unlock(&set_mutex);
}

/* Fills the gap with the last entry: with used at 3, removing slot 0 moves slot 2 there and used
   becomes 2. */
static void remove_at(int at) { entries[at] = entries[--used]; }

void eipc_clear_input(eipc_handle* h, int which) {
  if (!h || h->fd < 0) {
    ED_DIAG(ED_DIAG_WARNING, M, "eipc_clear_input nvalid handle->fd < 0");
    return;
  }
  if (h->keep_registration) return;
  pthread_mutex_lock(&set_mutex);
  int at = initialised ? find(h->fd) : -1;
  if (at >= 0) {
    /* With input and output both requested, clearing input leaves POLLOUT and the entry stays;
       clearing output as well drops it. */
    entries[at].events &= (short)~interest(which);
    if (entries[at].events == 0) remove_at(at);
  }
  pthread_mutex_unlock(&set_mutex);
}

void eipc_forget_input(eipc_handle* h) {
  if (!h || h->fd < 0) return;
  pthread_mutex_lock(&set_mutex);
  int at = initialised ? find(h->fd) : -1;
  if (at >= 0) remove_at(at);
  pthread_mutex_unlock(&set_mutex);
}

int eipc_check_input(eipc_handle* h, int which) {
  /* An invalid handle counts as ready, while a valid one without an entry gives 0. */
  if (!h || h->fd < 0) return 1;
  pthread_mutex_lock(&set_mutex);
  int at = initialised ? find(h->fd) : -1;
  int ready = 0;
  /* poll reports error, hangup and invalid descriptor unasked, so a broken connection shows as
     ready for either interest. */
  if (at >= 0) ready = (entries[at].revents & (interest(which) | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
  pthread_mutex_unlock(&set_mutex);
  return ready;
}

int eipc_input_count(void) {
  pthread_mutex_lock(&set_mutex);
  int n = used;
  pthread_mutex_unlock(&set_mutex);
  return n;
}

int eipc_input_poll(const struct timeval* wait) {
  int timeout = -1;
  if (wait) {
    /* Fractions of a millisecond are cut off: 500000 us gives 500, but 999 us gives 0, which polls
       without waiting. */
    long long ms = (long long)wait->tv_sec * 1000 + wait->tv_usec / 1000;
    timeout = ms < 0 ? 0 : (ms > 0x7fffffff ? 0x7fffffff : (int)ms);
  }
  /* Polled on a copy, so entries can be added while this thread waits;
   * the results are written back by descriptor. */
  pthread_mutex_lock(&set_mutex);
  int n = used;
  struct pollfd* copy = n > 0 ? malloc((size_t)n * sizeof *copy) : NULL;
  if (copy) memcpy(copy, entries, (size_t)n * sizeof *copy);
  pthread_mutex_unlock(&set_mutex);
  if (n > 0 && !copy) return -1;
  if (n == 0 && timeout < 0) return 0; /* nothing to wait for */
  for (int i = 0; i < n; i++) copy[i].revents = 0;
  int rc = eipc_poll(copy, (nfds_t)n, timeout);
  if (rc < 0) {
    /* Saved first, since free may change errno. */
    int e = errno;
    free(copy);
    if (e == EINTR) return 0;
    errno = e;
    perror("poll");
    return -1;
  }
  pthread_mutex_lock(&set_mutex);
  for (int i = 0; i < used; i++) entries[i].revents = 0;
  for (int i = 0; i < n; i++) {
    /* Looked up again because entries may have moved or gone during the wait; those added
       meanwhile stay at 0 until the next poll. */
    int at = find(copy[i].fd);
    if (at >= 0) entries[at].revents = copy[i].revents;
  }
  pthread_mutex_unlock(&set_mutex);
  free(copy);
  return rc;
}
