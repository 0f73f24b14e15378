/* Event buffer: header, open, conversion of the older format, append,
 * sync and truncation. Reading and removal are in ed_cache_read.c, resize
 * and dumps in ed_cache_util.c. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <qn/root_path.h>

#include "ed_cache_internal.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sysfile.h"

#define CACHE_MSG_TOO_SMALL "Suggested cache size %ld is less than the minmum of %ld "
#define CACHE_MSG_SET_MIN "setting cache max_size to the minimum"
#define CACHE_MSG_OPEN_FAILED "cache_open_file(): Couldn't open cache file at all."
#define CACHE_MSG_IN_USE "cache file [%s] is in use by another process"
#define CACHE_MSG_PATH "cache file path cannot be resolved under the path root [%s]"
#define CACHE_MSG_WRITE_HEADER "write header failed"
#define CACHE_MSG_SIZE_DIFFERS "BufferSize in the cache file [%ld] is different than configured Size [%ld]!"
#define CACHE_MSG_SIZE_GREATER "BufferSize in the cache file [%ld] is greater than configured size [%ld]"
#define CACHE_MSG_BAD_HEADER "cache file [%s] has a damaged header (maxsz %ld head %ld tail %ld, %ld bytes)"
#define CACHE_MSG_NOT_EVENTS "cache file [%s] holds neither a header nor events"
#define CACHE_MSG_MOVED "cache file moved aside to [%s]"
#define CACHE_MSG_CONVERT "cache_convert_file() failed"
#define CACHE_MSG_CONVERTED "cache file [%s] of the older format converted (%ld bytes)"
#define CACHE_MSG_TOO_LONG "Event of len %ld exceeds the longest event of %ld bytes"
#define CACHE_MSG_LARGER "Event of len %ld is larger than %ld"
#define CACHE_MSG_WBUF_SYNC "out of write_buffer space - Sync"
#define CACHE_MSG_SYNC_1 "cache_sync(): 1. seek and write failed"
#define CACHE_MSG_SYNC_2 "cache_sync(): 2. seek and write failed"
#define CACHE_MSG_SYNC_3 "cache_sync(): 3. seek and write failed"
#define CACHE_MSG_SYNC_DISCARD "cache_sync(): %ld bytes not written are discarded"
#define CACHE_MSG_REOPEN_NULL "attempt to REOPEN a path that has been set to NULL, failed."
#define CACHE_MSG_TRUNCATE "cache_truncate(): truncating [%s] failed"
#define CACHE_MSG_WILL_WRAP "bytesToWrite = %ld, bytesToEnd = %ld, head = %ld, tail = %ld, currPos = %ld"

/* ---- header text ---- */

int cache_format_header(char* out, long maxsz, long head, long tail) {
  /* The format's %10ld sets a minimum width, not a maximum, so a number above this would lengthen
     its line and shift the lines after it. Negative numbers are refused too, since parse_line
     accepts blanks and digits but no sign. */
  const long top = 9999999999L;
  if (maxsz < 0 || head < 0 || tail < 0 || maxsz > top || head > top || tail > top) return 0;
  int n = snprintf(out, (size_t)CACHE_HDR_SZ + 1, CACHE_HDR_FORMAT, maxsz, head, tail);
  return n == (int)CACHE_HDR_SZ;
}

