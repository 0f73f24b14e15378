/* Event filters and pre-filters of the event-delivery client.
 *
 * Filter language (one filter per "Filter:" or "FilterCache:" line):
 *   Class=<cond>[;<slot>=<cond>]...
 * where <cond> is a word (inner blanks kept, trailing blanks dropped), a
 * quoted string ('...' with '' for one quote) or a regular expression
 * re:'<expr>' (oqa_regexp.h). The conditions of one filter are joined by
 * "and", the filters of one list by "or". An event text has the same shape
 * with the class name in place of "Class=<cond>".
 *
 * Ownership: a FilterOrEvent owns its attribute texts and compiled
 * expressions; lists in an AgentInfo own their filters (released with
 * vek_filter_delete / vek_pre_filter_delete).
 *
 * Thread safety: lists are built while the configuration is read and only
 * read afterwards; matching keeps its working state per call, so submission
 * and cache filtering may run on different threads at once.
 * Memory exhaustion ends the process through fatal_memory_error.
 */
#ifndef ED_AGENT_FILTER_H
#define ED_AGENT_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "ed_slist.h"
#include "oqa_regexp.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filter kinds. */
enum { VEK_FILTER_SUBMISSION = 0, VEK_FILTER_CACHE = 1 };

#define VEK_FILTER_CLASS_NAME "Class"
#define VEK_FILTER_REGEX_PREFIX "re:'"
/* Lexer token buffer kept inside the state; longer tokens get their own. */
#define VEK_LEXER_TOKEN_BUFFER 512
/* Pre-filter limits. */
#define VEK_PREFILTER_MAX_SOURCES 16
#define VEK_PREFILTER_SLOTS (VEK_PREFILTER_MAX_SOURCES + 1)
#define VEK_PREFILTER_SOURCE_KEY "Source"
#define VEK_PREFILTER_FRS_ALIAS "FRS"
#define VEK_PREFILTER_FRS_NAME "File Replication Service"

/* One attribute: a condition of a filter, or a slot of an event. */
typedef struct FilterAttribute {
  char* name;        /* null ends the array */
  char* value;       /* text condition or slot value, or null */
  oqa_regexp* regex; /* compiled condition, or null */
  char* regexText;   /* its source text, or null */
} FilterAttribute;

/* One parsed filter or event. attrs[count] is the end attribute (name null);
 * attrs[0], when present, is named "Class". */
typedef struct FilterOrEvent {
  FilterAttribute* attrs;
  int32_t count;
  int32_t capacity; /* starts at 4, doubles so that the end slot stays free */
} FilterOrEvent;

/* A pre-filter: event numbers (end at the first -1; no text form sets them,
 * so they never restrict matching) and up to 16 sources (end at the first
 * null; an empty list matches every query). */
typedef struct VekPreFilter {
  int32_t event_ids[VEK_PREFILTER_SLOTS];
  char* sources[VEK_PREFILTER_SLOTS];
} VekPreFilter;

/* A pre-filter query: the event's source (or null) and its number. */
typedef struct VekPreFilterQuery {
  const char* source;
  int32_t event_id;
} VekPreFilterQuery;

/* Token kinds of the lexer. */
typedef enum VekTokenKind {
  VEK_TOKEN_END = 0,
  VEK_TOKEN_EQUAL,
  VEK_TOKEN_SEMICOLON,
  VEK_TOKEN_STRING,
  VEK_TOKEN_REGEX
} VekTokenKind;

typedef struct LexerState {
  char* token;       /* current token text (the buffer below or own_buffer) */
  int error;         /* unterminated quote or regular expression seen */
  const char* pos;   /* read position */
  size_t left;       /* bytes left */
  size_t token_size; /* size of the buffer `token` points into */
  char* own_buffer;  /* for tokens longer than the inside buffer, or null */
  char buffer[VEK_LEXER_TOKEN_BUFFER];
} LexerState;

/* Prepares the lexer on a text (zero-terminated, or `len` bytes). Release
 * with freeLexerState. */
void initLexerState(LexerState* state, const char* text);
void initLexerState_l(LexerState* state, const char* text, size_t len);
void freeLexerState(LexerState* state);
/* Next token; its text is in state->token until the next call. */
VekTokenKind getNextToken_l(LexerState* state, int allow_regex);

/* Parses a filter (is_filter 1) or an event (0). Never null; *syntax_error
 * (when given) is set to 1 on a syntax error, else 0. */
FilterOrEvent* parseFilterOrEvent(const char* text, size_t len, int is_filter, int* syntax_error);
void deleteFilterOrEvent(FilterOrEvent* item);
/* SL release form of deleteFilterOrEvent. */
void vek_filter_delete(void* filter);
/* Deep copy (expressions recompiled from their text). */
FilterOrEvent* vek_filter_copy(const FilterOrEvent* item);

/* Adds a filter of `kind` to `info` (null: the process-wide record).
 * 0 when added, and for a filter without conditions (nothing added); -1 on
 * a syntax error (nothing added). */
int vek_add_filter(AgentInfo* info, const char* text, int kind);
/* 1 when the filter matches the parsed event. */
int vek_filter_matches(const FilterOrEvent* filter, const FilterOrEvent* event);
/* Filters an event with the lists of `handle`'s AgentInfo (the process-wide
 * one for a null handle): 1 = discard, 0 = pass on. */
int common_filter_event_l(VekHandle* handle, const char* text, size_t len, int kind);
int common_filter_event(VekHandle* handle, const char* text, int kind);
int vek_filter_event(VekHandle* handle, const char* text, int kind);
/* The same on an explicit record (null: the process-wide one). */
int agent_filter_event_l(const AgentInfo* info, const char* text, size_t len, int kind);

/* Adds a pre-filter (the text after "PreFilter:"): 0 when accepted (also
 * for an empty text, which adds nothing), -1 when refused. */
int vek_add_prefilter(AgentInfo* info, const char* text);
VekPreFilter* vek_pre_filter_new(void);
void vek_pre_filter_delete(void* record);
/* 1 when the record matches the query. */
int vek_pre_filter_matches(const VekPreFilter* record, const VekPreFilterQuery* query);
/* 1 = discard, 0 = keep. */
int common_pre_filter_event(VekHandle* handle, const VekPreFilterQuery* query);
int vek_pre_filter_event(VekHandle* handle, const VekPreFilterQuery* query);
int agent_pre_filter_event(const AgentInfo* info, const VekPreFilterQuery* query);

/* List-walk callbacks: append a deep copy to the SList `target`; return 1. */
int vek_filter_walk_copy(void* item, void* target);
int vek_pre_filter_walk_copy(void* item, void* target);
/* List-walk callbacks that print an item to stdout; return 1. */
int vek_filter_walk_print(void* item, int position);
int vek_pre_filter_walk_print(void* item, int position);

#ifdef __cplusplus
}
#endif

#endif
