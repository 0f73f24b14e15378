/* Event buffer: resize, dumps and the release function for handed-out texts. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_cache_internal.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sysfile.h"

#define CACHE_MSG_RESIZE "cache resize to %ld failed (%s)"
#define CACHE_MSG_RESIZED "cache resized from %ld to %ld bytes"

/* Memory handed out by this module comes from ed_xmalloc and its relatives, which these files also
   release with plain free. The two must stay compatible if the allocator is ever changed. */
void vek_free_func(void* pointer) { free(pointer); }

/* ---- resize ---- */

/* Memory buffers keep the newest whole events that fit the new size. */
static int mem_resize(EventCache* ec, long size) {
  /* Leaves at least one byte between the tail and maxsz: the tail is CACHE_HDR_SZ plus the bytes
     kept, so it can reach size - 1 at most. */
  long limit = size - CACHE_HDR_SZ - 1;
  long start = 0;
  /* Drops whole events from the front until the rest fits. With events of 40, 30 and 50 bytes and
     a limit of 90, the first one goes and 80 bytes stay. A remainder without an end mark is
     dropped entirely, which also ends the loop. */
  while (ec->bytes_read - start > limit) {
    const char* end = memchr(ec->buf + start, CACHE_EVENT_END, (size_t)(ec->bytes_read - start));
    start = end ? (long)(end - ec->buf) + 1 : ec->bytes_read;
  }
  /* The zero fill supplies the NUL behind the copied bytes, and the extra byte leaves room for it. */
  char* buf = ed_xcalloc(1, (size_t)size + 1);
  long n = ec->bytes_read - start;
  memcpy(buf, ec->buf + start, (size_t)n);
  free(ec->buf);
  ec->buf = buf;
  ec->buf_size = size + 1;
  ec->bytes_read = n;
  ec->curr_pos = 0;
  ec->maxsz = size;
  /* A head of 0 means "empty" throughout the buffer code, so it must not be set to CACHE_HDR_SZ
     when nothing was kept. */
  ec->head = n ? CACHE_HDR_SZ : 0;
  ec->tail = CACHE_HDR_SZ + n;
  return 0;
}

/* Returns 0 when the buffer has the wanted size, 2 when only the final rename failed and 1 for
   other failures. A file buffer is copied event by event into a temporary file beside it, which
   then takes the old file's name; until that rename the old file stays in use. */
