/* Filter language: lexer, parser, matching and the submission and cache
 * filter lists of an AgentInfo. */
#include "ed_agent_filter.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "kuv_codeset.h"

#define FILTER_MODULE "ed_agent_filter"
#define FILTER_INITIAL_ATTRS 4
#define FILTER_PRINT_FORMAT "filter [%02d.%02d]  n:[%s] v:[%s] r:[%s] e:[%s]\n"
#define FILTER_PRINT_NULL "NULL"
#define FILTER_PRINT_SET "SET"
#define FILTER_YES "YES"

/* ---- lexer ---- */

static void lex_reserve(LexerState* s, size_t needed) {
  /* Growing discards the current token instead of copying it, so room must be reserved before any
     of the new token is written. */
  if (needed <= s->token_size) return;
  free(s->own_buffer);
  s->own_buffer = ed_xmalloc(needed);
  s->token = s->own_buffer;
  s->token_size = needed;
}

static void lex_set(LexerState* s, const char* src, size_t n) {
  lex_reserve(s, n + 1);
  memcpy(s->token, src, n);
  s->token[n] = '\0';
}

/* The text is not copied and must outlive the state. token points into the state's own buffer
   until a longer token needs the heap, so a LexerState must not be copied by assignment. */
void initLexerState_l(LexerState* state, const char* text, size_t len) {
  memset(state, 0, sizeof *state);
  state->pos = text ? text : "";
  state->left = text ? len : 0;
  state->token = state->buffer;
  state->token_size = sizeof state->buffer;
  state->token[0] = '\0';
}

void initLexerState(LexerState* state, const char* text) {
  initLexerState_l(state, text, text ? strlen(text) : 0);
}

void freeLexerState(LexerState* state) {
  free(state->own_buffer);
  state->own_buffer = NULL;
  state->token = state->buffer;
  state->token_size = sizeof state->buffer;
}

static int lex_is_regex_start(const char* p, size_t left) {
  return left >= 4 && memcmp(p, VEK_FILTER_REGEX_PREFIX, 4) == 0;
}

/* Skips white space, then lets the first character choose the token kind. The token text is
   overwritten by the next call, so callers copy what they keep. Damaged input sets s->error, which
   no later call clears. */
VekTokenKind getNextToken_l(LexerState* s, int allow_regex) {
  while (s->left > 0 && isspace((unsigned char)*s->pos)) {
    s->pos++;
    s->left--;
  }
  if (s->left == 0) {
    s->token[0] = '\0';
    return VEK_TOKEN_END;
  }
  const char* start = s->pos;
  const char* end = s->pos + s->left;
  char c = *start;

  if (c == '=' || c == ';') {
    lex_set(s, start, 1);
    s->pos++;
    s->left--;
    return c == '=' ? VEK_TOKEN_EQUAL : VEK_TOKEN_SEMICOLON;
  }

  if (c == '\'') {
    /* The unquoted text is never longer than the raw one. */
    lex_reserve(s, (size_t)(end - start) + 1);
    /* Taken only after lex_reserve, which may have moved the token buffer. */
    char* out = s->token;
    const char* p = start + 1;
    int closed = 0;
    while (p < end) {
      /* Two quotes in a row stand for one and do not close the text: 'it''s' yields it's. */
      if (*p == '\'') {
        if (p + 1 < end && p[1] == '\'') {
          *out++ = '\'';
          p += 2;
          continue;
        }
        closed = 1;
        p++;
        break;
      }
      *out++ = *p++;
    }
    /* Without a closing quote the rest of the input becomes the token, opening quote included, and
       the input is used up. */
    if (!closed) {
      s->error = 1;
      lex_set(s, start, (size_t)(end - start));
      p = end;
    } else {
      *out = '\0';
    }
    s->left -= (size_t)(p - start);
    s->pos = p;
    return VEK_TOKEN_STRING;
  }

  if (c == 'r' && lex_is_regex_start(start, s->left)) {
    /* The expression ends at the first quote not preceded by a backslash. Quotes are not doubled
       here as in plain quoted text, and the backslash stays in the token. */
    const char* p = start + 4;
    while (p < end && !(*p == '\'' && p[-1] != '\\')) p++;
    if (p >= end) {
      s->error = 1;
      lex_set(s, start, (size_t)(end - start));
      s->pos = end;
      s->left = 0;
      return VEK_TOKEN_STRING;
    }
    VekTokenKind kind;
    /* Event texts are read with allow_regex 0: something that looks like an expression is then
       ordinary data and keeps its prefix and closing quote. */
    if (allow_regex) {
      lex_set(s, start + 4, (size_t)(p - (start + 4)));
      kind = VEK_TOKEN_REGEX;
    } else {
      lex_set(s, start, (size_t)(p + 1 - start));
      kind = VEK_TOKEN_STRING;
    }
    p++;
    s->left -= (size_t)(p - start);
    s->pos = p;
    return kind;
  }

  /* A bare word runs up to the next ';' or '=', so it may contain blanks and quotes; only trailing
     white space is cut. "a b  ;c" yields "a b". */
  const char* p = start;
  while (p < end && *p != ';' && *p != '=') p++;
  const char* word_end = p;
  while (word_end > start && isspace((unsigned char)word_end[-1])) word_end--;
  lex_set(s, start, (size_t)(word_end - start));
  s->left -= (size_t)(p - start);
  s->pos = p;
  return VEK_TOKEN_STRING;
}

