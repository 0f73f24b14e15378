/* Allocation wrappers with optional allocation tracking.
 *
 * The plain wrappers keep the allocator's errno visible after a failure.
 * Tracking records entries only while a tracking lock is installed
 * (_set_mem_tracking_lock); nothing in the library installs one.
 */
#ifndef ED_MEM_H
#define ED_MEM_H

#include <stddef.h>

#include "ed_threads.h"

#ifdef __cplusplus
extern "C" {
#endif

void* doMalloc(size_t size);               /* null for 0 or failure */
void* doCalloc(size_t count, size_t size); /* null when either is 0 or failure */
void* doRealloc(void* block, size_t size); /* null (block untouched) for null/0/failure */
char* doStrdup(const char* text);          /* null for null or failure */
void doFree(void* block);

/* Installs the memory lock on the first call; later calls are ignored until
 * freeMemoryHandler. */
void initMemoryHandler(EdLock* lock);
void freeMemoryHandler(void);

void* dbgMalloc(const char* file, int line, size_t size);
void* dbgCalloc(const char* file, int line, size_t count, size_t size);
void* dbgRealloc(const char* file, int line, void* block, size_t size);
char* dbgStrdup(const char* file, int line, const char* text);
void dbgFree(const char* file, int line, void* block);

/* Installs (or with null removes) the tracking lock. */
void _set_mem_tracking_lock(EdLock* lock);
void _dump_mem_list(const char* path);
void _rmv_mem_list(void);
void _rmv_mem_entry(void* block);
void _add_mem_entry(void* block, const char* file, int line, size_t size);

/* Writes "Memory allocation failure, exiting...\n" to stderr and ends the
 * process with exit status 1. */
void fatal_memory_error(void)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

/* Allocation that cannot fail: ends the process through fatal_memory_error. */
void* ed_xmalloc(size_t size);
void* ed_xcalloc(size_t count, size_t size);
char* ed_xstrdup(const char* text);

#ifdef __cplusplus
}
#endif

#endif