/* One 18-byte line: tag, 10 characters of blanks then digits, line feed. */
static int parse_line(const char* line, const char* tag, long* value) {
  /* The line is not zero-terminated, so its parts are found by position. Requiring the line feed
     at byte 17 refuses a number that ran past its 10 characters. */
  if (memcmp(line, tag, CACHE_HDR_TAG_SZ) != 0 || line[CACHE_HDR_LINE_SZ - 1] != '\n') return 0;
  const char* p = line + CACHE_HDR_TAG_SZ;
  const char* end = p + CACHE_HDR_NUMBER_SZ;
  while (p < end && *p == ' ') p++;
  /* Ten blanks hold no number and must not read as 0, which would mean an empty buffer. */
  if (p == end) return 0;
  long v = 0;
  for (; p < end; p++) {
    /* Blanks are accepted before the digits only: "      8192" gives 8192, while "8192      " and
       "     -8192" are refused. */
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return 1;
}

int cache_parse_header(const char* bytes, long* maxsz, long* head, long* tail) {
  if (!bytes) return 0;
  const CacheHeaderText* h = (const CacheHeaderText*)(const void*)bytes;
  long m, hd, tl;
  /* All three lines are parsed into locals first, so the caller's variables stay untouched when
     any line is bad. A caller may pass null for a number it does not need. */
  if (!parse_line(h->maxsz, CACHE_HDR_MAXSZ_TAG, &m) || !parse_line(h->head, CACHE_HDR_HEAD_TAG, &hd) ||
      !parse_line(h->tail, CACHE_HDR_TAIL_TAG, &tl))
    return 0;
  if (maxsz) *maxsz = m;
  if (head) *head = hd;
  if (tail) *tail = tl;
  return 1;
}

/* Offset 0 is the "none" value. 1 to 53 would point into the header, and maxsz is already past the
   area: with maxsz 8192 the accepted offsets are 0 and 54 to 8191. */
static int offset_in_area(long offset, long maxsz) {
  return offset == 0 || (offset >= CACHE_HDR_SZ && offset < maxsz);
}

int cache_header_is_valid(long maxsz, long head, long tail, long file_size) {
  if (maxsz < MIN_CACHE_SZ || maxsz > MAX_CACHE_SZ || file_size < CACHE_HDR_SZ) return 0;
  if (!offset_in_area(head, maxsz) || !offset_in_area(tail, maxsz)) return 0;
  /* An empty buffer covers no bytes, so the file may be shorter than its tail or maxsz. */
  if (head == 0) return 1;
  if (tail == 0) return 0;
  /* The pending bytes must be in the file: up to the tail, or, when they
   * wrap, up to the end of the area. */
  return head < tail ? file_size >= tail : file_size >= maxsz;
}

/* Streaming form of the event-like test: feed blocks, then finish. */
typedef struct OldFormatScan {
  /* Length of the event being scanned, without its end byte. It carries over between blocks, so an
     event may straddle two of them. */
  long event_len;
  int ok;
} OldFormatScan;

static void old_scan_block(OldFormatScan* s, const char* bytes, long n) {
  for (long i = 0; i < n && s->ok; i++) {
    unsigned char c = (unsigned char)bytes[i];
    if (c == 0) {
      s->ok = 0;
    } else if (c == CACHE_EVENT_END) {
      /* An end byte with nothing before it would be an event of length 1; the shortest accepted
         one is a single byte plus 0x01. */
      if (s->event_len + 1 < 2) s->ok = 0;
      s->event_len = 0;
    } else if (++s->event_len + 1 > CACHE_MAX_EVENT_SZ) {
      /* The + 1 reserves room for the end byte: 16383 bytes of content pass, and the 16384th fails
         without waiting for the 0x01. */
      s->ok = 0;
    }
  }
}

/* A length other than 0 here means the data stopped in the middle of an event. The minimum total
   of 2 refuses empty input, which the scan alone would pass. */
static int old_scan_finish(const OldFormatScan* s, long total) {
  return s->ok && total >= 2 && s->event_len == 0;
}

int cache_old_format_is_event_like(const char* bytes, long n) {
  if (!bytes) return 0;
  OldFormatScan s = {0, 1};
  old_scan_block(&s, bytes, n);
  return old_scan_finish(&s, n);
}

/* ---- lifecycle ---- */

void cache_constructor(EventCache* ec) {
  if (!ec) return;
  memset(ec, 0, sizeof *ec);
  /* 0 is a valid descriptor and a valid header value, so "closed" and "no header on disk" both
     need -1 after the memset. */
  ec->fd = -1;
  ec->disk_head = -1;
}

void cache_destructor(EventCache* ec) {
  if (!ec) return;
  free(ec->file_path);
  if (ec->fd >= 0) sys_close_file(ec->fd);
  free(ec->buf);
  free(ec->wbuf);
  /* Constructing again clears the freed pointers, so a second call does no harm. It also clears
     pCC, which is why cache_open_resolved saves that pointer around the call. */
  cache_constructor(ec);
}

EventCache* cache_new(void) {
  EventCache* ec = ed_xmalloc(sizeof *ec);
  cache_constructor(ec);
  return ec;
}

void cache_free(EventCache* ec) {
  if (!ec) return;
  cache_destructor(ec);
  free(ec);
}

static char* with_suffix(const char* path, const char* suffix) {
  size_t lp = strlen(path), ls = strlen(suffix);
  char* out = ed_xmalloc(lp + ls + 1);
  memcpy(out, path, lp);
  /* The extra byte copies the terminator of the suffix along with it. */
  memcpy(out + lp, suffix, ls + 1);
  return out;
}

static int path_missing(const char* path) {
  struct stat st;
  /* Only ENOENT counts as missing. Any other failure, such as a denied directory, must not let the
     backup take the place of a file that may exist. lstat also makes a dangling link count as
     present. */
  return lstat(path, &st) != 0 && errno == ENOENT;
}

/* Makes the missing directories above the file. */
static void make_parent_dirs(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return;
  size_t n = (size_t)(slash - path);
  char* dir = ed_xmalloc(n + 1);
  memcpy(dir, path, n);
  dir[n] = '\0';
  (void)sys_mkdir_r(dir);
  free(dir);
}

/* Opens (creating) and locks the file at ec->file_path: 1, or 0 with the
 * descriptor closed. `restore_bak` puts path + ".bak" in place of a missing
 * file first. */
static int open_locked(EventCache* ec, int restore_bak, int extra_flags) {
  const char* path = ec->file_path;
  if (restore_bak && path_missing(path)) {
    char* bak = with_suffix(path, CACHE_SUFFIX_BAK);
    /* A failed rename is ignored: the open below then creates an empty file, which load_header
       turns into a new buffer. */
    if (!path_missing(bak)) (void)sys_rename(bak, path);
    free(bak);
  }
  int fd = sys_open_file(path, O_RDWR | O_CREAT | extra_flags);
  if (fd < 0) {
    /* The first failure may come from a missing directory, so the directories are made and the
       open is tried once more. */
    make_parent_dirs(path);
    fd = sys_open_file(path, O_RDWR | O_CREAT | extra_flags);
  }
  if (fd < 0) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_OPEN_FAILED);
    return 0;
  }
  if (!sys_lock_file(fd)) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_IN_USE, path);
    sys_close_file(fd);
    return 0;
  }
  /* The descriptor is stored only once the lock is held, so a refused file never becomes the
     buffer's file. */
  ec->fd = fd;
  return 1;
}