int cache_resize_file(EventCache* ec, long size) {
  if (!cache_is_open(ec)) return 1;
  if (size < MIN_CACHE_SZ) size = MIN_CACHE_SZ;
  if (size > MAX_CACHE_SZ) size = MAX_CACHE_SZ;
  /* Compared after clamping, so a request beyond the limits is no work for a buffer already at
     that limit. */
  if (size == ec->maxsz) return 0;
  if (!ec->persistence) return mem_resize(ec, size);
  /* Waiting writes must reach the old file before the copy, because the write counters are simply
     zeroed once the new file is taken over. */
  if (ec->bytes_to_write > 0 && !cache_sync(ec, 0)) return 1;

  size_t lp = strlen(ec->file_path);
  /* sizeof counts the suffix's terminating NUL, so this is the exact length of the joined path. */
  char* tmp_path = ed_xmalloc(lp + sizeof CACHE_SUFFIX_TMP);
  memcpy(tmp_path, ec->file_path, lp);
  memcpy(tmp_path + lp, CACHE_SUFFIX_TMP, sizeof CACHE_SUFFIX_TMP);
  (void)sys_remove(tmp_path);

  EventCache nc;
  cache_constructor(&nc);
  const char* why = NULL;
  /* The copy may only start in an empty file of exactly the requested size; a head other than 0
     would mean that it already holds events. */
  if (!cache_open_resolved(&nc, tmp_path, size, 1) || nc.maxsz != size || nc.head != 0) why = "new file";

  /* Removal from the old buffer changes memory only (its header is not
   * written here), so a failure can put the old state back. */
  long saved_head = ec->head, saved_tail_on_open = ec->tail_on_open, saved_steps = ec->curr_step_no;
  /* tail_on_open is an offset in the old file and means nothing in the new one, so the matching
     place is noted while copying. */
  long new_tail_on_open = 0;
  int had_tail_on_open = ec->tail_on_open != 0;
  /* Each round reads the oldest event, stores it in the new file and steps the old head past it.
     The head becomes 0 after the last event, which ends the loop. */
  while (!why && ec->head != 0) {
    char* event = NULL;
    long n = 0;
    if (!cache_get_curr_event_l(ec, &event, &n)) {
      why = "read";
      break;
    }
    int ok = cache_append_event_l(&nc, event, n) && cache_sync(&nc, 0);
    free(event);
    if (!ok || !cache_step_file(ec)) {
      why = "copy";
      break;
    }
    /* cache_step_results clears tail_on_open when the head arrives there. At that moment nc.tail
       is the end of the same event in the new file, hence the translated offset. */
    if (had_tail_on_open && ec->tail_on_open == 0 && new_tail_on_open == 0) new_tail_on_open = nc.tail;
  }
  if (!why && !cache_sync(&nc, 0)) why = "sync";
  int result = 0;
  if (!why && !sys_rename(nc.file_path, ec->file_path)) {
    why = "rename";
    result = 2;
  }
  if (why) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_RESIZE, size, why);
    /* Done while tmp_path is still allocated, and only if the temporary file was really opened. */
    if (nc.fd >= 0) (void)sys_remove(tmp_path);
    cache_destructor(&nc);
    free(tmp_path);
    /* The loop has moved the head, so it goes back to the first event. The read buffer belongs to
       the advanced position and is emptied too, otherwise the next read would continue from there. */
    ec->head = saved_head;
    ec->tail_on_open = saved_tail_on_open;
    ec->curr_step_no = saved_steps;
    ec->head_at_read = ec->head;
    cache_buffer_reset(ec);
    return result ? result : 1;
  }
  ED_DIAG(ED_DIAG_TRACE0, CACHE_MODULE, CACHE_MSG_RESIZED, ec->maxsz, size);
  sys_close_file(ec->fd);
  ec->fd = nc.fd;
  /* The descriptor now belongs to ec; with -1 left behind, the destructor below has nothing to
     close. */
  nc.fd = -1;
  ec->maxsz = nc.maxsz;
  ec->head = nc.head;
  ec->head_at_read = nc.head;
  ec->tail = nc.tail;
  ec->disk_head = nc.disk_head;
  ec->tail_on_open = new_tail_on_open;
  /* The read buffer holds bytes at offsets of the old file. With buf NULL, the next read allocates
     a new one and loads it from the new head. */
  free(ec->buf);
  ec->buf = NULL;
  ec->buf_size = 0;
  ec->bytes_read = ec->curr_pos = 0;
  ec->tail_to_write = ec->bytes_to_write = 0;
  cache_destructor(&nc);
  free(tmp_path);
  return 0;
}

/* ---- dumps ---- */

static const char* set_or_null(const void* p) { return p ? "SET" : "NULL"; }

/* Returns an allocated text in every case, also for a null buffer, so the caller can release it
   the same way each time. A very long path only cuts the text short, as snprintf stops at the size
   of the local array. */
char* dump_cache_info_str(const EventCache* ec) {
  char text[4096];
  if (!ec) return ed_xstrdup("");
  char fd_text[32];
  if (ec->fd < 0)
    snprintf(fd_text, sizeof fd_text, "INVALID_HANDLE_VALUE");
  else
    snprintf(fd_text, sizeof fd_text, "VALID");
  snprintf(text, sizeof text,
           "File:          %s\n"
           "FileHandle:    %s %d\n"
           "maxsz          %ld\n"
           "head           %ld\n"
           "tail           %ld\n"
           "tail_on_open   %ld\n"
           "head_at_read   %ld\n"
           "bytes_read     %ld\n"
           "buf:           %s\n"
           "wbuf:          %s\n"
           "curr_pos:      %s\n"
           "curr_pos-buf:  %ld\n"
           "curr_step_no   %ld\n"
           "tail_to_write  %ld\n"
           "bytes_to_write %ld\n"
           "read_only      %d\n"
           "persistence    %s\n"
           "*pCC          %s\n",
           ec->file_path ? ec->file_path : "NULL", fd_text, ec->fd, ec->maxsz, ec->head, ec->tail,
           ec->tail_on_open, ec->head_at_read, ec->bytes_read, set_or_null(ec->buf), set_or_null(ec->wbuf),
           set_or_null(ec->buf), ec->curr_pos, ec->curr_step_no, ec->tail_to_write, ec->bytes_to_write,
           ec->read_only, ec->persistence ? "TRUE" : "FALSE", set_or_null(ec->pCC));
  return ed_xstrdup(text);
}

/* With head 900 and tail 300 the pending range wraps: 950 and 100 are inside, 500 is not. Equal,
   non-zero head and tail mean a full area, and the last test then accepts every offset. */