/* ---- parsed filters and events ---- */

static FilterOrEvent* foe_new(void) {
  /* Zeroed memory makes attrs[count] an empty end attribute from the start. */
  FilterOrEvent* f = ed_xcalloc(1, sizeof *f);
  f->capacity = FILTER_INITIAL_ATTRS;
  f->attrs = ed_xcalloc((size_t)f->capacity, sizeof *f->attrs);
  return f;
}

/* Takes ownership of the given texts and expression. */
static void foe_add(FilterOrEvent* f, char* name, char* value, oqa_regexp* regex, char* regex_text) {
  /* Keep a free slot for the end attribute. */
  if (f->count + 1 >= f->capacity) {
    /* With capacity 4 this happens when the fourth attribute is added: 3 + 1 >= 4, so it grows to
       8. realloc leaves the new half undefined, hence the memset. */
    int32_t capacity = f->capacity * 2;
    FilterAttribute* attrs = realloc(f->attrs, (size_t)capacity * sizeof *attrs);
    if (!attrs) fatal_memory_error();
    memset(attrs + f->capacity, 0, (size_t)(capacity - f->capacity) * sizeof *attrs);
    f->attrs = attrs;
    f->capacity = capacity;
  }
  FilterAttribute* a = &f->attrs[f->count++];
  a->name = name;
  a->value = value;
  a->regex = regex;
  a->regexText = regex_text;
  memset(&f->attrs[f->count], 0, sizeof(FilterAttribute));
}

void deleteFilterOrEvent(FilterOrEvent* item) {
  if (!item) return;
  for (int32_t i = 0; i < item->count; i++) {
    free(item->attrs[i].name);
    free(item->attrs[i].value);
    free(item->attrs[i].regex);
    free(item->attrs[i].regexText);
  }
  free(item->attrs);
  free(item);
}

void vek_filter_delete(void* filter) { deleteFilterOrEvent(filter); }

/* A deep copy, so that original and copy can be deleted independently. The expression is compiled
   anew from its text instead of sharing the compiled form. A null item gives an empty result, not
   null. */
FilterOrEvent* vek_filter_copy(const FilterOrEvent* item) {
  FilterOrEvent* copy = foe_new();
  if (!item) return copy;
  for (int32_t i = 0; i < item->count; i++) {
    const FilterAttribute* a = &item->attrs[i];
    oqa_regexp* regex = NULL;
    if (a->regex && a->regexText) {
      regex = oqa_regcomp(a->regexText);
      /* It compiled once, so only memory can be short now. */
      if (!regex) fatal_memory_error();
    }
    foe_add(copy, a->name ? ed_xstrdup(a->name) : ed_xstrdup(""), a->value ? ed_xstrdup(a->value) : NULL,
            regex, a->regexText ? ed_xstrdup(a->regexText) : NULL);
  }
  return copy;
}

/* The kind of token the parser accepts next; a well-formed text goes round value, semicolon, name,
   equal. */
typedef enum { EXPECT_VALUE, EXPECT_SEMICOLON, EXPECT_NAME, EXPECT_EQUAL } ParseExpect;

/* Returns a new object even when *syntax_error is set, and the caller must delete it. The first
   value is stored under the class name, which a filter has to spell out and an event leaves
   implicit, so in both the class ends up in attrs[0]. The conditions or slots follow in text
   order. */