/* Takes maxsz from the record, so that must be set first. The offsets are parameters because
   sync_once writes new ones before it stores them. It neither syncs the file nor updates
   disk_head; that is left to the callers. */
static int write_header(EventCache* ec, long head, long tail) {
  char text[CACHE_HDR_SZ + 1];
  if (!cache_format_header(text, ec->maxsz, head, tail)) return 0;
  return sys_pwrite(ec->fd, text, CACHE_HDR_SZ, 0) == CACHE_HDR_SZ;
}

/* A new, empty buffer in the (empty) open file. */
static int start_empty(EventCache* ec, long maxsz) {
  ec->maxsz = maxsz;
  ec->head = ec->tail = 0;
  if (!write_header(ec, 0, 0)) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_WRITE_HEADER);
    return 0;
  }
  ec->disk_head = 0;
  return 1;
}

/* Returns 1 only when the old file was renamed and an empty buffer stands in its place. Unsynced
   bytes are dropped with the old offsets, while maxsz is kept for the new file, so a caller with a
   damaged header must set maxsz beforehand. */
int cache_move_aside(EventCache* ec) {
  char* aside = with_suffix(ec->file_path, CACHE_SUFFIX_CORRUPT);
  /* The lock stays with the old file until it is renamed away. */
  int moved = sys_rename(ec->file_path, aside);
  if (moved) ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_MOVED, aside);
  free(aside);
  sys_close_file(ec->fd);
  ec->fd = -1;
  long maxsz = ec->maxsz;
  ec->head = ec->tail = ec->tail_on_open = 0;
  ec->head_at_read = ec->bytes_read = ec->curr_pos = 0;
  ec->tail_to_write = ec->bytes_to_write = 0;
  ec->disk_head = -1;
  if (ec->buf) ec->buf[0] = '\0';
  if (!moved) return 0;
  /* The path is missing at this point. Asking for the backup here would rename it into place, and
     O_TRUNC would then empty it. */
  if (!open_locked(ec, 0, O_TRUNC)) return 0;
  return start_empty(ec, maxsz);
}

