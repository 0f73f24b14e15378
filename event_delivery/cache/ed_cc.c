/* Cache controller: buffered puts, the sender thread and its pacing. */
#include "ed_cc.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ed_agent_filter.h"
#include "ed_cache.h"
#include "ed_clock.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sync.h"
#include "ed_tc.h"
#include "ed_threads.h"
#include "vek_buffer_file.h"
#include "vek_buffer_settings.h"
#include "vek_handle.h"
#include "vek_normalize.h"

#define CC_MODULE "ed_cache_controller"
#define CC_MSG_NOT_OPEN "cache is not open for cc_put"
#define CC_MSG_FILTER "connection NOT available - filter cache being evaluated."
#define CC_MSG_FILTERED "FILTEREDcache"
#define CC_MSG_WRITE_FAILED "write to cache unsuccessful append:sync [%d:%d]"
#define CC_MSG_OPEN_FAILED "cache controller: Opening cache failed %s:%ld:%d."
#define CC_MSG_THREAD_FAILED "polling thread creation failed() bufferd"
#define CC_MSG_RUNNING "cache controller thread already running"
#define CC_MSG_STARTING "Starting cache controller thread. Periodicvalue=[%d] PacketSize=[%d]"
#define CC_MSG_COMMITTED "cache_committed"
#define CC_MSG_COMMIT_FAILED "cc_commit_cache: failed - will reset internal memory buffer "
#define CC_MSG_PROCESSING "procesing event %ld bytes returnc=%ld"
#define CC_MSG_ITERATION "cache controller iteration [%d]"
#define CC_MSG_STOP "kill cache controller request granted"
#define CC_MSG_DESTROY "cc_destroy waiting for thread..."
#define CC_MSG_NEGATIVE "cc_get packet size is < 0!!!"
#define CC_MSG_STEP_FAILED "sent event could not be removed from the cache; it will be sent again"
/* Number of sender passes per trace line, chosen by the current pause so that a loop without
   pauses does not flood the log. */
#define CC_TRACE_EVERY_NO_PAUSE 500000
#define CC_TRACE_EVERY_BUSY_BASE 5000
#define CC_TRACE_EVERY_IDLE 49
#define CC_LOCK_NAME "cache controller lock"
#define CC_WRAP_LOCK_NAME "cache controller wrap lock"

/* The handle has no guard and the sender reads it without the lock, so it has to be linked before
   the sender is started. */
struct CacheController {
  VekHandle* handle;
  /* Lock order: wrap_lock, then lock. */
  EdMutex wrap_lock;                         /* CC_WRAP_LOCK_NAME */
  EdMutex lock ED_ACQUIRED_AFTER(wrap_lock); /* CC_LOCK_NAME; also guards the handle's buffer */
  pthread_cond_t cond;                       /* with lock: sender start and end, stop request */
  int initialized;
  /* While this is NULL, a pass that finds an event counts as a failed send and the event stays in
     the buffer. */
  CC_ProcessFn process ED_GUARDED_BY(lock);
  int state ED_GUARDED_BY(lock);
  int stop ED_GUARDED_BY(lock);
  /* Result of the latest send, 1 before the first one. While it is 0, cc_put runs events through
     the cache filter. */
  int connectionAvailable ED_GUARDED_BY(lock);
  int threads ED_GUARDED_BY(lock); /* sender threads started and not yet ended */
  /* Lets cc_start recognise that its own thread entered the loop, even if that loop has ended
     again. */
  long runs ED_GUARDED_BY(lock);   /* sender loops entered */
  long discarded ED_GUARDED_BY(lock);
};

/* The buffer; every call on it is made with the controller lock held. */
static EventCache* cc_cache(CacheController* cc) ED_REQUIRES(cc->lock) {
  return cc->handle ? vek_handle_cache(cc->handle) : NULL;
}

