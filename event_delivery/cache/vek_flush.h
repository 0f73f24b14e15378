/* Emptying a buffer file in one call, on a handle whose own buffer is not
 * open (a handle without buffering). The file is opened as a file buffer
 * whatever the handle's "BufferEvents" says.
 *
 * Both functions treat only the events the file held when they opened it,
 * oldest first, pace themselves by "BufferFlushRate" (events per minute;
 * pauses go through the library's clock seam) and remove an event only
 * once it was delivered: an event whose send fails, or that the caller's
 * function does not take, stays in the file with every later one, and the
 * flush ends there. Each removal is recorded in the file before the next
 * event is sent, so a crash resends at most the event in flight.
 *
 * Thread safety: as the handle; a second vek_flush_events_from_file on the
 * same handle while one runs is refused.
 */
#ifndef VEK_FLUSH_H
#define VEK_FLUSH_H

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vek_flush_events_from_file besides the count sent. */
enum {
  VEK_FLUSH_STEP_FAILED_PACKET = -1,
  VEK_FLUSH_NO_PACKET = -2, /* kept for callers; memory exhaustion ends the process instead */
  VEK_FLUSH_STEP_FAILED_EVENT = -3
};
/* Results of vek_flush_events_from_file2. */
enum { VEK_FLUSH2_DONE = 0, VEK_FLUSH2_NOT_OPENED = 1, VEK_FLUSH2_REFUSED = 2 };

/* Sends the file's events through the handle's active transport (no
 * retries, no fail-over), one by one or, with "MaxPacketSize", in packets of
 * whole events. Path null: the configured "BufEvtPath". The number of
 * events sent; 0 also when the flush is refused (one runs already, the
 * handle buffers itself) or the buffer cannot be opened; -1 or -3 when a
 * delivered event could not be removed (it may be sent again later). An
 * emptied file is truncated; one left with events is resized to the
 * configured "BufEvtMaxSize" when its size differs. */
int vek_flush_events_from_file(VekHandle* handle, const char* path);

typedef int (*vek_flush_fn)(const char* event, void* argument);
/* Hands each event (0x01 included, zero-terminated) to function, which
 * returns non-zero when it took it. 0 done (the file emptied and
 * truncated); 1 the buffer cannot be opened or a taken event could not be
 * removed; 2 the function refused an event (it and every later one stay). */
int vek_flush_events_from_file2(VekHandle* handle, const char* path, vek_flush_fn function, void* argument);

/* Pacing of a flush rate r: events per interval (0 = no pacing) and the
 * interval in seconds. */
void vek_flush_pacing(int rate, int* count, int* seconds);

#ifdef __cplusplus
}
#endif

#endif
