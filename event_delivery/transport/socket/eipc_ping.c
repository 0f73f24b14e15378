/* ICMP and ICMPv6 echo, and the time helpers of the IPC layer. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ed_clock.h"
#include "ed_diag.h"
#include "ed_timers.h"
#include "eipc.h"

#define M EIPC_MODULE

/* The 8-byte echo header plus 24 bytes of data; the text fills the first 8 or 9 data bytes and
   zeros fill the rest. */
#define PING_REQUEST_SIZE 32
#define PING_REPLY_SIZE 64
#define PING_HEADER_SIZE 8
/* One poll slice. The wait loop looks at the clock again after each slice, so a silent host
   overruns the limit by about this much at most. */
#define PING_WAIT_MS 100
#define PING_DATA_V4 "OQA ping"
#define PING_DATA_V6 "OQA ping6"

enum {
  ICMP4_ECHO_REQUEST = 8,
  ICMP4_UNREACHABLE = 3,
  ICMP4_TIME_EXCEEDED = 11,
  ICMP6_ECHO_REQUEST_TYPE = 128,
  ICMP6_UNREACHABLE = 1,
  ICMP6_TOO_BIG = 2,
  ICMP6_TIME_EXCEEDED_TYPE = 3
};

/* Process-wide ICMP state, kept for the life of the process. The lock
 * makes ed_ping safe for handles sending on different threads. */
static pthread_mutex_t ping_lock = PTHREAD_MUTEX_INITIALIZER;
static int pingSocketIPv4 = -1;
static int pingSocketIPv6 = -1;
/* Host order, changed only under ping_lock; wraps from 65535 to 0. */
static uint16_t pingId = 0;
static unsigned char outpack[PING_REQUEST_SIZE];
static unsigned char inpacket[PING_REPLY_SIZE];

uint16_t ed_ping_last_sequence(void) {
  pthread_mutex_lock(&ping_lock);
  uint16_t seq = pingId;
  pthread_mutex_unlock(&ping_lock);
  return seq;
}

/* Internet checksum: the complement of the ones' complement sum of 16-bit words. Words are added
   in memory order, so the result is stored as it is, without htons. */
uint16_t in_cksum(const void* bytes, int length) {
  const unsigned char* p = bytes;
  uint32_t sum = 0;
  while (length > 1) {
    uint16_t word;
    memcpy(&word, p, 2);
    sum += word;
    p += 2;
    length -= 2;
  }
  /* An odd last byte counts as a word whose second byte in memory is zero, whatever the machine's
     byte order. */
  if (length == 1) {
    uint16_t last = 0;
    *(unsigned char*)&last = *p;
    sum += last;
  }
  /* Folds the carries back in. The second fold is needed because the first can carry again:
     0x1ffff gives 0x10000, then 0x10001, whose low half 0x0001 is complemented to 0xfffe. */
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return (uint16_t)~sum;
}

void ed_get_time(struct timeval* out) {
  if (out) gettimeofday(out, NULL);
}

/* Wall-clock time since `start`, or since the epoch when it is null. From 10.900000 to 12.100000
   the raw difference is 2 s and -800000 us; the borrow makes it 1 s and 200000 us. */
void ed_diff_time(const struct timeval* start, long* seconds, long* microseconds) {
  struct timeval now;
  gettimeofday(&now, NULL);
  long s = (long)(now.tv_sec - (start ? start->tv_sec : 0));
  long us = (long)(now.tv_usec - (start ? start->tv_usec : 0));
  if (us < 0) {
    us += 1000000;
    s -= 1;
  }
  if (seconds) *seconds = s;
  if (microseconds) *microseconds = us;
}

/* Whole seconds, rounded down: from 5.9 to 7.1 gives 1. */
static long elapsed_seconds(const struct timespec* start) {
  struct timespec now;
  ed_clock_now(&now);
  long s = (long)(now.tv_sec - start->tv_sec);
  if (now.tv_nsec < start->tv_nsec) s -= 1;
  return s;
}

/* Opens the family's socket on first use and keeps it. A failure leaves the cell at -1, so the
   next ping tries again. */
static int raw_socket(int family) {
  int* cell = family == AF_INET ? &pingSocketIPv4 : &pingSocketIPv6;
  if (*cell < 0) {
    *cell = socket(family, SOCK_RAW | SOCK_CLOEXEC, family == AF_INET ? IPPROTO_ICMP : IPPROTO_ICMPV6);
    if (*cell < 0) ED_DIAG(ED_DIAG_TRACE2, M, "Error creating raw socket");
  }
  return *cell;
}

/* Reads one reply; the ICMP header offset in what the socket delivers: an
 * IPv4 raw socket delivers the IP header in front, an ICMPv6 one does not.
 * Result: -2 not ours (skipped), -1 an error reply, else the reply's size. */