CacheController* cc_create(void) {
  CacheController* cc = ed_xcalloc(1, sizeof *cc);
  ed_mutex_init(&cc->wrap_lock);
  ed_mutex_init(&cc->lock);
  ed_cond_init_or_die(&cc->cond);
  /* No other thread knows the record yet; taking the lock keeps to the rule declared on the
     guarded fields. */
  ed_mutex_lock(&cc->lock);
  cc->state = CC_SENDER_NONE;
  cc->connectionAvailable = 1;
  ed_mutex_unlock(&cc->lock);
  return cc;
}

int cc_init(CacheController* cc) {
  if (!cc) return -1;
  /* The locks are made with the record, so that no call can find them
   * missing; this marks the controller ready. */
  cc->initialized = 1;
  return 0;
}

/* Links both ways: the controller to the handle, and the handle's buffer back to the controller
   through pCC. cc_destroy removes the back link. */
void cc_link_handle(CacheController* cc, VekHandle* handle) {
  if (!cc) return;
  cc->handle = handle;
  if (handle) vek_handle_cache(handle)->pCC = cc;
}

/* Returns 0 when the buffer is open, else -1. Settings are filled in first if that has not
   happened, since path, size and persistence come from them. */
int cc_open(CacheController* cc) {
  if (!cc || !cc->handle || !cc->handle->agentInfo) return -1;
  AgentInfo* info = cc->handle->agentInfo;
  if (!info->initialized) vek_buffer_init(info);
  ed_mutex_lock(&cc->lock);
  EventCache* ec = cc_cache(cc);
  int ok = vek_buffer_open_on(ec, info->buffer_path, info->max_size, info->persistence);
  if (ok) ec->pCC = cc;
  ed_mutex_unlock(&cc->lock);
  if (!ok) {
    ED_DIAG(ED_DIAG_ERROR, CC_MODULE, CC_MSG_OPEN_FAILED, info->buffer_path ? info->buffer_path : "NULL",
            (long)info->max_size, (int)info->persistence);
    return -1;
  }
  return 0;
}

/* ---- cache filter ---- */

/* 1 when the cache filters discard the event (bytes up to its 0x01). */
static int cache_filter_discards(VekHandle* h, const char* event, long n) {
  /* Without agent settings nothing is discarded; the same holds when the conversion below yields
     no text. In doubt an event is kept. */
  if (!h || !h->agentInfo) return 0;
  const char* p = event;
  long len = n;
  /* The filter sees the bare text, without the end mark and without a leading encoding marker
     byte. */
  if (len > 0 && p[len - 1] == CACHE_EVENT_END) len--;
  if (len > 0 && (unsigned char)p[0] == VEK_UTF8_MARKER) {
    p++;
    len--;
  }
  char* local = vek_to_server_encoding_r(NULL, h->localCodeSet, p, (size_t)len);
  int discard = local && common_filter_event_l(h, local, strlen(local), VEK_FILTER_CACHE);
  free(local);
  return discard;
}

/* Edits the text in place and returns 1 if an event was removed. The length is passed by value, so
   the caller finds the new one through the NUL written behind the remaining text. */
int if_filter_events(VekHandle* handle, char* text, long length) {
  if (!handle || !text || length <= 0) return 0;
  int any = 0;
  long at = 0;
  while (at < length) {
    char* end = memchr(text + at, CACHE_EVENT_END, (size_t)(length - at));
    long n = end ? (long)(end - text) - at + 1 : length - at;
    if (cache_filter_discards(handle, text + at, n)) {
      /* The rest moves down over the discarded event and the position stays. With three events of
         2 bytes and the second discarded, the third lands at offset 2 and is checked next. */
      memmove(text + at, text + at + n, (size_t)(length - at - n));
      length -= n;
      text[length] = '\0';
      any = 1;
    } else {
      at += n;
    }
  }
  return any;
}

/* The sense is the reverse of cache_filter_discards: 1 means a pending event that passes the
   filters, 0 one that is discarded or no longer pending. */
int filter_callback(const char* text, int flag, VekHandle* handle) {
  if (!flag || !text) return 0;
  return cache_filter_discards(handle, text, (long)strlen(text)) ? 0 : 1;
}