/* Reads the whole file and, when it is event-like, writes it behind a new
 * header to a temporary file that then replaces it (so a crash leaves
 * either the old or the converted file). 1 converted, 0 not event-like,
 * -1 failure. */
static int convert_old_format(EventCache* ec, long size) {
  /* The new maxsz is size + 54 + 8192 and may not exceed MAX_CACHE_SZ, so a larger file is treated
     as not convertible. */
  if (size > MAX_CACHE_SZ - CACHE_HDR_SZ - CACHE_CONVERT_EXTRA) return 0;
  char* block = ed_xmalloc((size_t)CACHE_RDWR_SZ);
  OldFormatScan scan = {0, 1};
  long done = 0;
  while (done < size && scan.ok) {
    long n = size - done < CACHE_RDWR_SZ ? size - done : CACHE_RDWR_SZ;
    /* A failed read says nothing about the content, so it gives -1 and not 0: load_header then
       leaves the file where it is and does not move it aside. */
    if (sys_pread(ec->fd, block, n, done) != n) {
      free(block);
      return -1;
    }
    old_scan_block(&scan, block, n);
    done += n;
  }
  if (!old_scan_finish(&scan, size)) {
    free(block);
    return 0;
  }

  /* A second record lets open_locked and write_header serve the temporary file, which thereby gets
     its own lock before it takes over the path. */
  EventCache tmp;
  cache_constructor(&tmp);
  tmp.file_path = with_suffix(ec->file_path, CACHE_SUFFIX_TMP);
  /* A file of 1000 bytes gets maxsz 9246, head 54 and tail 1054, which leaves 8192 bytes free. */
  tmp.maxsz = size + CACHE_HDR_SZ + CACHE_CONVERT_EXTRA;
  int ok = open_locked(&tmp, 0, O_TRUNC);
  for (done = 0; ok && done < size;) {
    long n = size - done < CACHE_RDWR_SZ ? size - done : CACHE_RDWR_SZ;
    ok = sys_pread(ec->fd, block, n, done) == n && sys_pwrite(tmp.fd, block, n, CACHE_HDR_SZ + done) == n;
    done += n;
  }
  ok = ok && write_header(&tmp, CACHE_HDR_SZ, size + CACHE_HDR_SZ);
  ok = ok && sys_rename(tmp.file_path, ec->file_path);
  free(block);
  if (!ok) {
    /* Without a descriptor the temporary file was not opened or is locked by someone else, so it
       is left alone. */
    if (tmp.fd >= 0) sys_remove(tmp.file_path);
    cache_destructor(&tmp);
    return -1;
  }
  sys_close_file(ec->fd);
  /* The descriptor moves over together with its lock. Setting tmp.fd to -1 keeps the destructor
     from closing it. */
  ec->fd = tmp.fd;
  tmp.fd = -1;
  cache_destructor(&tmp);
  ec->maxsz = size + CACHE_HDR_SZ + CACHE_CONVERT_EXTRA;
  ec->head = CACHE_HDR_SZ;
  ec->tail = size + CACHE_HDR_SZ;
  ec->disk_head = ec->head;
  ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_CONVERTED, ec->file_path, size);
  return 1;
}

