/* Allocation wrappers, optional serialising lock and allocation tracking. */
#include "ed_mem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Puts malloc, calloc, realloc, strdup and free behind one optional lock, and keeps a separate
   linked list of recorded blocks for leak reports. The dbg functions allocate through the plain
   wrappers and then add or remove a list entry carrying the caller's file and line. The two locks
   are independent: a null memory lock means the calls run unlocked, a null tracking lock means
   nothing is recorded. The ed_x functions use neither lock and end the process instead of
   returning null. */
#define MEM_TIME_LEN 16
#define MEM_FATAL_TEXT "Memory allocation failure, exiting...\n"

typedef struct MemEntry {
  void* ptr;
  /* The string must outlive the entry, as a __FILE__ literal does. */
  const char* file; /* not copied */
  char allocTime[MEM_TIME_LEN];
  int line;
  size_t size;
  struct MemEntry* next;
} MemEntry;

static EdLock* memory_lock;   /* installed by initMemoryHandler; atomic pointer */
static EdLock* tracking_lock; /* atomic pointer; guards mem_list */
static MemEntry* mem_list;

static EdLock* current_memory_lock(void) { return __atomic_load_n(&memory_lock, __ATOMIC_ACQUIRE); }
static EdLock* current_tracking_lock(void) { return __atomic_load_n(&tracking_lock, __ATOMIC_ACQUIRE); }

/* Failure reports go to the library's internal message hook, which
 * discards them; only errno matters to callers. */
static void report_failure(const char* operation) { (void)operation; }

/* The swap succeeds only from null, so when two threads race here one lock is installed and the
   other is ignored. */
