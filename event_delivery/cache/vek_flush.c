/* Buffer file flushing. */
#include "vek_flush.h"

#include <stdlib.h>
#include <string.h>

#include "ed_cache.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_timers.h"
#include "vek_buffer_file.h"
#include "vek_buffer_settings.h"
#include "vek_handle.h"
#include "vek_transport.h"

/* Empties a buffer file either through the handle's transport or through a caller's function. Both
   ways open the handle's own record on the file, then repeat the same cycle: read from the head,
   deliver, remove, sync, and pause when the interval's share is used up. The loop ends at the tail
   the file had at open, so events appended meanwhile are left for a later flush. The record is
   closed again before returning, because an open one makes the next flush refuse. */
#define FLUSH_MODULE "ed_flush"
#define FLUSH_MSG_BUSY "flush refused: the handle is flushing or buffers its own events"
#define FLUSH_MSG_OPEN "flush: the buffer file [%s] cannot be opened"
#define FLUSH_MSG_NO_TRANSPORT "flush: the handle has no active transport"
#define FLUSH_MSG_SEND_FAILED "flush: sending %ld bytes failed; %d events sent, the rest stays in the file"
#define FLUSH_MSG_STEP_FAILED "flush: a delivered event could not be removed from the buffer file"
#define FLUSH_MSG_REFUSED "flush: the caller's function refused an event; it stays in the file"

/* Below 60 a minute one event goes per interval, from 60 on the interval is one second; the first
   decimal of the quotient rounds it. Rate 7 gives 60 / 7 = 8.5, so one event every 9 seconds; rate
   90 gives 1.5, so 2 events a second. Zero or less gives 0 and 0, no pacing. */
void vek_flush_pacing(int rate, int* count, int* seconds) {
  int c = 0, s = 0;
  if (rate > 0 && rate < 60) {
    c = 1;
    s = 60 / rate + ((600 / rate) % 10 >= 5 ? 1 : 0);
  } else if (rate >= 60) {
    s = 1;
    c = rate / 60 + ((rate / 6) % 10 >= 5 ? 1 : 0);
  }
  if (count) *count = c;
  if (seconds) *seconds = s;
}

/* Sleeps the interval once `sent` events of it went: the new count. */
static int flushRate(int count, int sent, int seconds) {
  /* A packet may overshoot the share; the surplus is not carried into the next interval. */
  if (count >= 1 && sent >= count) {
    ed_sleep((uint32_t)seconds, 0);
    return 0;
  }
  return sent;
}

/* Bytes from the head up to the tail the file had at open. */
static long bytes_before_open(const EventCache* ec) {
  /* Zero means that no bound is known. The data is a ring behind the header, so a head at or past
     the old tail means it wraps: with maxsz 65536 and head 60000, 5536 bytes run to the end, plus
     those from the header up to the old tail. Head equal to the old tail yields the whole data
     area. */
  if (ec->head == 0 || ec->tail_on_open == 0) return 0;
  if (ec->head < ec->tail_on_open) return ec->tail_on_open - ec->head;
  return (ec->maxsz - ec->head) + (ec->tail_on_open - CACHE_HDR_SZ);
}

/* Length of the first `max_events` events of the packet. */
static long first_events(const char* bytes, long n, int max_events) {
  long at = 0;
  for (int k = 0; k < max_events && at < n; k++) {
    const char* end = memchr(bytes + at, CACHE_EVENT_END, (size_t)(n - at));
    /* A last event without its terminator is taken whole. For events of 2, 3 and 4 bytes and
       max_events 2 the result is 5. */
    if (!end) return n;
    at = (long)(end - bytes) + 1;
  }
  return at;
}

static int count_events(const char* bytes, long n) {
  int k = 0;
  for (long i = 0; i < n; i++)
    if (bytes[i] == CACHE_EVENT_END) k++;
  /* At least 1, so a packet without a terminator still counts for the result and for pacing. */
  return k > 0 ? k : 1;
}

static int send_bytes(Transport_t* t, const char* bytes, long n) {
  if (!t || !t->ops.send || !t->info) return 0;
  TransportData* data = newTransportData();
  setTransportData_wnull(data, bytes, n);
  t->info->callState = 0;
  int rc = t->ops.send(t->info, data);
  destroyTransportData(data);
  /* A result of zero or less counts as a failed send with the callers, as does the 0 returned for
     a missing transport. */
  return rc;
}

/* Records a removal: 1, or 0. */
static int remove_sent(EventCache* ec, long n) { return cache_step_file_s(ec, n) && cache_sync(ec, 0); }

static void close_buffer(EventCache* ec) {
  if (cache_is_open(ec)) (void)cache_sync(ec, 0);
  /* The destructor resets the record, which stays with the handle, so the controller link is saved
     and put back. */
  struct CacheController* owner = ec->pCC;
  cache_destructor(ec);
  ec->pCC = owner;
}