/* ---- put ---- */

/* Appends and syncs one event; the flags say which step failed. */
static void append_locked(CacheController* cc, const char* event, long n, int* appended, int* synced)
    ED_REQUIRES(cc->lock) {
  EventCache* ec = cc_cache(cc);
  *appended = cache_append_event_l(ec, event, n);
  *synced = *appended ? cache_sync(ec, 0) : 0;
}

/* Appends one event, holding the wrap lock when the append drops the
 * oldest events: 1 when appended and synced, else 0. */
static int put_one(CacheController* cc, const char* event, long n) {
  int appended = 0, synced = 0;
  ed_mutex_lock(&cc->lock);
  /* The check and the plain append share one locked section, so no other put can take the space in
     between. */
  int wraps = cache_will_wrap(cc_cache(cc), n);
  if (!wraps) append_locked(cc, event, n, &appended, &synced);
  /* The lock must be given up before waiting for wrap_lock. The sender takes wrap_lock first and
     then lock, so holding lock here could leave both threads waiting for each other. */
  ed_mutex_unlock(&cc->lock);
  if (wraps) {
    /* Wait until the sender is between passes, so that the event it sends
     * is not among those dropped. */
    ed_mutex_lock(&cc->wrap_lock);
    /* The wrap check is not repeated. If the sender has made room meanwhile, the append merely
       holds one lock more than it needs. */
    ed_mutex_lock(&cc->lock);
    append_locked(cc, event, n, &appended, &synced);
    ed_mutex_unlock(&cc->lock);
    ed_mutex_unlock(&cc->wrap_lock);
  }
  if (!appended || !synced) {
    /* The pair reads [0:0] when the append failed and [1:0] when the event was appended but not
       synced. */
    ED_DIAG(ED_DIAG_ERROR, CC_MODULE, CC_MSG_WRITE_FAILED, appended, synced);
    return 0;
  }
  return 1;
}

static int buffer_is_open(CacheController* cc) {
  ed_mutex_lock(&cc->lock);
  int open = cache_is_open(cc_cache(cc));
  ed_mutex_unlock(&cc->lock);
  return open;
}

/* Returns the bytes stored, 0 when events were discarded and none stored, and -1 when nothing was
   done. Discarded events do not count, nor does text behind the last end mark, which is not
   stored. If a 10-byte event is stored and the following one fails, the result is 10. */
int cc_put(CacheController* cc, const char* text) {
  if (!cc || !text) return -1;
  if (!buffer_is_open(cc)) {
    ED_DIAG(ED_DIAG_WARNING, CC_MODULE, CC_MSG_NOT_OPEN);
    return -1;
  }
  long total = 0;
  long discarded = 0;
  const char* p = text;
  for (const char* end; (end = strchr(p, CACHE_EVENT_END)) != NULL; p = end + 1) {
    long n = (long)(end - p) + 1;
    /* Read anew for each event, because the sender may change it while a long text is being
       stored. */
    ed_mutex_lock(&cc->lock);
    int available = cc->connectionAvailable;
    ed_mutex_unlock(&cc->lock);
    if (!available) {
      ED_DIAG(ED_DIAG_WARNING, CC_MODULE, CC_MSG_FILTER);
      /* The filter runs without the lock, so neither the sender nor other puts wait for the
         conversion and matching. */
      if (cache_filter_discards(cc->handle, p, n)) {
        ED_DIAG(ED_DIAG_TRACE1, CC_MODULE, CC_MSG_FILTERED);
        discarded++;
        ed_mutex_lock(&cc->lock);
        cc->discarded++;
        ed_mutex_unlock(&cc->lock);
        continue;
      }
    }
    /* Stops at the first failure, so that no later event of this text is stored without the one
       before it. */
    if (!put_one(cc, p, n)) break;
    total += n;
  }
  if (total > 0) return total > INT_MAX ? INT_MAX : (int)total;
  return discarded > 0 ? 0 : -1;
}

/* Stores like cc_put but never consults the cache filter, whatever the connection's state. A text
   without an end mark gives -1. */
