/* Event-delivery diagnostics: levelled trace lines per module, routed by a
 * diagnostic configuration file to one file per module and level; a hex-dump
 * formatter, a switched-off debug print and in-place trimming helpers.
 *
 * Nothing here fails the caller: a line that cannot be written is dropped.
 *
 * Thread safety: every function may be called from any thread. The routing
 * table is guarded by a read/write lock, so a re-read of the configuration
 * never races with threads writing lines. EdDiag_sig only marks a re-read as
 * pending (no allocation or I/O inside a signal handler); the re-read runs
 * in the next thread that traces or calls EdDiag_trace_this_level.
 */
#ifndef ED_DIAG_H
#define ED_DIAG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels callers pass (tags "ERR", "WNG", "TR0", "TR1", "TR2"). */
enum { ED_DIAG_ERROR = 1, ED_DIAG_WARNING = 2, ED_DIAG_TRACE0 = 3, ED_DIAG_TRACE1 = 4, ED_DIAG_TRACE2 = 5 };

/* Longest trace line before its newline; longer lines are cut. */
#define ED_DIAG_LINE_MAX 1022

/* Highest level that is emitted at all (starts at 1). Read it through
 * ED_DIAG_ON; written only by the configuration reader. */
extern int32_t EdDiag_level;
/* Non-zero while a re-read asked for by EdDiag_sig has not run yet. */
extern volatile int EdDiag_reread_pending;

/* One routing entry of the diagnostic configuration. */
typedef struct EdDiagEntry {
  char* module; /* owned */
  int32_t level;
  char* file; /* owned */
} EdDiagEntry;

/* Cheap test that call sites make before building a message. */
#define ED_DIAG_ON(level) \
  ((level) <= __atomic_load_n(&EdDiag_level, __ATOMIC_RELAXED) || EdDiag_reread_pending)

/* Trace one line of `level` for `module` (format and arguments as printf). */
#define ED_DIAG(level, module, ...)                                                            \
  do {                                                                                         \
    if (ED_DIAG_ON(level)) EdDiag_msg((level), (module), "", __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

/* Records the program name and configuration path (each only when none is
 * recorded yet), takes the process id and reads the configuration. A null
 * or empty path records nothing. Returns 0, or -1 when the file cannot be
 * read (the recorded path is then forgotten so a later call may name another). */
int EdDiag_init(const char* program, const char* config_path, int truncate_files);
/* Reads the recorded configuration again: 0, or -1 when it cannot be opened
 * (the previous entries then stay in force). */
int EdDiag_reinit(int truncate_files);
/* Signal handler: reinstalls itself and schedules a re-read without truncation. */
void EdDiag_sig(int signo);
/* Forgets program name, path and all entries, and sets the level back to 1
 * (for tests and for a clean shutdown). */
void EdDiag_reset(void);

/* Writes one trace line when an entry routes (level, module) to a file.
 * `format` may be null (head only). */
void EdDiag_msg(int level, const char* module, const char* function, const char* source_file, int line,
                const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
/* 1 when a line of that level and module would be written, else 0. */
int EdDiag_trace_this_level(int level, const char* module);
/* Copies into `out` (bound `size`) the file a line of that level and module
 * would go to and returns `out`; null when none (or when it does not fit). */
char* EdDiag_logs(int level, const char* module, char* out, size_t size);
/* Entry order for qsort: higher level first, then module name in byte order.
 * Both arguments point at EdDiagEntry. */
int EdDiag_cmp(const void* a, const void* b);
/* The text after the last "/" of `path` (the whole path when none; "" for null). */
const char* EdDiag_isolate_base_name(const char* path);
/* Writes "<date> <program>[<pid>] <tag> " into `buffer` (bound `size`);
 * returns the length written (cut to fit). */
int EdDiag_get_prefix(int level, char* buffer, size_t size);
/* The three-character tag of a level ("   " for unknown levels). */
const char* EdDiag_level_tag(int level);
/* Writes BEL BEL text BEL BEL newline to the console; nothing when it cannot
 * be opened. */
void EdDiag_err(const char* text);
/* Debug print, compiled switched off: writes nothing. */
void elog(const char* text);

/* Hex dump. `length` 0 means strlen(data). A width of 0 or below gives null
 * (nothing printed). hexDump_str returns a new text the caller frees. */
char* hexDump_str(const void* data, long length, int width);
void hexDump(const void* data, long length, int width);
/* Copies the dump into `buffer` (bound `size`, always terminated when size > 0);
 * returns the length copied. */
size_t hexDumpToStr(char* buffer, size_t size, const void* data, long length, int width);
void hexDumpIt(const void* data, long length);
void hexDumper(const char* data);

/* In-place trimming; each returns its argument (null for null).
 * trim_string: blanks and tabs at both ends; trim_string3: also CR and LF;
 * trim_string2: as trim_string. */
char* trim_string(char* text);
char* trim_string2(char* text);
char* trim_string3(char* text);

#ifdef __cplusplus
}
#endif

#endif
