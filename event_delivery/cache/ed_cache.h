/* The event buffer: events not yet delivered, kept in a bounded circular
 * file that survives restarts (or, without persistence, in a bounded area
 * in memory). Events are appended at the tail and read and removed at the
 * head; when the buffer is full the oldest whole events make room.
 *
 * File format (docs/formats/event-buffer.md): a 54-byte text header
 * "maxsz: %10ld\nhead : %10ld\ntail : %10ld\n", then the circular event area
 * [54, maxsz). An event is its bytes followed by 0x01. head 0 means empty.
 *
 * Guarantees of the file buffer:
 *   - the header on disk always describes bytes that are on disk: event
 *     bytes are written before the header that covers them, and events that
 *     an append drops to make room are dropped from the header before their
 *     bytes are overwritten. After a crash the file holds every event whose
 *     sync succeeded and had not been removed, in order, none twice;
 *   - the in-memory offsets advance only after every write of a sync has
 *     succeeded;
 *   - the file is locked (flock, exclusive, not waiting) while open, so a
 *     second open of the same file, in this or another process, fails;
 *   - a header is checked before use (sizes and offsets inside the file); a
 *     file that fails, or that holds neither a header nor event-like data of
 *     the older header-less format, is moved aside to path + ".corrupt" and
 *     a new buffer started;
 *   - an append never ends exactly at the head, so a full area is never
 *     taken for an empty one;
 *   - an event larger than the area (or than 16384 bytes) is refused (0).
 *
 * Ownership: an EventCache owns its path copy, buffers and descriptor.
 * Texts handed out (events, packets, dumps) belong to the caller (free, or
 * vek_free_func).
 * Thread safety: none of its own. Every call on one EventCache must be
 * serialised by its user (the cache controller's lock).
 * Memory exhaustion ends the process through fatal_memory_error.
 */
#ifndef ED_CACHE_H
#define ED_CACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_HDR_FORMAT "maxsz: %10ld\nhead : %10ld\ntail : %10ld\n"
#define CACHE_HDR_MAXSZ_TAG "maxsz: "
#define CACHE_HDR_HEAD_TAG "head : "
#define CACHE_HDR_TAIL_TAG "tail : "
/* Header length, and the start of the event area. */
#define CACHE_HDR_SZ 54L
#define CACHE_HDR_LINE_SZ 18
#define CACHE_HDR_TAG_SZ 7
#define CACHE_HDR_NUMBER_SZ 10
/* Smallest buffer. */
#define MIN_CACHE_SZ 8192L
/* Largest buffer this implementation opens (offsets fit 32 bits). */
#define MAX_CACHE_SZ 2147483647L
/* Block size of file reads and of the write buffer. */
#define CACHE_RDWR_SZ 32768L
/* Longest event, its 0x01 included. */
#define CACHE_MAX_EVENT_SZ 16384L
/* Block size used when an old-format file is converted. */
#define CACHE_CONVERT_BLOCK_SZ 8192L
/* Room added to an old-format file's length: maxsz = L + 54 + 8192. */
#define CACHE_CONVERT_EXTRA 8192L
#define CACHE_EVENT_END 0x01
#define CACHE_SUFFIX_BAK ".bak"
#define CACHE_SUFFIX_CORRUPT ".corrupt"
#define CACHE_SUFFIX_TMP ".TMPXYZ"

/* The header as it lies in the file: three lines of 18 ASCII bytes
 * (7-byte tag, 10-digit decimal right-aligned with blanks, line feed). */
typedef struct CacheHeaderText {
  char maxsz[CACHE_HDR_LINE_SZ];
  char head[CACHE_HDR_LINE_SZ];
  char tail[CACHE_HDR_LINE_SZ];
} CacheHeaderText;

#ifdef __cplusplus
static_assert(sizeof(CacheHeaderText) == CACHE_HDR_SZ, "buffer header is 54 bytes");
#else
_Static_assert(sizeof(CacheHeaderText) == CACHE_HDR_SZ, "buffer header is 54 bytes");
#endif

struct CacheController;

typedef struct EventCache {
  char* file_path; /* resolved path (owned); null for a memory buffer */
  int fd;          /* -1 when closed */
  long maxsz;
  long head;           /* offset of the oldest pending event; 0 = empty */
  long tail;           /* offset just past the newest synced event; 0 = never held one */
  long tail_on_open;   /* the tail at open when events were pending; 0 once the head reached it */
  long head_at_read;   /* file offset of buf[0] */
  long bytes_read;     /* valid bytes in buf */
  char* buf;           /* read buffer (memory buffer: the event area itself) */
  long buf_size;       /* allocated bytes of buf, terminator included */
  long curr_pos;       /* read position inside buf */
  long curr_step_no;   /* removals since open */
  long tail_to_write;  /* file offset where the pending bytes go */
  long bytes_to_write; /* bytes in wbuf not yet in the file */
  char* wbuf;          /* write buffer (file buffers) */
  int read_only;
  int persistence; /* 1 file, 0 memory */
  struct CacheController* pCC;
  long disk_head; /* head as the header on disk has it; -1 when the file holds no header */
} EventCache;

/* Callback of cache_dump: `event` (zero-terminated, its 0x01 included),
 * whether it is still pending; return 0 to stop. */
typedef int (*CacheDumpFn)(const char* event, int pending, void* argument);

/* ---- header text ---- */