/* Takes the header of the open file (or makes one): 1, or 0. */
static int load_header(EventCache* ec, long configured) {
  long size = sys_get_file_size2(ec->fd);
  if (size < 0) return 0;
  if (size == 0) return start_empty(ec, configured);

  char text[CACHE_HDR_SZ];
  /* A file shorter than a header is still read, because it may be a short buffer of the
     header-less format. */
  long n = size < CACHE_HDR_SZ ? size : CACHE_HDR_SZ;
  if (sys_pread(ec->fd, text, n, 0) != n) return 0;
  long maxsz = 0, head = 0, tail = 0;
  if (n == CACHE_HDR_SZ && cache_parse_header(text, &maxsz, &head, &tail)) {
    if (!cache_header_is_valid(maxsz, head, tail, size)) {
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_BAD_HEADER, ec->file_path, maxsz, head, tail, size);
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_CORRUPTED);
      /* The size in a damaged header cannot be used, so the new buffer gets the configured one. */
      ec->maxsz = configured;
      return cache_move_aside(ec);
    }
    if (maxsz != configured) {
      ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_SIZE_DIFFERS, maxsz, configured);
      if (maxsz > configured)
        ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_SIZE_GREATER, maxsz, configured);
    }
    ec->maxsz = maxsz;
    /* disk_head keeps what the file really says, even if head becomes 0 below. The difference
       makes the next sync with pending bytes rewrite the header before it writes events. */
    ec->disk_head = head;
    /* Head on tail at the start of the area reads as empty. */
    if (head != 0 && head == tail && head == CACHE_HDR_SZ) head = 0;
    ec->head = head;
    ec->tail = tail;
    return 1;
  }
  /* A file that begins like a header has a damaged one: it is not data of
   * the header-less format. */
  size_t tag = (size_t)(n < CACHE_HDR_TAG_SZ ? n : CACHE_HDR_TAG_SZ);
  /* Just the bytes present are compared, so a file cut off after "max" also counts as a damaged
     header. */
  int header_like = memcmp(text, CACHE_HDR_MAXSZ_TAG, tag) == 0;
  int rc = header_like ? 0 : convert_old_format(ec, size);
  if (rc > 0) return 1;
  if (rc < 0) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_CONVERT);
    return 0;
  }
  ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_NOT_EVENTS, ec->file_path);
  ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_CORRUPTED);
  ec->maxsz = configured;
  return cache_move_aside(ec);
}

int cache_open_resolved(EventCache* ec, const char* resolved, long maxsize, int persistence) {
  /* Opening over an open buffer is refused, since the destructor below would discard its unsynced
     bytes. */
  if (!ec || cache_is_open(ec)) return 0;
  if (persistence && (!resolved || !*resolved)) return 0;
  if (maxsize < MIN_CACHE_SZ) {
    ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_TOO_SMALL, maxsize, MIN_CACHE_SZ);
    ED_DIAG(ED_DIAG_WARNING, CACHE_MODULE, CACHE_MSG_SET_MIN);
    maxsize = MIN_CACHE_SZ;
  }
  if (maxsize > MAX_CACHE_SZ) maxsize = MAX_CACHE_SZ;
  struct CacheController* owner = ec->pCC;
  cache_destructor(ec);
  ec->pCC = owner;

  if (!persistence) {
    ec->persistence = 0;
    ec->maxsz = maxsize;
    /* One byte more than the area, for the terminator that mem_append puts after the last event. */
    ec->buf_size = maxsize + 1;
    ec->buf = ed_xcalloc(1, (size_t)ec->buf_size);
    /* buf[0] stands for offset 54, so head and tail mean the same in memory as in a file. */
    ec->head_at_read = CACHE_HDR_SZ;
    return 1;
  }

  ec->persistence = 1;
  ec->file_path = ed_xstrdup(resolved);
  if (!open_locked(ec, 1, 0) || !load_header(ec, maxsize)) {
    cache_destructor(ec);
    ec->pCC = owner;
    return 0;
  }
  ec->read_only = 0;
  /* Nothing pending at open gives 0, which cache_done_with_ev_cached_at_open reports as done from
     the start. */
  ec->tail_on_open = ec->head != 0 ? ec->tail : 0;
  ec->head_at_read = ec->head;
  ec->bytes_read = ec->curr_pos = ec->curr_step_no = 0;
  ec->tail_to_write = ec->bytes_to_write = 0;
  return 1;
}