int cc_append_events(CacheController* cc, const char* text) {
  if (!cc || !text || !buffer_is_open(cc)) return -1;
  long total = 0;
  const char* p = text;
  for (const char* end; (end = strchr(p, CACHE_EVENT_END)) != NULL; p = end + 1) {
    long n = (long)(end - p) + 1;
    if (!put_one(cc, p, n)) break;
    total += n;
  }
  if (total > 0) return total > INT_MAX ? INT_MAX : (int)total;
  return -1;
}

/* ---- sender ---- */

/* Sync, and truncate the file once it is empty: 1, or 0 (the read copy is
 * dropped and read again from the file). */
static int commit_locked(CacheController* cc) ED_REQUIRES(cc->lock) {
  EventCache* ec = cc_cache(cc);
  if (!cache_is_open(ec)) return 0;
  if (!cache_sync(ec, 0)) {
    ED_DIAG(ED_DIAG_WARNING, CC_MODULE, CC_MSG_COMMIT_FAILED);
    /* Empties the read buffer of a file buffer, so that the next read starts again from the head. */
    cache_buffer_reset(ec);
    return 0;
  }
  /* The truncation's result does not matter to the caller: the sync has succeeded, and that is
     what 1 stands for. */
  if (cache_is_empty(ec)) {
    (void)cache_truncate(ec);
    ED_DIAG(ED_DIAG_TRACE2, CC_MODULE, CC_MSG_COMMITTED);
  }
  return 1;
}

/* For callers that do not hold the lock; code that already holds it calls commit_locked directly. */
static int cc_commit_cache(CacheController* cc) {
  ed_mutex_lock(&cc->lock);
  int ok = commit_locked(cc);
  ed_mutex_unlock(&cc->lock);
  return ok;
}

/* Seconds between passes for a flush rate in events per minute. */
static int flush_pause_seconds(int rate) {
  if (rate <= 0) return 0;
  if (rate >= 60) return 1;
  /* Whole seconds, rounded by the first decimal. A rate of 7 gives 8.5, so 9 seconds; 25 gives
     2.4, so 2; 40 gives 1.5, so 2. */
  return 60 / rate + ((600 / rate) % 10 >= 5 ? 1 : 0);
}

/* Sleeps unless a stop request comes first. */
static void cc_pause(CacheController* cc, long milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec deadline;
  /* Splits into seconds and microseconds: 1500 ms become 1 and 500000. */
  ed_clock_deadline(&deadline, milliseconds / 1000, (milliseconds % 1000) * 1000);
  ed_mutex_lock(&cc->lock);
  /* The condition is also signalled when a sender starts or ends, so a wake-up alone does not end
     the pause. The deadline is fixed beforehand, and repeated waits do not lengthen it. */
  while (!cc->stop)
    if (ed_cond_wait_until(&cc->cond, &cc->lock, &deadline) == ETIMEDOUT) break;
  ed_mutex_unlock(&cc->lock);
}

/* Waits for the sender thread to start or end: it signals both, so no
 * time-out is needed. */
static void cc_wait_sender(CacheController* cc) ED_REQUIRES(cc->lock) { ed_cond_wait(&cc->cond, &cc->lock); }

/* One pass: take the oldest event or packet, send it, remove it once sent.
 * Returns 1 when something was found; *failed when its send failed. */