/* Writes the 54 header bytes and a terminator into out (55 bytes); 1, or 0
 * when a number does not fit its 10 digits. */
int cache_format_header(char* out, long maxsz, long head, long tail);
/* Parses 54 bytes written by cache_format_header: 1 with the numbers, else 0. */
int cache_parse_header(const char* bytes, long* maxsz, long* head, long* tail);
/* 1 when the numbers describe a usable buffer in a file of `file_size`
 * bytes: MIN_CACHE_SZ <= maxsz <= MAX_CACHE_SZ, head and tail 0 or inside
 * [54, maxsz), a pending head with a tail, and the pending bytes inside the
 * file. */
int cache_header_is_valid(long maxsz, long head, long tail, long file_size);
/* 1 when `n` bytes look like a buffer of the older header-less format:
 * whole events of 2..16384 bytes, each ending in 0x01, no zero byte. */
int cache_old_format_is_event_like(const char* bytes, long n);

/* ---- lifecycle ---- */

void cache_constructor(EventCache* ec);
/* Releases path and buffers, closes the file (unsynced bytes are lost;
 * sync first), and constructs again. */
void cache_destructor(EventCache* ec);
/* A new constructed record / destructs and frees one (null is ignored). */
EventCache* cache_new(void);
void cache_free(EventCache* ec);

/* Opens the buffer (it must not be open): a file buffer on `path` (resolved
 * under the path root; ".bak" restored when the file is missing; missing
 * directories made), or with persistence 0 a memory buffer. Sizes below
 * MIN_CACHE_SZ are raised to it; an existing file keeps the size in its
 * header. 1, or 0 (nothing left open). */
int cache_open_file(EventCache* ec, const char* path, long maxsize, int persistence);
/* Closes and opens the file again (offsets kept); 1 when open afterwards. */
int cache_reopen_file_f(EventCache* ec);
/* Empties the buffer; a file buffer's file becomes 0 bytes long. 1, or 0. */
int cache_truncate(EventCache* ec);
/* Copies the pending events, oldest first, into a new file of `size`
 * (path + ".TMPXYZ"; a smaller size keeps the newest events that fit) that
 * then replaces the file in one rename: 0 done (or the same size), 1 failed
 * before the new file was complete, 2 it could not be put in place. On
 * failure the old buffer is as it was and the temporary file is removed. */
int cache_resize_file(EventCache* ec, long size);
/* Writes pending bytes and the header. retry 1 reopens the file first.
 * A failure with retry 0 is retried once with a reopened file; when that
 * fails too, the pending bytes are discarded. 1, or 0. */
int cache_sync(EventCache* ec, int retry);

/* ---- queries (0 / null for a buffer that is not open) ---- */

int cache_is_open(const EventCache* ec);
int cache_is_empty(const EventCache* ec); /* 1 also when not open */
long cache_max_size(const EventCache* ec);
const char* cache_file_name(const EventCache* ec);
long cache_free_space(const EventCache* ec);
/* Bytes of pending events (synced ones; plus unsynced ones for memory). */
long cache_pending_bytes(const EventCache* ec);
long cache_curr_step_no(const EventCache* ec);
int cache_done_with_ev_cached_at_open(const EventCache* ec);
/* 1 when appending n bytes would drop pending events (the sender's current
 * one among them); the cache controller then holds its wrap lock. */
int cache_will_wrap(const EventCache* ec, long n);

/* ---- writing ---- */

/* Takes one event (its 0x01 included, n bytes) into the write buffer,
 * removing the oldest events while the space is short: 1, or 0 (refused:
 * empty, over 16384 bytes, larger than the area, or a failed removal or
 * sync). The event is durable only after the next successful cache_sync. */
int cache_append_event_l(EventCache* ec, const char* bytes, long n);
int cache_append_event(EventCache* ec, const char* text);

/* ---- reading and removing ---- */

/* A new copy of the current event (0x01 included, zero-terminated) and its
 * length: 1, or 0 when there is none. */
int cache_get_curr_event_l(EventCache* ec, char** event, long* length);
int cache_get_curr_event(EventCache* ec, char** event);
/* A new copy of the longest run of whole events from the current position
 * that fits in maxlen bytes (the single current event when even that one is
 * longer): 1, or 0. */
int cache_get_curr_packet_l(EventCache* ec, long maxlen, char** packet, long* length);
int cache_get_curr_packet(EventCache* ec, long maxlen, char** packet);
/* Removes the current event / the next n bytes (whole events): 1, or 0.
 * Removal changes memory only; the next cache_sync records it. */
int cache_step_file(EventCache* ec);
int cache_step_file_s(EventCache* ec, long n);
int cache_step_packet_file(EventCache* ec, long n);
/* Syncs pending bytes; 1 when the tail moved. */
int check_for_new_events(EventCache* ec);
/* Forgets what the read buffer holds (it is read again from the file). */
void cache_buffer_reset(EventCache* ec);

/* ---- utilities ---- */

/* A new text with one line per field (caller frees). */
char* dump_cache_info_str(const EventCache* ec);
/* Walks the file's events (mode 1: pending ones; mode 0: the whole area,
 * stale ones as not pending) and calls callback for each until it returns
 * 0: 1, or 0 when the file could not be read. */
int cache_dump(EventCache* ec, CacheDumpFn callback, void* argument, int mode);
/* Frees memory that the library handed out (nothing for null). */
void vek_free_func(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
