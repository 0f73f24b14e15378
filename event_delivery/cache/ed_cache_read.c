/* Event buffer: reading events and packets, and removing them.
 *
 * File buffers keep a read buffer of up to 32768 bytes copied from the
 * pending range: buf[0] came from file offset head_at_read, and while it
 * holds bytes, head_at_read + curr_pos (wrapped) is the head. Memory
 * buffers keep every pending byte at the front of buf (curr_pos stays 0).
 */
#include <stdlib.h>
#include <string.h>

#include "ed_cache_internal.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sysfile.h"

#define CACHE_MSG_SYNC_READ "get_events_from_file(): synching w/ disk failed."
#define CACHE_MSG_READ_FAILED "cache read of %ld bytes at %ld failed; the file is opened again"
#define CACHE_MSG_SHORT_READ "cache file [%s] ends before its events (%ld of %ld bytes at %ld)"
#define CACHE_MSG_NULLS "Removed extra %ld NULLS from cache "
#define CACHE_MSG_EMPTY_EVENT "Removed %ld empty events from cache "
#define CACHE_MSG_MOVE_HEAD "Moving head pointer %ld positions "
#define CACHE_MSG_NO_END "cache holds %ld bytes without an event end"
#define CACHE_MSG_ONE_EVENT "get one event for Packet: [%ld] "
#define CACHE_MSG_PACKET "packet generated: [%ld]"
#define CACHE_MSG_EXHAUSTED "Cache has been exhausted!!"

static long unread(const EventCache* ec) { return ec->buf ? ec->bytes_read - ec->curr_pos : 0; }

void cache_buffer_reset(EventCache* ec) {
  /* A memory buffer's read buffer is the event area itself. */
  if (!ec || !ec->persistence) return;
  ec->bytes_read = 0;
  ec->curr_pos = 0;
  ec->head_at_read = ec->head;
  if (ec->buf) ec->buf[0] = '\0';
}

/* Reads `n` bytes at `offset` into the read buffer's end: 1 read, 0 the
 * file is shorter than its header says (moved aside), -1 a read error
 * (file reopened, read buffer dropped). */
static int read_piece(EventCache* ec, long n, long offset) {
  long got = sys_pread(ec->fd, ec->buf + ec->bytes_read, n, offset);
  if (got == n) {
    ec->bytes_read += n;
    return 1;
  }
  if (got < 0) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_READ_FAILED, n, offset);
    (void)cache_reopen_file_f(ec);
    cache_buffer_reset(ec);
    return -1;
  }
  ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SHORT_READ, ec->file_path, got, n, offset);
  ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_CORRUPTED);
  (void)cache_move_aside(ec);
  return 0;
}

/* File buffers: keeps the unread bytes and reads more of the pending range
 * behind them. 1 when bytes were added, 0 when there are no more to read,
 * -1 on failure (nothing usable was read). */
static int get_events_from_source(EventCache* ec) {
  if (ec->bytes_to_write > 0 && !cache_sync(ec, 0)) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_READ);
    return -1;
  }
  if (ec->head == 0) {
    cache_buffer_reset(ec);
    return 0;
  }
  if (!ec->buf) {
    ec->buf_size = CACHE_RDWR_SZ + 1;
    ec->buf = ed_xmalloc((size_t)ec->buf_size);
    ec->bytes_read = ec->curr_pos = 0;
  }
  long keep = unread(ec);
  if (keep < 0 || keep > CACHE_RDWR_SZ) keep = 0;
  if (ec->curr_pos > 0 && keep > 0) memmove(ec->buf, ec->buf + ec->curr_pos, (size_t)keep);
  ec->bytes_read = keep;
  ec->curr_pos = 0;
  ec->head_at_read = ec->head;

  long pending = cache_pending_bytes(ec);
  long want = CACHE_RDWR_SZ - keep;
  if (pending - keep < want) want = pending - keep;
  if (want <= 0) {
    ec->buf[ec->bytes_read] = '\0';
    return 0;
  }
  if (ec->fd < 0 && !cache_reopen_file_f(ec)) return -1;
  long offset = cache_wrap(ec, ec->head + keep);
  long first = ec->maxsz - offset < want ? ec->maxsz - offset : want;
  int rc = read_piece(ec, first, offset);
  if (rc > 0 && want > first) rc = read_piece(ec, want - first, CACHE_HDR_SZ);
  if (rc <= 0) return -1;
  ec->buf[ec->bytes_read] = '\0';
  return 1;
}

/* Index in buf of the 0x01 that ends the current event, or -1. Bytes that
 * cannot begin an event (zero bytes, an 0x01 of an empty event) are
 * removed on the way; pending bytes with no event end in reach mean the
 * file is damaged and it is moved aside. */
static long find_event_end(EventCache* ec) {
  for (;;) {
    if (!cache_is_open(ec) || ec->head == 0) return -1;
    if (ec->persistence && unread(ec) == 0) {
      int rc = get_events_from_source(ec);
      if (rc <= 0) return -1;
    }
    long n = unread(ec);
    const char* p = ec->buf + ec->curr_pos;
    long zeros = 0, empties = 0;
    while (zeros + empties < n && (p[zeros + empties] == '\0' || p[zeros + empties] == CACHE_EVENT_END)) {
      if (p[zeros + empties] == '\0')
        zeros++;
      else
        empties++;
    }
    if (zeros + empties > 0) {
      if (zeros) ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_NULLS, zeros);
      if (empties) ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_EMPTY_EVENT, empties);
      if (!cache_step_results(ec, zeros + empties)) return -1;
      continue;
    }
    const char* end = memchr(p, CACHE_EVENT_END, (size_t)n);
    if (end) return (long)(end - ec->buf);
    if (!ec->persistence) return -1;
    int rc = get_events_from_source(ec);
    if (rc > 0) continue;
    if (rc < 0) return -1;
    /* Everything in reach is loaded and holds no event end. */
    n = unread(ec);
    p = ec->buf + ec->curr_pos;
    long text = (long)strnlen(p, (size_t)n);
    if (text < n) {
      ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_MOVE_HEAD, text);
      if (!cache_step_results(ec, text)) return -1;
      continue;
    }
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_NO_END, n);
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_CORRUPTED);
    (void)cache_move_aside(ec);
    return -1;
  }
}