FilterOrEvent* parseFilterOrEvent(const char* text, size_t len, int is_filter, int* syntax_error) {
  FilterOrEvent* f = foe_new();
  LexerState lex;
  initLexerState_l(&lex, text, len);
  int error = 0;
  /* The name waiting for its value. It is owned here until foe_add takes it over, and freed at the
     end if no value came. */
  char* pending = ed_xstrdup(VEK_FILTER_CLASS_NAME);

  if (is_filter) {
    VekTokenKind k = getNextToken_l(&lex, 1);
    if (k != VEK_TOKEN_STRING || lex.error || strcmp(lex.token, VEK_FILTER_CLASS_NAME) != 0) {
      error = 1;
    } else if (getNextToken_l(&lex, 1) != VEK_TOKEN_EQUAL) {
      error = 1;
    }
    if (error) {
      free(pending);
      freeLexerState(&lex);
      if (syntax_error) *syntax_error = 1;
      return f;
    }
  }

  ParseExpect expect = EXPECT_VALUE;
  for (;;) {
    VekTokenKind k = getNextToken_l(&lex, is_filter);
    /* The end is accepted in any state, so a trailing semicolon or a name without a value adds no
       attribute and raises no error. */
    if (k == VEK_TOKEN_END) break;
    switch (expect) {
      case EXPECT_VALUE: {
        char* name = pending ? pending : ed_xstrdup("");
        pending = NULL;
        if (k == VEK_TOKEN_REGEX) {
          oqa_regexp* regex = oqa_regcomp(lex.token);
          if (!regex) {
            /* The uncompilable expression is kept as a plain value, so the attribute is still
               present next to the error. */
            error = 1;
            foe_add(f, name, ed_xstrdup(lex.token), NULL, NULL);
          } else {
            foe_add(f, name, NULL, regex, ed_xstrdup(lex.token));
          }
        } else {
          foe_add(f, name, ed_xstrdup(lex.token), NULL, NULL);
        }
        expect = EXPECT_SEMICOLON;
        break;
      }
      /* A token of the wrong kind is skipped, so that the rest of a damaged
       * event text still yields its slots. */
      case EXPECT_SEMICOLON:
        if (k == VEK_TOKEN_SEMICOLON)
          expect = EXPECT_NAME;
        else
          error = 1;
        break;
      case EXPECT_NAME:
        if (k == VEK_TOKEN_STRING) {
          free(pending);
          pending = ed_xstrdup(lex.token);
          expect = EXPECT_EQUAL;
        } else {
          error = 1;
        }
        break;
      case EXPECT_EQUAL:
        if (k == VEK_TOKEN_EQUAL)
          expect = EXPECT_VALUE;
        else
          error = 1;
        break;
    }
  }
  free(pending);
  freeLexerState(&lex);
  if (syntax_error) *syntax_error = error;
  return f;
}

/* ---- code-set conversion ---- */

static pthread_once_t filter_cs_once = PTHREAD_ONCE_INIT;
static kuv_cs* filter_cs;

static void filter_cs_make(void) {
  char name[KUV_NAME_MAX];
  if (kuv_os_cs_name(name, sizeof name)) filter_cs = kuv_cs_new(name);
}

/* The operating system's code set, made once per process (null: default). */
static const kuv_cs* filter_os_cs(void) {
  pthread_once(&filter_cs_once, filter_cs_make);
  return filter_cs;
}

/* A new UTF-8 copy of the text unless the record turns conversion off;
 * *out_len receives its length. */
static char* filter_to_utf8(const AgentInfo* info, const char* text, size_t len, size_t* out_len) {
  if (agent_match(info, VEK_KEY_NO_UTF8_CONVERSION, FILTER_YES)) {
    char* copy = ed_xmalloc(len + 1);
    memcpy(copy, text, len);
    copy[len] = '\0';
    *out_len = len;
    return copy;
  }
  /* Leaves room for three output bytes per input byte plus the terminator: 10 bytes of text get
     31, of which the conversion may fill 30. */
  size_t size = 3 * len + 1;
  char* out = ed_xmalloc(size);
  int n = 0;
  if (len > 0) n = kuv_to_utf8(filter_os_cs(), text, (int)len, out, (int)(size - 1));
  /* A failed conversion is treated as an empty text. */
  if (n < 0) n = 0;
  out[n] = '\0';
  *out_len = (size_t)n;
  return out;
}

/* ---- adding and matching ---- */

int vek_add_filter(AgentInfo* info, const char* text, int kind) {
  if (!info) info = gglobal_agent_info();
  if (!text) return -1;
  size_t len = 0;
  char* utf8 = filter_to_utf8(info, text, strlen(text), &len);
  int error = 0;
  FilterOrEvent* f = parseFilterOrEvent(utf8, len, 1, &error);
  free(utf8);
  if (error) {
    ED_DIAG(ED_DIAG_TRACE0, FILTER_MODULE, "filter refused [%s]", text);
    deleteFilterOrEvent(f);
    return -1;
  }
  /* The class name and '=' with nothing behind them parse without error but hold no condition;
     that counts as success and stores nothing. */
  if (f->count == 0) {
    deleteFilterOrEvent(f);
    return 0;
  }
  /* Any kind other than VEK_FILTER_CACHE selects the submission list. The list is created with its
     first filter, so a null list means no filters. */
  SList** list = kind == VEK_FILTER_CACHE ? &info->vek_event_cache_filters : &info->vek_event_filters;
  if (!*list) {
    *list = SL_Create();
    if (!*list) fatal_memory_error();
  }
  /* The list keeps f itself, so it is not deleted here. */
  if (!SL_InsLast(*list, f)) fatal_memory_error();
  return 0;
}