int cache_open_file(EventCache* ec, const char* path, long maxsize, int persistence) {
  if (!persistence) return cache_open_resolved(ec, NULL, maxsize, 0);
  if (!path || !*path) return 0;
  char resolved[PATH_MAX];
  if (cu_root_path(path, resolved, sizeof resolved) != 0) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_PATH, path);
    return 0;
  }
  return cache_open_resolved(ec, resolved, maxsize, 1);
}

int cache_reopen_file_f(EventCache* ec) {
  if (!ec) return 0;
  if (!ec->file_path) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_REOPEN_NULL);
    return 0;
  }
  /* The old descriptor must go first: its flock would make the lock on the second open fail. If
     the open fails, fd stays -1 and a later sync tries again. */
  if (ec->fd >= 0) sys_close_file(ec->fd);
  ec->fd = -1;
  if (!open_locked(ec, 1, 0)) return 0;
  /* A file that came back without a header gets a new one at the next sync. */
  if (sys_get_file_size2(ec->fd) < CACHE_HDR_SZ) ec->disk_head = -1;
  return 1;
}

/* ---- queries ---- */

int cache_is_open(const EventCache* ec) {
  /* A file buffer is judged by its path and not its descriptor, so it still counts as open after a
     failed reopen and can recover. */
  return ec && (ec->file_path != NULL || (!ec->persistence && ec->buf != NULL));
}

/* An event in the write buffer does not count yet: head stays 0 until a sync has stored it. */
int cache_is_empty(const EventCache* ec) { return !cache_is_open(ec) || ec->head == 0; }

long cache_max_size(const EventCache* ec) { return cache_is_open(ec) ? ec->maxsz : 0; }

const char* cache_file_name(const EventCache* ec) { return cache_is_open(ec) ? ec->file_path : NULL; }

long cache_pending_bytes(const EventCache* ec) {
  if (!cache_is_open(ec) || ec->head == 0) return 0;
  if (ec->head < ec->tail) return ec->tail - ec->head;
  /* With maxsz 8192, head 8000 and tail 100, this is 192 bytes up to the end plus 46 from offset
     54, so 238. Head equal to tail gives the whole area, which is why an append must not end at
     the head. */
  return (ec->maxsz - ec->head) + (ec->tail - CACHE_HDR_SZ);
}

long cache_free_space(const EventCache* ec) {
  if (!cache_is_open(ec)) return 0;
  return ec->maxsz - CACHE_HDR_SZ - cache_pending_bytes(ec);
}

long cache_curr_step_no(const EventCache* ec) { return cache_is_open(ec) ? ec->curr_step_no : 0; }

int cache_done_with_ev_cached_at_open(const EventCache* ec) {
  return cache_is_open(ec) && ec->tail_on_open == 0;
}

int cache_will_wrap(const EventCache* ec, long n) {
  if (!cache_is_open(ec) || ec->head == 0) return 0;
  /* Free space does not account for bytes waiting in the write buffer, so they are subtracted
     here, as in cache_append_event_l. */
  long room = cache_free_space(ec) - ec->bytes_to_write;
  ED_DIAG(ED_DIAG_TRACE2, CACHE_MODULE, CACHE_MSG_WILL_WRAP, n, ec->maxsz - ec->tail, ec->head, ec->tail,
          ec->curr_pos);
  /* Equality counts as wrapping because one byte must stay free: with room for 100, an event of 99
     fits and one of 100 drops older events. */
  return room <= n;
}

