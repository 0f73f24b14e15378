/* Pre-filters: a cheap test on an event's source that applications make
 * before they format an event. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_agent_filter.h"
#include "ed_mem.h"

#define PREFILTER_MSG_TOO_MANY "PreFilter: number of %s values exceeds %d.\n"
#define PREFILTER_MSG_IGNORED "           Value '%s' ignored.\n"
#define PREFILTER_MSG_ILLEGAL "PreFilter:contains illegal character.\n"
#define PREFILTER_PRINT_EVENT "[%02d:%03d] event_id [%d]\n"
#define PREFILTER_PRINT_SOURCE "[%02d:%03d] source [%s]\n"

/* Event numbers need an explicit -1 because 0 would read as a real number; the source pointers
   rely on the zeroed allocation. */
VekPreFilter* vek_pre_filter_new(void) {
  VekPreFilter* r = ed_xcalloc(1, sizeof *r);
  for (int i = 0; i < VEK_PREFILTER_SLOTS; i++) r->event_ids[i] = -1;
  return r;
}

/* Resets each slot to null after freeing it, so the record can be refilled or deleted later
   without a double free. */
static void prefilter_clear_sources(VekPreFilter* r) {
  for (int i = 0; i < VEK_PREFILTER_SLOTS; i++) {
    free(r->sources[i]);
    r->sources[i] = NULL;
  }
}

void vek_pre_filter_delete(void* record) {
  VekPreFilter* r = record;
  if (!r) return;
  prefilter_clear_sources(r);
  free(r);
}

static char* prefilter_dup(const char* start, size_t n) {
  char* s = ed_xmalloc(n + 1);
  memcpy(s, start, n);
  s[n] = '\0';
  return s;
}

static int prefilter_only_blanks(const char* start, const char* end) {
  for (const char* p = start; p < end; p++)
    if (*p != ' ' && *p != '\t') return 0;
  return 1;
}