static int filter_condition_holds(const FilterAttribute* cond, const char* value) {
  /* A missing value is compared as an empty text, so an expression that accepts empty text holds
     for it. */
  if (!value) value = "";
  if (cond->regex) return oqa_regexec(cond->regex, value);
  return cond->value != NULL && strcmp(cond->value, value) == 0;
}

/* All conditions must hold. The class is compared by position, the others by name in any order,
   and the first slot of that name decides: for a condition x=1 the slots y=2;x=1 satisfy it, but
   x=2;x=1 do not. An empty filter or event never matches. */
int vek_filter_matches(const FilterOrEvent* filter, const FilterOrEvent* event) {
  if (!filter || !event || filter->count == 0 || event->count == 0) return 0;
  if (!filter_condition_holds(&filter->attrs[0], event->attrs[0].value)) return 0;
  for (int32_t i = 1; i < filter->count; i++) {
    const FilterAttribute* cond = &filter->attrs[i];
    const FilterAttribute* slot = NULL;
    for (int32_t j = 1; j < event->count; j++) {
      if (strcmp(event->attrs[j].name, cond->name) == 0) {
        slot = &event->attrs[j];
        break;
      }
    }
    if (!slot || !filter_condition_holds(cond, slot->value)) return 0;
  }
  return 1;
}

/* Walk callback: 0 (stop) on a match. */
static int vek_filter_walk(void* item, void* event) { return vek_filter_matches(item, event) ? 0 : 1; }

/* Returns 1 when the event is to be discarded. With filter_in set the filters name what to keep,
   so an event that matches none is discarded; otherwise a match discards it. One matching filter
   is enough. */
int agent_filter_event_l(const AgentInfo* info, const char* text, size_t len, int kind) {
  if (!info) info = gglobal_agent_info();
  if (!info) return 0;
  const SList* list = kind == VEK_FILTER_CACHE ? info->vek_event_cache_filters : info->vek_event_filters;
  /* With no filters nothing can match, so filter_in discards every event and its absence keeps
     every event. This also saves conversion and parsing. */
  if (!list || list->count == 0) return info->filter_in ? 1 : 0;
  if (!text) text = "";
  size_t utf8_len = 0;
  char* utf8 = filter_to_utf8(info, text, len, &utf8_len);
  /* Syntax errors are not asked for: a damaged event is judged by the slots that could be read. */
  FilterOrEvent* event = parseFilterOrEvent(utf8, utf8_len, 0, NULL);
  free(utf8);
  /* A result of 1 is taken to mean that the callback stopped the walk, which it does only on a
     match. */
  int matched = SL_Walk2(list, vek_filter_walk, event) == 1;
  deleteFilterOrEvent(event);
  int discard = info->filter_in ? !matched : matched;
  ED_DIAG(ED_DIAG_TRACE2, FILTER_MODULE, "event %s by %s filters", discard ? "discarded" : "kept",
          kind == VEK_FILTER_CACHE ? "cache" : "submission");
  return discard;
}

int common_filter_event_l(VekHandle* handle, const char* text, size_t len, int kind) {
  return agent_filter_event_l(VEK_HANDLE_AGENT_INFO(handle), text, len, kind);
}

int common_filter_event(VekHandle* handle, const char* text, int kind) {
  return common_filter_event_l(handle, text, text ? strlen(text) : 0, kind);
}

int vek_filter_event(VekHandle* handle, const char* text, int kind) {
  return common_filter_event(handle, text, kind);
}

/* Walk callback that appends a deep copy of each filter to the target list. It returns 1 to go on
   to the next item, and does nothing for a null item or target. */
int vek_filter_walk_copy(void* item, void* target) {
  if (item && target && !SL_InsLast(target, vek_filter_copy(item))) fatal_memory_error();
  return 1;
}

static const char* filter_or_null(const char* text) { return text ? text : FILTER_PRINT_NULL; }

int vek_filter_walk_print(void* item, int position) {
  const FilterOrEvent* f = item;
  if (!f) return 1;
  for (int32_t i = 0; i < f->count; i++) {
    const FilterAttribute* a = &f->attrs[i];
    /* The numbers are the filter's position and the attribute counted from 1: the second attribute
       at position 3 prints as [03.02]. */
    printf(FILTER_PRINT_FORMAT, position, (int)i + 1, filter_or_null(a->name), filter_or_null(a->value),
           filter_or_null(a->regexText), a->regex ? FILTER_PRINT_SET : FILTER_PRINT_NULL);
  }
  return 1;
}