/* ---- writing ---- */

static int mem_append(EventCache* ec, const char* bytes, long n) {
  /* The caller has limited n to maxsz - 55, so an emptied area has room and the loop needs no
     check of its own for that. */
  while (cache_free_space(ec) <= n)
    if (!cache_step_file(ec)) return 0;
  memcpy(ec->buf + ec->bytes_read, bytes, (size_t)n);
  ec->bytes_read += n;
  ec->buf[ec->bytes_read] = '\0';
  /* The memory area does not wrap: events lie in one run from buf[0]. With 100 bytes held,
     appending 50 sets the tail to 204. */
  ec->head = CACHE_HDR_SZ;
  ec->tail = CACHE_HDR_SZ + ec->bytes_read;
  return 1;
}

int cache_append_event_l(EventCache* ec, const char* bytes, long n) {
  if (!cache_is_open(ec) || !bytes || n <= 0) return 0;
  if (n > CACHE_MAX_EVENT_SZ) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_TOO_LONG, n, CACHE_MAX_EVENT_SZ);
    return 0;
  }
  /* One byte of the area always stays free (see ed_cache.h). */
  if (n > ec->maxsz - CACHE_HDR_SZ - 1) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_LARGER, n, ec->maxsz - CACHE_HDR_SZ - 1);
    return 0;
  }
  if (!ec->persistence) return mem_append(ec, bytes, n);

  /* Waiting bytes are synced before anything is removed. With 500 bytes free, 200 waiting and n
     400, the sync leaves 300 free, and the next rounds remove old events until more than 400 are
     free. */
  while (cache_free_space(ec) - ec->bytes_to_write <= n) {
    if (ec->bytes_to_write > 0) {
      if (!cache_sync(ec, 0)) return 0;
    } else if (!cache_step_file(ec)) {
      /* A file found damaged while room is made is moved aside; the new,
       * empty one takes the event. */
      if (ec->head != 0) return 0;
    }
  }
  /* Allocated on first use, and again after a failed cache_sync has freed it. */
  if (!ec->wbuf) {
    ec->wbuf = ed_xmalloc((size_t)CACHE_RDWR_SZ);
    ec->tail_to_write = ec->bytes_to_write = 0;
  }
  /* An event is at most half the size of the write buffer, so it fits once the sync has emptied
     it. */
  if (CACHE_RDWR_SZ - ec->bytes_to_write < n) {
    ED_DIAG(ED_DIAG_TRACE0, CACHE_MODULE, CACHE_MSG_WBUF_SYNC);
    if (!cache_sync(ec, 0)) return 0;
  }
  if (ec->tail == 0) ec->tail = CACHE_HDR_SZ;
  /* The first event of a batch fixes where the batch goes. Later ones just follow it in wbuf, as
     the tail does not move until the sync; wrapping is also left to the sync. */
  if (ec->bytes_to_write == 0) ec->tail_to_write = ec->tail;
  memcpy(ec->wbuf + ec->bytes_to_write, bytes, (size_t)n);
  ec->bytes_to_write += n;
  return 1;
}

int cache_append_event(EventCache* ec, const char* text) {
  return text ? cache_append_event_l(ec, text, (long)strlen(text)) : 0;
}

/* ---- sync ---- */

/* One attempt: the pending bytes, then the header; the offsets change only
 * when every write succeeded. */