int vek_flush_events_from_file(VekHandle* handle, const char* path) {
  if (!handle || !handle->agentInfo) return 0;
  EventCache* ec = vek_handle_cache(handle);
  if (handle->in_flush_events || cache_is_open(ec)) {
    ED_DIAG(ED_DIAG_WARNING, FLUSH_MODULE, FLUSH_MSG_BUSY);
    return 0;
  }
  /* From here on each way out has to clear this flag and close the buffer, or later flushes on the
     handle are refused. */
  handle->in_flush_events = 1;
  AgentInfo* info = handle->agentInfo;
  if (!info->initialized) vek_buffer_init(info);
  if (!path) path = info->buffer_path;
  /* A buffer file is flushed whatever the handle's own buffering: a
   * handle without buffering would otherwise open an empty memory area. */
  if (!vek_buffer_open_on(ec, path, info->max_size, 1)) {
    ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_OPEN, path ? path : "NULL");
    close_buffer(ec);
    handle->in_flush_events = 0;
    return 0;
  }
  Transport_t* t = handle->currentTransport;
  if (!t) ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_NO_TRANSPORT);
  int count = 0, seconds = 0;
  vek_flush_pacing((int16_t)info->flush_rate, &count, &seconds);
  long capacity = info->maxPacketSize;
  int sent = 0, in_interval = 0, result = 0;

  while (t && result == 0 && !cache_done_with_ev_cached_at_open(ec) && !cache_is_empty(ec)) {
    char* bytes = NULL;
    long n = 0;
    int events = 1;
    if (capacity <= 0) {
      if (!cache_get_curr_event_l(ec, &bytes, &n)) break;
    } else {
      /* Whole events below the capacity, none written after the open, no
       * more than the pacing lets go in this interval; an event that does
       * not fit an empty packet goes alone. */
      long limit = capacity - 1;
      long before = bytes_before_open(ec);
      /* Without this bound a packet could also carry events appended after the open. */
      if (before > 0 && before < limit) limit = before;
      if (!cache_get_curr_packet_l(ec, limit, &bytes, &n)) break;
      if (count > 0) {
        /* Cuts the packet to what the interval still allows, at least one event: at rate 180 the
           share is 3, so after 2 events only one more goes. */
        long cut = first_events(bytes, n, count - in_interval > 0 ? count - in_interval : 1);
        n = cut;
        bytes[n] = '\0';
      }
      events = count_events(bytes, n);
    }
    int rc = send_bytes(t, bytes, n);
    free(bytes);
    if (rc <= 0) {
      ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_SEND_FAILED, n, sent);
      break;
    }
    /* Counted before the removal, since the event has been delivered even if removing it fails. */
    sent += events;
    if (!remove_sent(ec, n)) {
      ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_STEP_FAILED);
      result = capacity <= 0 ? VEK_FLUSH_STEP_FAILED_EVENT : VEK_FLUSH_STEP_FAILED_PACKET;
      break;
    }
    in_interval = flushRate(count, in_interval + events, seconds);
  }
  /* The file is reshaped only after some progress and no removal error. */
  if (sent > 0 && result == 0) {
    if (cache_is_empty(ec))
      (void)cache_truncate(ec);
    else if (cache_max_size(ec) != info->max_size && info->max_size >= MIN_CACHE_SZ)
      (void)cache_resize_file(ec, info->max_size);
  }
  close_buffer(ec);
  handle->in_flush_events = 0;
  return result != 0 ? result : sent;
}

int vek_flush_events_from_file2(VekHandle* handle, const char* path, vek_flush_fn function, void* argument) {
  if (!handle || !handle->agentInfo || !function) return VEK_FLUSH2_NOT_OPENED;
  EventCache* ec = vek_handle_cache(handle);
  /* The record stays open while the function runs, so a flush of the same handle started from
     inside it is refused here. */
  if (cache_is_open(ec)) {
    ED_DIAG(ED_DIAG_WARNING, FLUSH_MODULE, FLUSH_MSG_BUSY);
    return VEK_FLUSH2_NOT_OPENED;
  }
  AgentInfo* info = handle->agentInfo;
  if (!info->initialized) vek_buffer_init(info);
  if (!path) path = info->buffer_path;
  if (!vek_buffer_open_on(ec, path, info->max_size, 1)) {
    ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_OPEN, path ? path : "NULL");
    close_buffer(ec);
    return VEK_FLUSH2_NOT_OPENED;
  }
  int count = 0, seconds = 0;
  vek_flush_pacing((int16_t)info->flush_rate, &count, &seconds);
  int in_interval = 0;
  while (!cache_done_with_ev_cached_at_open(ec) && !cache_is_empty(ec)) {
    char* event = NULL;
    long n = 0;
    if (!cache_get_curr_event_l(ec, &event, &n)) break;
    /* The event is freed right after the call; a function that wants to keep the text must copy
       it. */
    int taken = function(event, argument);
    free(event);
    if (!taken) {
      ED_DIAG(ED_DIAG_WARNING, FLUSH_MODULE, FLUSH_MSG_REFUSED);
      close_buffer(ec);
      return VEK_FLUSH2_REFUSED;
    }
    if (!remove_sent(ec, n)) {
      ED_DIAG(ED_DIAG_ERROR, FLUSH_MODULE, FLUSH_MSG_STEP_FAILED);
      close_buffer(ec);
      return VEK_FLUSH2_NOT_OPENED;
    }
    in_interval = flushRate(count, in_interval + 1, seconds);
  }
  if (cache_is_empty(ec)) (void)cache_truncate(ec);
  close_buffer(ec);
  return VEK_FLUSH2_DONE;
}