/* Fills the source slots from the values of one "Source=" segment. */
static void prefilter_set_sources(VekPreFilter* r, const char* start, const char* end) {
  /* A later "Source=" segment replaces an earlier one: "Source=A;Source=B" keeps only B. */
  prefilter_clear_sources(r);
  int n = 0;
  const char* p = start;
  /* The bound includes `end` so that a trailing comma leads to one last empty value, which is
     skipped. "A,,FRS" fills two slots: "A" and "File Replication Service". Blanks around a value
     are kept and count in the later comparison. */
  while (p <= end) {
    const char* comma = memchr(p, ',', (size_t)(end - p));
    const char* value_end = comma ? comma : end;
    if (value_end > p) {
      char* value = prefilter_dup(p, (size_t)(value_end - p));
      /* Stopping at 16 leaves the seventeenth slot null as the end mark. Surplus values are
         reported and freed, but the pre-filter is still accepted. */
      if (n < VEK_PREFILTER_MAX_SOURCES) {
        if (strcmp(value, VEK_PREFILTER_FRS_ALIAS) == 0) {
          free(value);
          value = ed_xstrdup(VEK_PREFILTER_FRS_NAME);
        }
        r->sources[n++] = value;
      } else {
        fprintf(stderr, PREFILTER_MSG_TOO_MANY, VEK_PREFILTER_SOURCE_KEY, VEK_PREFILTER_MAX_SOURCES);
        fprintf(stderr, PREFILTER_MSG_IGNORED, value);
        free(value);
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
}

/* Builds the whole record before touching the list, so a refused text leaves `info` without a new
   entry. A text of only blanks or semicolons still adds a record without sources, which matches
   every query. */
int vek_add_prefilter(AgentInfo* info, const char* text) {
  if (!info) info = gglobal_agent_info();
  if (!text || *text == '\0') return 0;
  VekPreFilter* r = vek_pre_filter_new();
  const char* p = text;
  const char* text_end = text + strlen(text);
  /* The text is processed in place, so there is no length limit. */
  for (;;) {
    const char* semi = strchr(p, ';');
    const char* seg_end = semi ? semi : text_end;
    /* The search stays inside the segment, so an "=" after the next semicolon is not taken for
       this one. Only the first "=" splits: "Source=a=b" gives the value "a=b". */
    const char* eq = memchr(p, '=', (size_t)(seg_end - p));
    size_t key_len = sizeof VEK_PREFILTER_SOURCE_KEY - 1;
    /* The key must match exactly, including case; "Source =A" has a seven-byte key and is refused. */
    if (eq && (size_t)(eq - p) == key_len && memcmp(p, VEK_PREFILTER_SOURCE_KEY, key_len) == 0) {
      prefilter_set_sources(r, eq + 1, seg_end);
    } else if (eq && eq == p) {
      fputs(PREFILTER_MSG_ILLEGAL, stderr);
    } else if (!prefilter_only_blanks(p, seg_end)) {
      fputs(PREFILTER_MSG_ILLEGAL, stderr);
      vek_pre_filter_delete(r);
      return -1;
    }
    if (!semi) break;
    p = semi + 1;
  }
  if (!info->vek_pre_filters) {
    info->vek_pre_filters = SL_Create();
    if (!info->vek_pre_filters) fatal_memory_error();
  }
  if (!SL_InsLast(info->vek_pre_filters, r)) fatal_memory_error();
  return 0;
}

int vek_pre_filter_matches(const VekPreFilter* record, const VekPreFilterQuery* query) {
  if (!record) return 0;
  /* Without a source there is nothing to compare, so any record matches. The query's event number
     is not consulted. */
  if (!query || !query->source) return 1;
  if (!record->sources[0]) return 1;
  for (int i = 0; i < VEK_PREFILTER_SLOTS && record->sources[i]; i++)
    if (strcmp(record->sources[i], query->source) == 0) return 1;
  return 0;
}

/* Walk callback: 0 (stop) on a match. */
static int vek_pre_filter_walk(void* item, void* query) {
  return vek_pre_filter_matches(item, query) ? 0 : 1;
}

int agent_pre_filter_event(const AgentInfo* info, const VekPreFilterQuery* query) {
  if (!info) info = gglobal_agent_info();
  if (!info) return 0;
  VekPreFilterQuery empty = {NULL, -1};
  /* The walk callback returns 0 to stop at the first match, and a result of 1 is taken as that
     early stop. */
  int matched = SL_Walk2(info->vek_pre_filters, vek_pre_filter_walk, (void*)(query ? query : &empty)) == 1;
  /* With `pre_filter_in` set the list names what to keep, otherwise what to discard. For a
     matching source the result is 0 in the first case and 1 in the second. */
  return info->pre_filter_in ? !matched : matched;
}

int common_pre_filter_event(VekHandle* handle, const VekPreFilterQuery* query) {
  return agent_pre_filter_event(VEK_HANDLE_AGENT_INFO(handle), query);
}

int vek_pre_filter_event(VekHandle* handle, const VekPreFilterQuery* query) {
  return common_pre_filter_event(handle, query);
}

int vek_pre_filter_walk_copy(void* item, void* target) {
  const VekPreFilter* r = item;
  if (!r || !target) return 1;
  VekPreFilter* copy = vek_pre_filter_new();
  memcpy(copy->event_ids, r->event_ids, sizeof copy->event_ids);
  /* Strings are duplicated because each record frees its own; slots after the first null stay null
     from vek_pre_filter_new. */
  for (int i = 0; i < VEK_PREFILTER_SLOTS && r->sources[i]; i++) copy->sources[i] = ed_xstrdup(r->sources[i]);
  if (!SL_InsLast(target, copy)) fatal_memory_error();
  return 1;
}

/* Slots are numbered from 1: the first source "A" at position 2 prints as "[02:001] source [A]". */
int vek_pre_filter_walk_print(void* item, int position) {
  const VekPreFilter* r = item;
  if (!r) return 1;
  for (int i = 0; i < VEK_PREFILTER_SLOTS && r->event_ids[i] != -1; i++)
    printf(PREFILTER_PRINT_EVENT, position, i + 1, (int)r->event_ids[i]);
  for (int i = 0; i < VEK_PREFILTER_SLOTS && r->sources[i]; i++)
    printf(PREFILTER_PRINT_SOURCE, position, i + 1, r->sources[i]);
  return 1;
}
