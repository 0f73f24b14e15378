/* Library functions on event buffer files: the handle's buffer record, and
 * writing events straight into a buffer file without sending them.
 *
 * Paths are configuration paths, resolved under the path root; a null path
 * means the handle's configured "BufEvtPath".
 *
 * Thread safety: as the handle. Writes into the handle's own buffer go
 * through its cache controller (and its lock) when it has one. A buffer
 * file that another handle or process has open is refused (it is locked).
 */
#ifndef VEK_BUFFER_FILE_H
#define VEK_BUFFER_FILE_H

#include "ed_cache.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle's buffer record (its cacheHandler), made closed when missing.
 * Made and released only while the handle is created, flushed or
 * destroyed. */
EventCache* vek_handle_cache(VekHandle* handle);
/* Closes and frees the handle's buffer record (handle destruction). */
void vek_handle_cache_release(VekHandle* handle);
/* Opens `ec` on a configuration path (persistence 1) or in memory; a buffer
 * already open the same way on the same path is kept as it is, one open
 * otherwise is synced and closed first. 1, or 0. */
int vek_buffer_open_on(EventCache* ec, const char* path, long maxsize, int persistence);

/* Appends the events of `text` (a leading 0x03 skipped; each event up to and
 * including an 0x01) to the buffer file at `path` and syncs each: the bytes
 * written, or -1 when none was (also without `force` when buffering is
 * off). The handle's own buffer is used when it is open on that path, or,
 * without persistence, the handle's memory buffer; otherwise a buffer is
 * opened on the path for the call. */
int common_buffer_event_to_file_hack(VekHandle* handle, const char* text, const char* path, int force);
int common_buffer_event_to_file(VekHandle* handle, const char* text, const char* path);
int common_buffer_event(VekHandle* handle, const char* text);

/* Size of the buffer file in bytes, or -1 (no path, cannot be opened or
 * measured). With `fd` the open descriptor (read and write) is handed to
 * the caller, who closes it. */
long vek_event_buffer_size(VekHandle* handle, const char* path, int* fd);

#ifdef __cplusplus
}
#endif

#endif