static int match_reply(int family, int n, uint16_t id, uint16_t seq) {
  int offset = 0;
  if (family == AF_INET) {
    if (n < 1) return -2;
    /* The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. */
    offset = (inpacket[0] & 0x0f) * 4;
  }
  if (n < offset + PING_HEADER_SIZE) return -2;
  const unsigned char* icmp = inpacket + offset;
  uint16_t rid, rseq;
  memcpy(&rid, icmp + 4, 2);
  memcpy(&rseq, icmp + 6, 2);
  /* Both sides are in network order, just as ping_locked wrote them into the request. */
  if (rid != id || rseq != seq) return -2;
  int type = icmp[0];
  if (family == AF_INET) {
    if (type == ICMP4_UNREACHABLE) {
      ED_DIAG(ED_DIAG_TRACE2, M, "destination unreachable received - code %d - return error", icmp[1]);
      return -1;
    }
    if (type == ICMP4_TIME_EXCEEDED) {
      ED_DIAG(ED_DIAG_TRACE2, M, "timeout exceeded received - return error");
      return -1;
    }
  } else {
    if (type == ICMP6_UNREACHABLE) {
      ED_DIAG(ED_DIAG_TRACE2, M, "destination unreachable received - code %d - return error", icmp[1]);
      return -1;
    }
    if (type == ICMP6_TOO_BIG) {
      ED_DIAG(ED_DIAG_TRACE2, M, "packed too big - return error");
      return -1;
    }
    if (type == ICMP6_TIME_EXCEEDED_TYPE) {
      ED_DIAG(ED_DIAG_TRACE2, M, "timeout exceeded received - return error");
      return -1;
    }
  }
  ED_DIAG(ED_DIAG_TRACE2, M, "echo reply received - return success");
  /* For IPv4 this size includes the IP header. */
  return n;
}

/* The caller must hold ping_lock, since the packet buffers, the counter and the sockets are
   shared. */
static int ping_locked(const struct sockaddr* address, int seconds) {
  int family = address->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    ED_DIAG(ED_DIAG_TRACE2, M, "Error - unknown protocol");
    return -1;
  }
  int fd = raw_socket(family);
  if (fd < 0) return -1;

  uint16_t id = htons((uint16_t)(getpid() & 0xffff));
  uint16_t seq = htons(++pingId);
  /* The checksum field must be zero while the sum is taken, and a longer IPv6 text may remain from
     the previous ping. */
  memset(outpack, 0, sizeof outpack);
  outpack[0] = family == AF_INET ? ICMP4_ECHO_REQUEST : ICMP6_ECHO_REQUEST_TYPE;
  memcpy(outpack + 4, &id, 2);
  memcpy(outpack + 6, &seq, 2);
  const char* data = family == AF_INET ? PING_DATA_V4 : PING_DATA_V6;
  memcpy(outpack + PING_HEADER_SIZE, data, strlen(data));
  if (family == AF_INET) {
    /* ICMPv6 checksums are filled in by the system. */
    uint16_t sum = in_cksum(outpack, PING_REQUEST_SIZE);
    memcpy(outpack + 2, &sum, 2);
  }
  socklen_t len =
      family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in) : (socklen_t)sizeof(struct sockaddr_in6);
  if (sendto(fd, outpack, sizeof outpack, 0, address, len) < 0) {
    ED_DIAG(ED_DIAG_TRACE2, M, "ping sendto failed: %s", strerror(errno));
    return -1;
  }

  struct timespec start;
  ed_clock_now(&start);
  long seen = 0;
  int result = 0;
  while ((seen = elapsed_seconds(&start)) < seconds) {
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    int ready = eipc_poll(&p, 1, PING_WAIT_MS);
    if (ready <= 0 || !(p.revents & POLLIN)) {
      /* Reached at most once per whole second passed, not after every slice. A failed poll also
         lands here and the wait goes on. */
      if (elapsed_seconds(&start) != seen) ed_sleep(0, 0);
      continue;
    }
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(fd, inpacket, sizeof inpacket, 0, (struct sockaddr*)&from, &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    int rc = match_reply(family, (int)n, id, seq);
    if (rc == -2) {
      ED_DIAG(ED_DIAG_TRACE2, M, "invalid response - skip it");
      /* Remembered until the time runs out: -1 if only foreign packets came, 0 if nothing did. */
      result = -1;
      continue;
    }
    if (rc > 0) ED_DIAG(ED_DIAG_TRACE2, M, "response arrived - success");
    return rc;
  }
  return result;
}

int ed_ping(const struct sockaddr* address, socklen_t length, int seconds) {
  (void)length;
  /* Tested before the address, so a zero wait gives 1 even for a null address and sends nothing. */
  if (seconds == 0) return 1;
  if (!address) return -1;
  /* Held for the whole wait, so pings from other threads queue up, and ed_ping_last_sequence
     blocks too. */
  pthread_mutex_lock(&ping_lock);
  int rc = ping_locked(address, seconds);
  pthread_mutex_unlock(&ping_lock);
  return rc;
}
