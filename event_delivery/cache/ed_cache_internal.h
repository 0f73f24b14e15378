/* Shared pieces of the event buffer's source files (not for other modules). */
#ifndef ED_CACHE_INTERNAL_H
#define ED_CACHE_INTERNAL_H

#include "ed_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_MODULE "ed_cache"
#define CACHE_MSG_CORRUPTED "The cache file appears to be corrupted. A new cache file will be created."

/* 1 for an open file buffer. */
static inline int cache_is_file(const EventCache* ec) { return ec->persistence && ec->file_path; }

/* An offset moved past the end of the area continues at its start. */
static inline long cache_wrap(const EventCache* ec, long offset) {
  return offset >= ec->maxsz ? offset - ec->maxsz + CACHE_HDR_SZ : offset;
}

/* Opens a buffer on an already resolved path (see cache_open_file). */
int cache_open_resolved(EventCache* ec, const char* resolved, long maxsize, int persistence);
/* Moves the file aside to path + ".corrupt" and starts a new, empty file
 * of the same size: 1 when the new file is in place. */
int cache_move_aside(EventCache* ec);
/* Removes n bytes at the head (whole events). */
int cache_step_results(EventCache* ec, long n);

#ifdef __cplusplus
}
#endif

#endif
