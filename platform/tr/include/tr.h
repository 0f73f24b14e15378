/* The trace library, C interface.
 *
 * A process traces through components (moxa_base::CTraceComponent, see
 * moxa_base/CTraceManager.h). Each component has a few categories, each with
 * a current level of detail; a record is written only when its category's
 * current level is at least the record's level. Records go to trace files:
 * the process's main trace file, or the file a category is mapped to.
 *
 * Trace settings give the levels. A setting is a comma-separated
 * list of entries "component:category=level", applied in order, a later entry
 * overriding an earlier one:
 *   "*:Errors=255,_GSA:Info=2,_MVD:Info=2"
 * "*" in place of a component or a category name matches every one. Names
 * are compared exactly (case matters). Levels are decimal, 0 to 255. Blanks
 * around names and levels and empty entries (",,") are ignored. A category
 * never goes below its minimum level: a lower level sets the minimum. Entries
 * may name components or categories that do not exist (yet): they apply to
 * components created later.
 *
 * Paths are absolute system paths ("/var/qn/IW/log/tn/Quor.Morvane/x");
 * the library resolves them under the path root (qn/root_path.h) and creates
 * missing folders (mode 0750). Files are created with mode 0640; a symbolic
 * link in place of a trace file is not followed (the call fails). Trace files
 * are text, one record per line; the layout and the wrapping are described in
 * moxa_base/CTraceManager.h.
 *
 * Thread safety: every call may be made from any thread.
 */
#ifndef QN_TR_H
#define QN_TR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One category of a component, as the component's creator describes it. */
typedef struct tr_category_description {
  uint32_t category_id;             /* 0 .. TR_MAX_CATEGORY_ID, unique in the component */
  const char* category_name;        /* "Errors", "Info", ...: unique, no ':' ',' '=' '*' or blanks */
  uint32_t default_level_of_detail; /* level at creation (raised to the minimum; at most 255) */
  uint32_t minimum_level_of_detail; /* the level never goes below this (at most 255) */
} tr_category_description;
typedef tr_category_description tr_category_description_t;

/* Results. TR_OK and TR_ADJUSTED both mean the call did what was asked. */
enum {
  TR_OK = 0,
  TR_E_ARGUMENT = 1, /* null, empty or relative path; bad name; bad category table */
  TR_E_FILE = 2,     /* the trace file or its folder cannot be created or opened */
  TR_E_SPEC = 3,     /* the setting or map has a syntax error: nothing was changed */
  TR_E_TOO_LONG = 4, /* the resolved path has TR_MAX_PATH bytes or more */
  TR_ADJUSTED = 35   /* done, with the size moved into TR_MIN_FILE_SIZE .. TR_MAX_FILE_SIZE */
};

#define TR_MAX_CATEGORY_ID 63u
#define TR_MAX_LEVEL 255u
#define TR_MAX_NAME 64u /* longest component or category name, in bytes */
#define TR_MAX_PATH 4096u
#define TR_MIN_FILE_SIZE (16u * 1024u)
#define TR_MAX_FILE_SIZE (1024u * 1024u * 1024u)
#define TR_DEFAULT_FILE_SIZE (1024u * 1024u)
/* Longest record line, its line end included; longer records are cut. */
#define TR_MAX_RECORD 4096u

/* Names the process's main trace file, which receives every record whose
 * category is not mapped to another file. The file is opened (created when
 * missing) now. Before a main file is named, such records are dropped (and
 * counted, CTraceManager::droppedRecords). Returns TR_OK, TR_E_ARGUMENT,
 * TR_E_TOO_LONG or TR_E_FILE; on failure the previous main file stays. */
int tr_set_filename(const char* path);

/* Size limit of the main trace file (of the one named next when none is
 * named yet). Default TR_DEFAULT_FILE_SIZE. Returns TR_OK, or TR_ADJUSTED
 * when the size was raised to TR_MIN_FILE_SIZE or lowered to
 * TR_MAX_FILE_SIZE. */
int tr_set_size(uint32_t size);

/* Sets the levels of every component (and of components created later) from
 * their defaults and then the setting. Returns TR_OK, or TR_E_SPEC
 * (null or malformed setting; no level changed). */
int tr_set_trace_levels(const char* spec);

#ifdef __cplusplus
}
#endif

#endif /* QN_TR_H */