static int sync_once(EventCache* ec, int retry) {
  if ((retry == 1 || ec->fd < 0) && !cache_reopen_file_f(ec)) return 0;
  long n = ec->bytes_to_write;
  /* A truncated file stays empty until it gets an event. */
  if (n == 0 && ec->head == 0 && ec->disk_head < 0) return 1;
  /* The new offsets stay in locals until the end, so a failed attempt leaves the record fit for a
     retry. */
  long new_head = ec->head, new_tail = ec->tail;
  if (n > 0) {
    /* Events an append dropped are dropped from the header before their
     * bytes are overwritten, and a file without a header gets one first,
     * so that a crash in between leaves a readable file. */
    if (ec->disk_head != ec->head && (ec->disk_head != 0 || ec->head != 0)) {
      if (!write_header(ec, ec->head, ec->head ? ec->tail : 0) || !sys_sync_file(ec->fd)) {
        ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_3);
        return 0;
      }
      ec->disk_head = ec->head;
    }
    long room = ec->maxsz - ec->tail_to_write;
    /* With maxsz 8192, a batch of 200 bytes for offset 8100 is split: 92 bytes go there and 108 to
       offset 54, so the data ends at 162. */
    long first = n < room ? n : room;
    if (sys_pwrite(ec->fd, ec->wbuf, first, ec->tail_to_write) != first) {
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_1);
      return 0;
    }
    if (n > first && sys_pwrite(ec->fd, ec->wbuf + first, n - first, CACHE_HDR_SZ) != n - first) {
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_2);
      return 0;
    }
    /* The events reach the disk before the header that takes them in. */
    if (!sys_sync_file(ec->fd)) {
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_2);
      return 0;
    }
    /* The buffer was empty, so the oldest event is the first of this batch, wherever the previous
       tail had left it. */
    if (new_head == 0) new_head = ec->tail_to_write;
    new_tail = cache_wrap(ec, ec->tail_to_write + n);
  }
  /* Reached with no pending bytes as well: this is how removals made in memory get into the file. */
  if (!write_header(ec, new_head, new_tail) || !sys_sync_file(ec->fd)) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_3);
    return 0;
  }
  ec->head = new_head;
  ec->tail = new_tail;
  ec->bytes_to_write = 0;
  ec->disk_head = new_head;
  return 1;
}

int cache_sync(EventCache* ec, int retry) {
  if (!cache_is_open(ec)) return 0;
  /* A memory buffer takes its events directly on append, so there is nothing to write. */
  if (!ec->persistence) return 1;
  int ok = sync_once(ec, retry);
  /* No second attempt when fd is -1: the first one already failed at reopening the file. */
  if (!ok && retry == 0 && ec->fd >= 0) ok = sync_once(ec, 1);
  if (!ok && ec->bytes_to_write > 0) {
    ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_SYNC_DISCARD, ec->bytes_to_write);
    /* Head and tail were not advanced, so events synced earlier stay available; just the unsynced
       batch is lost. */
    ec->bytes_to_write = 0;
    free(ec->wbuf);
    ec->wbuf = NULL;
  }
  return ok;
}

int cache_truncate(EventCache* ec) {
  if (!cache_is_open(ec)) return 0;
  if (ec->persistence) {
    if (ec->fd < 0 && !cache_reopen_file_f(ec)) return 0;
    if (!sys_truncate(ec->fd, 0)) {
      ED_DIAG(ED_DIAG_ERROR, CACHE_MODULE, CACHE_MSG_TRUNCATE, ec->file_path);
      return 0;
    }
    free(ec->buf);
    ec->buf = NULL;
    ec->buf_size = 0;
    /* With no header recorded, a sync without events leaves the file at 0 bytes, and the first one
       with events writes a header before them. */
    ec->disk_head = -1;
  } else if (ec->buf) {
    ec->buf[0] = '\0';
  }
  ec->head = ec->tail = ec->tail_on_open = 0;
  /* A memory buffer keeps its base of 54 for buf[0], as set at open. */
  ec->head_at_read = ec->persistence ? 0 : CACHE_HDR_SZ;
  ec->bytes_read = ec->curr_pos = 0;
  /* Events not yet synced are dropped too; otherwise the next sync would bring them back. */
  ec->tail_to_write = ec->bytes_to_write = 0;
  return 1;
}