static int sender_pass(CacheController* cc, long packet_size, int* failed) {
  *failed = 0;
  char* bytes = NULL;
  long n = 0;
  /* Held from choosing the event until its removal. A put that would drop the oldest events waits
     here, while ordinary puts need only the inner lock. */
  ed_mutex_lock(&cc->wrap_lock);
  ed_mutex_lock(&cc->lock);
  EventCache* ec = cc_cache(cc);
  int found = packet_size <= 0 ? cache_get_curr_event_l(ec, &bytes, &n)
                               : cache_get_curr_packet_l(ec, packet_size, &bytes, &n);
  CC_ProcessFn process = cc->process;
  ed_mutex_unlock(&cc->lock);
  /* Waiting writes are synced before anything is sent. If that fails, the copy is thrown away
     unsent; the event is still in the buffer and a later pass takes it again. */
  if (found && !cc_commit_cache(cc)) {
    free(bytes);
    bytes = NULL;
  }
  if (bytes) {
    /* Sent without the controller lock, so puts go on meanwhile; the wrap
     * lock keeps writers from dropping this event until it is removed. */
    long rc = process ? process(cc->handle, bytes, n) : -1;
    ED_DIAG(ED_DIAG_TRACE2, CC_MODULE, CC_MSG_PROCESSING, n, rc);
    free(bytes);
    ed_mutex_lock(&cc->lock);
    /* Any result of 0 or less marks the connection as unavailable, which switches on the filter in
       cc_put. */
    cc->connectionAvailable = rc > 0;
    if (rc > 0) {
      ec = cc_cache(cc);
      /* Removal follows only a successful send, so a failed one leaves the event at the head for
         another try. For a packet, n is exactly the length sent, which may cover several events. */
      int stepped = packet_size <= 0 ? cache_step_file(ec) : cache_step_file_s(ec, n);
      if (!stepped) ED_DIAG(ED_DIAG_ERROR, CC_MODULE, CC_MSG_STEP_FAILED);
      (void)commit_locked(cc);
    } else {
      *failed = 1;
    }
    ed_mutex_unlock(&cc->lock);
  }
  ed_mutex_unlock(&cc->wrap_lock);
  return found;
}

static void send_events_thread(CacheController* cc) {
  ed_mutex_lock(&cc->lock);
  /* Tested and set under one lock, so two threads cannot both enter the loop. */
  if (cc->state != CC_SENDER_NONE) {
    ED_DIAG(ED_DIAG_WARNING, CC_MODULE, CC_MSG_RUNNING);
    ed_mutex_unlock(&cc->lock);
    return;
  }
  cc->state = CC_SENDER_SENDING;
  cc->runs++;
  pthread_cond_broadcast(&cc->cond);
  ed_mutex_unlock(&cc->lock);

  const AgentInfo* info = cc->handle ? cc->handle->agentInfo : NULL;
  /* Rate and packet size are read once per start; later changes take effect after a restart. The
     rate counts as a signed 16-bit value: 65535 would become -1 and mean no pause. */
  int rate = info ? (int16_t)info->flush_rate : 0;
  long packet_size = info ? info->maxPacketSize : 0;
  int pause = flush_pause_seconds(rate);
  long busy_ms = (long)pause * 1000;
  ED_DIAG(ED_DIAG_TRACE1, CC_MODULE, CC_MSG_STARTING, pause, (int)packet_size);

  /* The loop works on its own copy and publishes it in cc->state once per pass, under the lock. */
  int state = CC_SENDER_SENDING;
  int empty_passes = 0;
  long passes = 0;
  for (;;) {
    int failed = 0;
    int found = sender_pass(cc, packet_size, &failed);
    /* Comes on top of the regular pause below, so a dead connection is not tried at full rate. */
    if (failed) cc_pause(cc, CC_FAILED_SEND_PAUSE_MS);
    if (state == CC_SENDER_SENDING) {
      /* After CC_IDLE_AFTER empty passes the sender goes idle and uses the idle pause; the next
         event found brings it back and restarts the count. */
      if (!found && ++empty_passes >= CC_IDLE_AFTER) state = CC_SENDER_IDLE;
    } else if (found) {
      empty_passes = 0;
      state = CC_SENDER_SENDING;
    }
    /* With a pause of 1 second, 5000 / 1001 gives a trace line every 4 passes. From 5 seconds on
       the division yields 0, which the next line raises to 1. */
    long every = state == CC_SENDER_IDLE ? CC_TRACE_EVERY_IDLE
                 : busy_ms == 0          ? CC_TRACE_EVERY_NO_PAUSE
                                         : CC_TRACE_EVERY_BUSY_BASE / (busy_ms + 1);
    if (every < 1) every = 1;
    if (++passes % every == 0) ED_DIAG(ED_DIAG_TRACE1, CC_MODULE, CC_MSG_ITERATION, (int)(passes % INT_MAX));
    cc_pause(cc, state == CC_SENDER_IDLE ? CC_IDLE_PAUSE_MS : busy_ms);
    ed_mutex_lock(&cc->lock);
    cc->state = state;
    /* Tested after the pass and its pause, which a stop request cuts short. Each started loop
       therefore makes at least one pass. */
    int stop = cc->stop;
    ed_mutex_unlock(&cc->lock);
    if (stop) break;
  }
  ED_DIAG(ED_DIAG_TRACE0, CC_MODULE, CC_MSG_STOP);
  ed_mutex_lock(&cc->lock);
  cc->state = CC_SENDER_NONE;
  pthread_cond_broadcast(&cc->cond);
  ed_mutex_unlock(&cc->lock);
}