void initMemoryHandler(EdLock* lock) {
  EdLock* expected = NULL;
  __atomic_compare_exchange_n(&memory_lock, &expected, lock, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Taking the lock first waits for an allocation that is running under it. The lock itself is not
   destroyed and stays with whoever created it. */
void freeMemoryHandler(void) {
  EdLock* lock = current_memory_lock();
  if (!lock) return;
  takeLock(lock);
  __atomic_store_n(&memory_lock, NULL, __ATOMIC_RELEASE);
  releaseLock(lock);
}

/* The pointer is loaded once, so the same lock is taken and released even if the handler is
   removed in between. takeLock and releaseLock ignore null, which leaves the call unlocked. errno
   is saved right after the call because unlocking and reporting could overwrite it. */
#define LOCKED_CALL(result, call, name)    \
  do {                                     \
    EdLock* lock_ = current_memory_lock(); \
    takeLock(lock_);                       \
    result = call;                         \
    int saved_ = errno;                    \
    releaseLock(lock_);                    \
    if (!result) report_failure(name);     \
    errno = saved_;                        \
  } while (0)

void* doMalloc(size_t size) {
  if (size == 0) return NULL;
  void* p;
  LOCKED_CALL(p, malloc(size), "malloc");
  return p;
}

void* doCalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return NULL;
  void* p;
  LOCKED_CALL(p, calloc(count, size), "calloc");
  return p;
}

/* Size 0 is turned away here because realloc may free the block in that case, while callers rely
   on it being untouched. */
void* doRealloc(void* block, size_t size) {
  if (!block || size == 0) return NULL;
  void* p;
  LOCKED_CALL(p, realloc(block, size), "realloc");
  return p;
}

char* doStrdup(const char* text) {
  if (!text) return NULL;
  char* p;
  LOCKED_CALL(p, strdup(text), "strdup");
  return p;
}

void doFree(void* block) {
  if (!block) return;
  EdLock* lock = current_memory_lock();
  takeLock(lock);
  free(block);
  releaseLock(lock);
}

/* Removing the lock stops recording but keeps the existing entries, which _rmv_mem_list can still
   free. */
void _set_mem_tracking_lock(EdLock* lock) { __atomic_store_n(&tracking_lock, lock, __ATOMIC_RELEASE); }

void _add_mem_entry(void* block, const char* file, int line, size_t size) {
  EdLock* lock = current_tracking_lock();
  if (!block || !file || !lock) return;
  /* Uses calloc directly, so bookkeeping does not take the memory lock. If it fails, the block
     simply goes unrecorded. */
  MemEntry* e = calloc(1, sizeof *e);
  if (!e) return;
  e->ptr = block;
  e->file = file;
  e->line = line;
  e->size = size;
  time_t now = time(NULL);
  struct tm tm;
  if (localtime_r(&now, &tm)) strftime(e->allocTime, sizeof e->allocTime, "%H:%M:%S", &tm);
  takeLock(lock);
  /* New entries go to the head, so a dump lists the newest allocation first. */
  e->next = mem_list;
  mem_list = e;
  releaseLock(lock);
}

void _rmv_mem_entry(void* block) {
  EdLock* lock = current_tracking_lock();
  if (!block || !lock) return;
  takeLock(lock);
  /* Walks the links rather than the nodes, so unlinking the head needs no special case. */
  for (MemEntry** pp = &mem_list; *pp; pp = &(*pp)->next) {
    if ((*pp)->ptr == block) {
      MemEntry* gone = *pp;
      *pp = gone->next;
      free(gone);
      break;
    }
  }
  releaseLock(lock);
}

/* Detaches the whole list under the lock and frees it afterwards, which keeps the locked part
   short. The entries are freed, not the blocks they describe. */
void _rmv_mem_list(void) {
  EdLock* lock = current_tracking_lock();
  takeLock(lock);
  MemEntry* e = mem_list;
  mem_list = NULL;
  releaseLock(lock);
  while (e) {
    MemEntry* next = e->next;
    free(e);
    e = next;
  }
}

void _dump_mem_list(const char* path) {
  EdLock* lock = current_tracking_lock();
  if (!lock) return;
  /* Held for the whole report so that no entry is freed while it is being printed. */
  takeLock(lock);
  FILE* file = path ? fopen(path, "we") : NULL;
  FILE* out = file ? file : stderr;
  fprintf(out, "%8s %8s %6s %5s %s\n", "all.time", "mem. ptr", "bytes", "line ", "file");
  unsigned long total = 0;
  for (MemEntry* e = mem_list; e; e = e->next) {
    fprintf(out, "%s %p %6d %05d %s\n", e->allocTime, e->ptr, (int)e->size, e->line, e->file);
    total += (unsigned long)e->size;
  }
  fprintf(out, "\n%lu bytes leaked\n\n", total);
  fputs(
      "all.time = time of the memory allocation\n"
      "mem. ptr = memory pointer\n"
      "bytes = bytes leaked\n"
      "line = line where the memory has been allocated\n"
      "file = file where the memory has been allocated\n",
      out);
  fflush(out);
  if (file) fclose(file);
  releaseLock(lock);
}

void* dbgMalloc(const char* file, int line, size_t size) {
  void* p = doMalloc(size);
  _add_mem_entry(p, file, line, size);
  return p;
}

void* dbgCalloc(const char* file, int line, size_t count, size_t size) {
  void* p = doCalloc(count, size);
  /* If the product overflows, calloc has already failed, and _add_mem_entry ignores the null
     pointer. */
  _add_mem_entry(p, file, line, count * size);
  return p;
}

void* dbgRealloc(const char* file, int line, void* block, size_t size) {
  void* p = doRealloc(block, size);
  /* After a failure the old block is still live, so its entry must stay. */
  if (p) {
    _rmv_mem_entry(block);
    _add_mem_entry(p, file, line, size);
  }
  return p;
}

char* dbgStrdup(const char* file, int line, const char* text) {
  char* p = doStrdup(text);
  /* The recorded size leaves out the terminator: "abc" counts as 3 bytes. */
  if (p) _add_mem_entry(p, file, line, strlen(p));
  return p;
}

void dbgFree(const char* file, int line, void* block) {
  (void)file;
  (void)line;
  /* The entry goes before the block is freed. In the other order another thread could be handed
     the same address and lose its new entry. */
  _rmv_mem_entry(block);
  doFree(block);
}

void fatal_memory_error(void) {
  /* Writes straight to the descriptor, since stdio might need memory itself. */
  ssize_t ignored = write(STDERR_FILENO, MEM_FATAL_TEXT, sizeof MEM_FATAL_TEXT - 1);
  (void)ignored;
  exit(1);
}

void* ed_xmalloc(size_t size) {
  /* malloc(0) may return null, which would look like exhaustion, so at least one byte is
     requested. */
  void* p = malloc(size ? size : 1);
  if (!p) fatal_memory_error();
  return p;
}

void* ed_xcalloc(size_t count, size_t size) {
  void* p = calloc(count ? count : 1, size ? size : 1);
  if (!p) fatal_memory_error();
  return p;
}

char* ed_xstrdup(const char* text) {
  char* p = strdup(text ? text : "");
  if (!p) fatal_memory_error();
  return p;
}