static char* copy_bytes(const char* from, long n) {
  char* out = ed_xmalloc((size_t)n + 1);
  memcpy(out, from, (size_t)n);
  out[n] = '\0';
  return out;
}

int cache_get_curr_event_l(EventCache* ec, char** event, long* length) {
  if (event) *event = NULL;
  if (length) *length = 0;
  if (!event) return 0;
  long end = find_event_end(ec);
  if (end < 0) return 0;
  long n = end - ec->curr_pos + 1;
  *event = copy_bytes(ec->buf + ec->curr_pos, n);
  if (length) *length = n;
  return 1;
}

int cache_get_curr_event(EventCache* ec, char** event) { return cache_get_curr_event_l(ec, event, NULL); }

int cache_get_curr_packet_l(EventCache* ec, long maxlen, char** packet, long* length) {
  if (packet) *packet = NULL;
  if (length) *length = 0;
  if (!packet) return 0;
  long end = find_event_end(ec);
  if (end < 0) return 0;
  long first = end - ec->curr_pos + 1;
  if (maxlen <= first) {
    if (maxlen < first) ED_DIAG(ED_DIAG_TRACE1, CACHE_MODULE, CACHE_MSG_ONE_EVENT, first);
    *packet = copy_bytes(ec->buf + ec->curr_pos, first);
    if (length) *length = first;
    return 1;
  }
  /* Load as much as the packet may hold; loading moves the unread bytes
   * to the front, the first event stays whole. */
  while (ec->persistence && unread(ec) < maxlen && unread(ec) < cache_pending_bytes(ec) &&
         ec->bytes_read < CACHE_RDWR_SZ && get_events_from_source(ec) > 0) {
  }
  if (unread(ec) < first) return 0; /* the buffer changed under a failed read */
  long limit = unread(ec) < maxlen ? unread(ec) : maxlen;
  const char* p = ec->buf + ec->curr_pos;
  long n = limit;
  while (n > first && p[n - 1] != CACHE_EVENT_END) n--;
  *packet = copy_bytes(p, n);
  if (length) *length = n;
  ED_DIAG(ED_DIAG_TRACE2, CACHE_MODULE, CACHE_MSG_PACKET, n);
  return 1;
}

int cache_get_curr_packet(EventCache* ec, long maxlen, char** packet) {
  return cache_get_curr_packet_l(ec, maxlen, packet, NULL);
}

int check_for_new_events(EventCache* ec) {
  if (!cache_is_open(ec) || !ec->persistence) return 0;
  long before = ec->tail;
  if (ec->bytes_to_write > 0) (void)cache_sync(ec, 0);
  return ec->tail != before;
}

static int mem_step(EventCache* ec, long n) {
  if (n > ec->bytes_read) n = ec->bytes_read;
  memmove(ec->buf, ec->buf + n, (size_t)(ec->bytes_read - n));
  ec->bytes_read -= n;
  ec->buf[ec->bytes_read] = '\0';
  ec->curr_pos = 0;
  ec->tail = CACHE_HDR_SZ + ec->bytes_read;
  ec->head = ec->bytes_read ? CACHE_HDR_SZ : 0;
  ec->curr_step_no++;
  return 1;
}

int cache_step_results(EventCache* ec, long n) {
  if (!cache_is_open(ec) || ec->head == 0 || n <= 0) return 0;
  if (!ec->persistence) return mem_step(ec, n);
  long new_head = cache_wrap(ec, ec->head + n);
  if (new_head != ec->tail) {
    ec->head = new_head;
  } else if (check_for_new_events(ec) && ec->tail != new_head) {
    ec->head = new_head;
  } else {
    ec->head = 0;
  }
  if (ec->head == 0 || ec->head == ec->tail_on_open) ec->tail_on_open = 0;
  if (ec->head != 0) {
    ec->curr_pos += n;
    if (ec->curr_pos > ec->bytes_read) cache_buffer_reset(ec);
  } else {
    ED_DIAG(ED_DIAG_TRACE2, CACHE_MODULE, CACHE_MSG_EXHAUSTED);
    ec->bytes_read = 0;
    ec->curr_pos = 0;
    ec->head_at_read = ec->tail;
    if (ec->buf) ec->buf[0] = '\0';
  }
  ec->curr_step_no++;
  return 1;
}

int cache_step_file(EventCache* ec) {
  long end = find_event_end(ec);
  if (end < 0) return 0;
  return cache_step_results(ec, end - ec->curr_pos + 1);
}

int cache_step_file_s(EventCache* ec, long n) {
  if (!cache_is_open(ec) || ec->head == 0 || n <= 0 || n > cache_pending_bytes(ec)) return 0;
  return cache_step_results(ec, n);
}

int cache_step_packet_file(EventCache* ec, long n) { return cache_step_file_s(ec, n); }