static int in_pending(const EventCache* ec, long offset) {
  if (ec->head == 0) return 0;
  if (ec->head < ec->tail) return offset >= ec->head && offset < ec->tail;
  return offset >= ec->head || offset < ec->tail;
}

/* Walks `span` bytes of the area from `start`, wrapping at `area_end`,
 * handing each 0x01-terminated event to the callback. */
static int dump_walk(EventCache* ec, long start, long span, long area_end, int skip_first,
                     CacheDumpFn callback, void* argument) {
  char* block = ed_xmalloc((size_t)CACHE_RDWR_SZ);
  char* event = ed_xmalloc((size_t)CACHE_MAX_EVENT_SZ + 1);
  long event_len = 0, event_start = start, offset = start, left = span;
  int ok = 1, go_on = 1;
  while (left > 0 && go_on) {
    /* A read stops at the area's end, the block size or the remaining span. From offset 80000 with
       area_end 100000 and 50000 bytes left, it reads 20000 bytes, continues behind the header and
       reads the other 30000. */
    long n = area_end - offset < CACHE_RDWR_SZ ? area_end - offset : CACHE_RDWR_SZ;
    if (n > left) n = left;
    if (sys_pread(ec->fd, block, n, offset) != n) {
      ok = 0;
      break;
    }
    for (long i = 0; i < n && go_on; i++) {
      /* event_len outlives the block, so an event may continue in the next read or across the
         wrap; its pending state is judged by its first byte. */
      if (event_len == 0) event_start = offset + i;
      event[event_len++] = block[i];
      /* An event longer than the buffer is handed over in pieces instead of overrunning it. */
      if (block[i] == CACHE_EVENT_END || event_len == CACHE_MAX_EVENT_SZ) {
        event[event_len] = '\0';
        if (skip_first)
          skip_first = 0;
        else
          go_on = callback(event, in_pending(ec, event_start), argument) != 0;
        event_len = 0;
      }
    }
    left -= n;
    offset += n;
    if (offset >= area_end) offset = CACHE_HDR_SZ;
  }
  free(event);
  free(block);
  /* A callback that ends the walk early still counts as success; only a failed or short read gives
     0. */
  return ok;
}

/* Mode 1 hands out the pending events, other modes also the older ones still present in the file.
   The callback gets a text that is valid during its call only, and stops the dump by returning 0. */
int cache_dump(EventCache* ec, CacheDumpFn callback, void* argument, int mode) {
  if (!cache_is_open(ec) || !callback) return 0;
  if (ec->tail == 0 || (mode == 1 && ec->head == 0)) return 1;
  if (!ec->persistence) {
    long start = 0;
    while (start < ec->bytes_read) {
      const char* end = memchr(ec->buf + start, CACHE_EVENT_END, (size_t)(ec->bytes_read - start));
      /* In a memory buffer, bytes behind the last end mark are handed out as a final event. */
      long n = end ? (long)(end - ec->buf) - start + 1 : ec->bytes_read - start;
      char* event = ed_xmalloc((size_t)n + 1);
      memcpy(event, ec->buf + start, (size_t)n);
      event[n] = '\0';
      int go_on = callback(event, 1, argument);
      free(event);
      if (!go_on) break;
      start += n;
    }
    return 1;
  }
  if (ec->fd < 0 && !cache_reopen_file_f(ec)) return 0;
  long file_size = sys_get_file_size2(ec->fd);
  if (file_size < CACHE_HDR_SZ) return 0;
  /* The file may be shorter than maxsz, and no read may go beyond what exists. */
  long area_end = file_size < ec->maxsz ? file_size : ec->maxsz;
  if (mode == 1) return dump_walk(ec, ec->head, cache_pending_bytes(ec), ec->maxsz, 0, callback, argument);
  /* A file that never wrapped is walked from the start of the area; one
   * that did from its tail, where the oldest bytes are: the event there may
   * have lost its beginning to the last lap and is skipped. */
  long start = CACHE_HDR_SZ, span = ec->tail - CACHE_HDR_SZ;
  int skip_first = 0;
  /* Bytes behind the tail are left from an earlier lap. With tail 400 in a file of 1000 bytes, the
     walk goes from 400 to 1000 and then from the header's end to 400. */
  if (ec->tail != file_size) {
    start = ec->tail < area_end ? ec->tail : CACHE_HDR_SZ;
    span = area_end - CACHE_HDR_SZ;
    /* The head lies at the start of an event, so nothing is skipped when the walk begins there. */
    skip_first = start != ec->head;
  }
  return dump_walk(ec, start, span, area_end, skip_first, callback, argument);
}