static void* sender_main(void* argument) {
  CacheController* cc = argument;
  send_events_thread(cc);
  /* The last touch of the controller: cc_stop waits for it. */
  ed_mutex_lock(&cc->lock);
  cc->threads--;
  pthread_cond_broadcast(&cc->cond);
  ed_mutex_unlock(&cc->lock);
  return NULL;
}

/* Returns 0 when a sender is running or was started, -1 when no thread could be created. It comes
   back only after the new thread has entered its loop or ended. */
int cc_start(CacheController* cc) {
  if (!cc) return -1;
  ed_mutex_lock(&cc->lock);
  if (cc->state != CC_SENDER_NONE) {
    ed_mutex_unlock(&cc->lock);
    return 0;
  }
  /* Cleared before the thread exists, otherwise an earlier cc_stop would end the new loop after
     one pass. */
  cc->stop = 0;
  long runs = cc->runs;
  /* Counted before the thread runs, so a cc_stop arriving in between knows that it has to wait. */
  cc->threads++;
  ed_mutex_unlock(&cc->lock);
  if (runThread(sender_main, cc) != 0) {
    ED_DIAG(ED_DIAG_ERROR, CC_MODULE, CC_MSG_THREAD_FAILED);
    ed_mutex_lock(&cc->lock);
    cc->threads--;
    ed_mutex_unlock(&cc->lock);
    return -1;
  }
  /* Waits on the run counter and not on the state, since a short loop may already be back at
     CC_SENDER_NONE. The thread count ends the wait if the thread left without entering the loop. */
  ed_mutex_lock(&cc->lock);
  while (cc->runs == runs && cc->threads > 0) cc_wait_sender(cc);
  ed_mutex_unlock(&cc->lock);
  return 0;
}

int cc_setProcessFunction(CacheController* cc, CC_ProcessFn process) {
  if (!cc) return -1;
  ed_mutex_lock(&cc->lock);
  /* Set before the start, so the first pass already has its function. A running sender picks up
     the new one at its next pass. */
  cc->process = process;
  ed_mutex_unlock(&cc->lock);
  return cc_start(cc);
}

/* Returns once no sender thread is left. It must not be called from the process function: that
   runs on the sender thread, which would wait for its own end. */
int cc_stop(CacheController* cc) {
  if (!cc) return 0;
  ed_mutex_lock(&cc->lock);
  cc->stop = 1;
  pthread_cond_broadcast(&cc->cond);
  int running = cc->threads > 0 || cc->state != CC_SENDER_NONE;
  ed_mutex_unlock(&cc->lock);
  if (!running) return 0;
  /* A send in progress may be waiting between attempts. */
  TransportController* tc = cc->handle ? cc->handle->transportController : NULL;
  /* Has to come before the wait, which could otherwise last as long as the send's own retries. It
     is taken back afterwards, so that sends after a restart are not interrupted. */
  TC_interrupt(tc, 1);
  ed_mutex_lock(&cc->lock);
  while (cc->threads > 0 || cc->state != CC_SENDER_NONE) cc_wait_sender(cc);
  ed_mutex_unlock(&cc->lock);
  TC_interrupt(tc, 0);
  return 0;
}

