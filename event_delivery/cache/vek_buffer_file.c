/* Library functions on event buffer files. */
#include "vek_buffer_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <qn/root_path.h>

#include "ed_cache_internal.h"
#include "ed_cc.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sysfile.h"
#include "vek_buffer_settings.h"
#include "vek_handle.h"
#include "vek_normalize.h"

/* Keeps a handle's event buffer record and writes events into buffer files without sending them. A
   configuration path is first resolved under the path root, and the resolved text decides whether
   a buffer that is already open can be reused. Writing goes to the handle's own buffer when that
   one fits, otherwise to a buffer opened for the single call. Settings not yet read are read on
   first use. */
#define BUFFER_FILE_MODULE "ed_cache"
#define BUFFER_FILE_MSG_PATH "buffer file path cannot be resolved under the path root [%s]"

EventCache* vek_handle_cache(VekHandle* handle) {
  if (!handle) return NULL;
  if (!handle->cacheHandler) handle->cacheHandler = cache_new();
  return handle->cacheHandler;
}

/* The pointer is cleared, so a second call does nothing and a later vek_handle_cache makes a fresh
   record. */
void vek_handle_cache_release(VekHandle* handle) {
  if (!handle || !handle->cacheHandler) return;
  cache_free(handle->cacheHandler);
  handle->cacheHandler = NULL;
}

/* The path under the path root into out (PATH_MAX): 1, or 0. */
static int resolve(const char* path, char* out) {
  if (cu_root_path(path, out, PATH_MAX) != 0) {
    ED_DIAG(ED_DIAG_ERROR, BUFFER_FILE_MODULE, BUFFER_FILE_MSG_PATH, path);
    return 0;
  }
  return 1;
}

/* 1 when `ec` is open as a file buffer on the resolved path. */
static int open_on_path(const EventCache* ec, const char* resolved) {
  return cache_is_open(ec) && ec->persistence && ec->file_path && strcmp(ec->file_path, resolved) == 0;
}

int vek_buffer_open_on(EventCache* ec, const char* path, long maxsize, int persistence) {
  if (!ec) return 0;
  if (!persistence) {
    if (cache_is_open(ec) && !ec->persistence) return 1;
    if (cache_is_open(ec)) (void)cache_sync(ec, 0);
    /* The record is reset for reuse, so its controller link is carried across the destructor by
       hand. */
    struct CacheController* owner = ec->pCC;
    cache_destructor(ec);
    ec->pCC = owner;
    return cache_open_file(ec, NULL, maxsize, 0);
  }
  char resolved[PATH_MAX];
  /* The path is checked before the old buffer is closed: an empty or unresolvable path returns 0
     and leaves an open buffer as it was. */
  if (!path || !*path || !resolve(path, resolved)) return 0;
  if (open_on_path(ec, resolved)) return 1;
  if (cache_is_open(ec)) (void)cache_sync(ec, 0);
  struct CacheController* owner = ec->pCC;
  cache_destructor(ec);
  ec->pCC = owner;
  return cache_open_resolved(ec, resolved, maxsize, 1);
}

/* Appends and syncs each event of text to ec: bytes written, or -1. */
static int append_events(EventCache* ec, const char* text) {
  long total = 0;
  const char* p = text;
  /* Only text up to the last 0x01 is written: terminated events "a" and "bb" followed by a bare
     "c" add 2 + 3 = 5 bytes, and the "c" is dropped. A failure part-way ends the loop, but the
     bytes already stored are still reported. */
  for (const char* end; (end = strchr(p, CACHE_EVENT_END)) != NULL; p = end + 1) {
    long n = (long)(end - p) + 1;
    if (!cache_append_event_l(ec, p, n) || !cache_sync(ec, 0)) break;
    total += n;
  }
  if (total > 0) return total > INT_MAX ? INT_MAX : (int)total;
  return -1;
}

int common_buffer_event_to_file_hack(VekHandle* handle, const char* text, const char* path, int force) {
  if (!handle || !handle->agentInfo || !text) return -1;
  if ((unsigned char)text[0] == VEK_UTF8_MARKER) text++;
  AgentInfo* info = handle->agentInfo;
  if (!info->initialized) vek_buffer_init(info);
  if (!force && !info->do_buffer) return -1;
  if (!path) path = info->buffer_path;
  EventCache* own = vek_handle_cache(handle);
  CacheController* cc = handle->cacheController;

  if (!info->persistence) {
    if (cc && cache_is_open(own) && !own->persistence) return cc_append_events(cc, text);
    if (!cache_is_open(own) && !cache_open_file(own, NULL, info->max_size, 0)) return -1;
    return append_events(own, text);
  }
  char resolved[PATH_MAX];
  if (!path || !*path || !resolve(path, resolved)) return -1;
  /* A buffer file is locked while open, so the handle's own buffer has to be used here; opening
     the same file a second time would be refused. */
  if (open_on_path(own, resolved)) return cc ? cc_append_events(cc, text) : append_events(own, text);
  EventCache temporary;
  cache_constructor(&temporary);
  if (!cache_open_resolved(&temporary, resolved, info->max_size, 1)) return -1;
  int rc = append_events(&temporary, text);
  cache_destructor(&temporary);
  return rc;
}

int common_buffer_event_to_file(VekHandle* handle, const char* text, const char* path) {
  return common_buffer_event_to_file_hack(handle, text, path, 0);
}

int common_buffer_event(VekHandle* handle, const char* text) {
  return common_buffer_event_to_file_hack(handle, text, NULL, 0);
}

long vek_event_buffer_size(VekHandle* handle, const char* path, int* fd) {
  /* Set first, so that a failing return leaves the caller with -1 and not a stale descriptor. */
  if (fd) *fd = -1;
  if (!path && handle && handle->agentInfo) {
    if (!handle->agentInfo->initialized) vek_buffer_init(handle->agentInfo);
    path = handle->agentInfo->buffer_path;
  }
  char resolved[PATH_MAX];
  if (!path || !*path || !resolve(path, resolved)) return -1;
  int d = sys_open_file(resolved, O_RDWR);
  if (d < 0) return -1;
  long size = sys_get_file_size2(d);
  /* The descriptor stays open only when the size is known and the caller asked for it. */
  if (size < 0 || !fd) {
    sys_close_file(d);
    return size;
  }
  *fd = d;
  return size;
}