/* ---- get and state ---- */

char* cc_get(CacheController* cc, long packet_size, long* length) {
  /* Takes the oldest event, or a packet for a size above 0, out of the buffer; the caller frees
     the result. NULL means nothing was taken. */
  if (length) *length = 0;
  if (!cc) return NULL;
  if (packet_size < 0) {
    ED_DIAG(ED_DIAG_WARNING, CC_MODULE, CC_MSG_NEGATIVE);
    return NULL;
  }
  char* bytes = NULL;
  long n = 0;
  ed_mutex_lock(&cc->lock);
  EventCache* ec = cc_cache(cc);
  if (packet_size == 0) {
    /* If the removal fails, the copy is not handed out, because the event is still in the buffer
       and would be delivered a second time. */
    if (cache_get_curr_event_l(ec, &bytes, &n) && !cache_step_file(ec)) {
      free(bytes);
      bytes = NULL;
    }
  } else if (cache_get_curr_packet_l(ec, packet_size, &bytes, &n) && !cache_step_file_s(ec, n)) {
    free(bytes);
    bytes = NULL;
  }
  ed_mutex_unlock(&cc->lock);
  if (bytes && length) *length = n;
  return bytes;
}

/* 1 when events are waiting and the latest send succeeded, or none has been tried yet. */
int cc_is_flushing(CacheController* cc) {
  if (!cc || !cc->handle) return 0;
  ed_mutex_lock(&cc->lock);
  int flushing = !cache_is_empty(cc_cache(cc)) ? cc->connectionAvailable : 0;
  ed_mutex_unlock(&cc->lock);
  return flushing;
}

int cc_cache_empty(CacheController* cc) {
  if (!cc || !cc->handle) return 1;
  ed_mutex_lock(&cc->lock);
  int empty = cache_is_empty(cc_cache(cc));
  ed_mutex_unlock(&cc->lock);
  return empty;
}

int cc_commit(CacheController* cc) {
  if (!cc || !cc->handle) return 0;
  return cc_commit_cache(cc);
}

/* The sender is stopped first, since it uses the locks and the buffer released below. Handle and
   buffer survive the controller. No other thread may still be inside a call on it. */
int cc_destroy(CacheController* cc) {
  if (!cc) return 0;
  ED_DIAG(ED_DIAG_TRACE0, CC_MODULE, CC_MSG_DESTROY);
  cc_stop(cc);
  if (cc->handle) {
    ed_mutex_lock(&cc->lock);
    EventCache* ec = cc_cache(cc);
    if (cache_is_open(ec)) (void)commit_locked(cc);
    /* Another controller may have been linked to this buffer since, and its link must stay. */
    if (ec->pCC == cc) ec->pCC = NULL;
    ed_mutex_unlock(&cc->lock);
  }
  pthread_cond_destroy(&cc->cond);
  ed_mutex_destroy(&cc->lock);
  ed_mutex_destroy(&cc->wrap_lock);
  free(cc);
  return 0;
}

/* A snapshot that follows the sender with a delay: the loop publishes its state only after the
   pause of each pass. */
int cc_sender_state(CacheController* cc) {
  if (!cc) return CC_SENDER_NONE;
  ed_mutex_lock(&cc->lock);
  int state = cc->state;
  ed_mutex_unlock(&cc->lock);
  return state;
}

int cc_connection_available(CacheController* cc) {
  if (!cc) return 0;
  ed_mutex_lock(&cc->lock);
  int available = cc->connectionAvailable;
  ed_mutex_unlock(&cc->lock);
  return available;
}

/* Counts events, not bytes, and only those cc_put discarded; the count runs for the life of the
   controller. */
long cc_discarded_count(CacheController* cc) {
  if (!cc) return 0;
  ed_mutex_lock(&cc->lock);
  long n = cc->discarded;
  ed_mutex_unlock(&cc->lock);
  return n;
}
