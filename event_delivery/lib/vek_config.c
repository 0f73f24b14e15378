/* Reader of the event-delivery configuration file and the environment list
 * that every component of the client queries. */
#define _GNU_SOURCE
#include "vek_config.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qn/root_path.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_threads.h"
#include "vek_config_internal.h"

/* Loads key=value configuration files into an AgentInfo record and answers lookups from its
   environment list. For lookups, setting and loading, a null record means one process-wide record,
   created on first use and kept from then on. common_agent_init_info reads the file in three
   passes, so that tracing runs before the general keys are stored and those keys are stored before
   the event filters are built. Looked-up values point into the list entries and die when the entry
   is replaced or the list is cleared. Only the creation of the process-wide record is synchronised
   here, so loading and setting must not overlap lookups on the same record. */
#define CFG_MODULE "ed_agent_util"
#define CFG_SPLIT_DEFAULT_MAX 8
#define CFG_PATH_MAX 4096
#define CFG_MSG_SYNTAX "Configuration file syntax error in %s, line %d ignored"
#define CFG_MSG_NOT_REGULAR "%s: Not a regular file\n"
#define CFG_MSG_CANNOT_OPEN "%s: Can not fopen\n"
#define CFG_MSG_SECRET_MODE "Configuration file %s holds secrets but is not owned by root with mode 0600"
#define CFG_MODE_IN "IN"

/* Provided by the filter module. */
int vek_add_filter(AgentInfo* info, const char* text, int kind);
int vek_add_prefilter(AgentInfo* info, const char* text);
void vek_filter_delete(void* filter);
void vek_pre_filter_delete(void* record);
int vek_filter_walk_print(void* item, int position);
int vek_pre_filter_walk_print(void* item, int position);

/* These are process-wide: a file loaded for a single handle changes them for all handles.
   vek_config_reset repeats the starting values, so change both places together. */
int32_t GETPORT_TIMEOUT_SECONDS = 0;
int32_t GETPORT_TIMEOUT_USEC = 100000;
int32_t GETPORT_TOTAL_TIMEOUT_SECONDS = 0;
int32_t GETPORT_TOTAL_TIMEOUT_USEC = 100000;
int32_t EIPC_VERIFY_PORTMAPPER = 0;
char agent_init_cfg_file[256];
int truncate_diag_file = 1;

static char OQA_DIAG_CONFIG_FILE[CFG_PATH_MAX];
static int diagnostics_started;
static AgentInfo* global_info;
static pthread_once_t global_once = PTHREAD_ONCE_INIT;

/* ---- secrets ---- */

int vek_config_key_is_secret(const char* key) {
  if (!key) return 0;
  /* Letters only, lower case, so "Pass_Phrase", "SSL-KeyStash" and
   * "db password" all compare alike. */
  char folded[256];
  size_t n = 0;
  for (const char* p = key; *p && n + 1 < sizeof folded; ++p)
    if (isalpha((unsigned char)*p)) folded[n++] = (char)tolower((unsigned char)*p);
  folded[n] = '\0';
  /* Searched anywhere in the folded key, so separators and digits cannot split a word:
     "db_pass2word" folds to "dbpassword" and matches. */
  static const char* const words[] = {"password", "passwd", "passphrase", "secret", "stash"};
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
    if (strstr(folded, words[i])) return 1;
  /* Abbreviated forms at the end of a key: "SSLKeystorePW", "AdminPwd". */
  if ((n >= 2 && strcmp(folded + n - 2, "pw") == 0) || (n >= 3 && strcmp(folded + n - 3, "pwd") == 0))
    return 1;
  return 0;
}

/* The key is judged first, so a secret without a value still shows the mask and not "NULL". The
   result is a constant or the value itself and must not be freed. */
const char* vek_config_display_value(const char* key, const char* value) {
  if (vek_config_key_is_secret(key)) return VEK_SECRET_MASK;
  return value ? value : "NULL";
}

/* ---- records ---- */

VekEnvEntry* vek_env_entry_new(const char* key, const char* value) {
  VekEnvEntry* e = ed_xmalloc(sizeof *e);
  /* Both strings are copied, because the loader passes pointers into a line buffer that the next
     read overwrites. */
  e->key = ed_xstrdup(key);
  e->value = ed_xstrdup(value);
  return e;
}

void vek_env_entry_free(void* entry) {
  VekEnvEntry* e = (VekEnvEntry*)entry;
  if (!e) return;
  free(e->key);
  free(e->value);
  free(e);
}

/* A list walk callback whose target is the destination list. It duplicates key and value, so
   source and copy can be freed independently. */
int vekenv_list_walk_copy(void* entry, void* target) {
  const VekEnvEntry* e = (const VekEnvEntry*)entry;
  if (e && target && !SL_InsLast((SList*)target, vek_env_entry_new(e->key, e->value))) fatal_memory_error();
  return 1;
}

static SList* new_list(void) {
  SList* l = SL_Create();
  if (!l) fatal_memory_error();
  return l;
}

/* All four lists exist from the start, so loading and setting can insert without creating them.
   Every other field starts at zero or null. */
AgentInfo* agent_info_new(void) {
  AgentInfo* info = ed_xcalloc(1, sizeof *info);
  info->vek_env_list = new_list();
  info->vek_pre_filters = new_list();
  info->vek_event_filters = new_list();
  info->vek_event_cache_filters = new_list();
  return info;
}

/* Empties the lists but keeps them usable for the next load. The filter mode flags, buffer_path
   and the numeric settings are not touched, so a caller that needs them reset must do so itself. */
void agent_info_clear_lists(AgentInfo* info) {
  if (!info) return;
  SL_Clear(info->vek_env_list, vek_env_entry_free);
  SL_Clear(info->vek_pre_filters, vek_pre_filter_delete);
  SL_Clear(info->vek_event_filters, vek_filter_delete);
  SL_Clear(info->vek_event_cache_filters, vek_filter_delete);
}

/* Not for the process-wide record: global_info would keep pointing at the freed memory, and
   pthread_once would not build a new one. */
void agent_info_free(AgentInfo* info) {
  if (!info) return;
  free(info->buffer_path);
  SL_DelAll(info->vek_env_list, vek_env_entry_free);
  SL_DelAll(info->vek_pre_filters, vek_pre_filter_delete);
  SL_DelAll(info->vek_event_filters, vek_filter_delete);
  SL_DelAll(info->vek_event_cache_filters, vek_filter_delete);
  free(info);
}

static void make_global(void) { global_info = agent_info_new(); }

/* pthread_once lets concurrent first callers share one record. It runs make_global a single time
   per process, which is why reloading and resetting clear this record in place and do not replace
   it. */
AgentInfo* gglobal_agent_info(void) {
  pthread_once(&global_once, make_global);
  return global_info;
}

static const AgentInfo* info_or_global(const AgentInfo* info) { return info ? info : gglobal_agent_info(); }

/* ---- lookup and setting ---- */

const char* agent_getenv(const AgentInfo* info, const char* key) {
  if (!key) return NULL;
  const SList* l = info_or_global(info)->vek_env_list;
  if (!l) return NULL;
  /* The comparison is exact and case-sensitive, and the first match wins. Since the loader
     appends, the earliest line counts when a file repeats a key. */
  for (int i = 0; i < l->count; ++i) {
    const VekEnvEntry* e = (const VekEnvEntry*)l->items[i];
    if (strcmp(e->key, key) == 0) return e->value;
  }
  return NULL;
}

const char* vek_agent_getenv(const char* key) { return agent_getenv(NULL, key); }

const char* vek_agent_getenv_r(VekHandle* handle, const char* key) {
  return agent_getenv(VEK_HANDLE_AGENT_INFO(handle), key);
}

/* A null value only removes; otherwise the new entry goes to the end of the list. Neither key nor
   value may point into the entry being replaced, for example a value just returned by agent_getenv
   for this key, because that entry is freed before the new one is copied. */
void agent_setenv(AgentInfo* info, const char* key, const char* value) {
  if (!key) return;
  SList* l = ((AgentInfo*)info_or_global(info))->vek_env_list;
  for (int i = 0; i < l->count; ++i) {
    VekEnvEntry* e = (VekEnvEntry*)l->items[i];
    if (strcmp(e->key, key) == 0) {
      SL_Delete(l, e, vek_env_entry_free);
      /* The deletion changes the list being scanned and frees e, so the loop must not continue. */
      break;
    }
  }
  if (value && !SL_InsLast(l, vek_env_entry_new(key, value))) fatal_memory_error();
}

void vek_agent_setenv_r(VekHandle* handle, const char* key, const char* value) {
  agent_setenv(VEK_HANDLE_AGENT_INFO(handle), key, value);
}

/* Tests whether the value begins with the pattern. Only the value is folded to upper case, so the
   pattern must be given in upper case: "in" and "Inside" both match "IN", while "I" fails at its
   end. An empty pattern matches any key that is set. */
int agent_match(const AgentInfo* info, const char* key, const char* pattern) {
  const char* value = agent_getenv(info, key);
  if (!value || !pattern) return 0;
  for (size_t i = 0; pattern[i]; ++i) {
    if (!value[i] || toupper((unsigned char)value[i]) != (unsigned char)pattern[i]) return 0;
  }
  return 1;
}

int common_agent_match(VekHandle* handle, const char* key, const char* pattern) {
  return agent_match(VEK_HANDLE_AGENT_INFO(handle), key, pattern);
}

/* ---- listing ---- */

char* agent_getallenv(const AgentInfo* info) {
  const SList* l = info_or_global(info)->vek_env_list;
  /* An empty list gives null, not an empty string. Otherwise the caller owns the returned text and
     frees it. */
  if (!l || l->count == 0) return NULL;
  size_t size = 1;
  for (int i = 0; i < l->count; ++i) {
    const VekEnvEntry* e = (const VekEnvEntry*)l->items[i];
    /* The 3 covers the leading blank, the equals sign and the newline: key "A" with value "b"
       needs 1 + 1 + 3 = 5 bytes. The length must come from the displayed value, as the mask may be
       longer than the secret it replaces. */
    size += strlen(e->key) + strlen(vek_config_display_value(e->key, e->value)) + 3;
  }
  char* text = ed_xmalloc(size);
  size_t pos = 0;
  text[0] = '\0';
  for (int i = 0; i < l->count; ++i) {
    const VekEnvEntry* e = (const VekEnvEntry*)l->items[i];
    int n = snprintf(text + pos, size - pos, " %s=%s\n", e->key, vek_config_display_value(e->key, e->value));
    if (n > 0) pos += (size_t)n;
  }
  return text;
}

char* vek_agent_getallenv(VekHandle* handle) { return agent_getallenv(VEK_HANDLE_AGENT_INFO(handle)); }

int agent_listenv(const AgentInfo* info, const char* title) {
  if (!info) {
    printf("null agent info\n");
    return -1;
  }
  printf("\n%s-----\n", title ? title : "");
  printf("buffer_info\n");
  printf("b buffer_path %s\n", info->buffer_path ? info->buffer_path : "NULL");
  printf("b max_size        %ld\n", (long)info->max_size);
  printf("b shrink_size     %ld\n", (long)info->shrink_size);
  printf("b read_blk_len    %ld\n", (long)info->read_blk_len);
  printf("b event_max_size  %ld\n", (long)info->event_max_size);
  printf("b flush_rate      %ld\n", (long)info->flush_rate);
  printf("b initialized     %ld\n", (long)info->initialized);
  printf("b do_buffer       %ld\n", (long)info->do_buffer);
  printf("b maxPacketSize   %ld\n", (long)info->maxPacketSize);
  printf("b persistence     %ld\n", (long)info->persistence);
  printf("a filter_in       %ld\n", (long)info->filter_in);
  printf("a pre_filter_in   %ld\n", (long)info->pre_filter_in);
  const struct {
    const char* name;
    const SList* list;
  } lists[] = {{"vek_env_list            ", info->vek_env_list},
               {"vek_pre_filters         ", info->vek_pre_filters},
               {"vek_event_filters       ", info->vek_event_filters},
               {"vek_event_cache_filters ", info->vek_event_cache_filters}};
  for (size_t i = 0; i < 4; ++i) printf("%s%s\n", lists[i].name, lists[i].list ? "ok" : "NULL");
  for (size_t i = 0; i < 4; ++i)
    if (lists[i].list) printf("%s%d elements\n", lists[i].name, lists[i].list->count);
  const SList* env = info->vek_env_list;
  printf("%d Environment Variables\n", env ? env->count : 0);
  for (int i = 0; env && i < env->count; ++i) {
    const VekEnvEntry* e = (const VekEnvEntry*)env->items[i];
    printf("[%03d]  %s=%s\n", i + 1, e->key, vek_config_display_value(e->key, e->value));
  }
  printf("FILTERS: Pre\n");
  printf("%d elements\n", info->vek_pre_filters ? info->vek_pre_filters->count : 0);
  SL_Walk(info->vek_pre_filters, vek_pre_filter_walk_print);
  printf("FILTERS: In\n");
  printf("%d elements\n", info->vek_event_filters ? info->vek_event_filters->count : 0);
  SL_Walk(info->vek_event_filters, vek_filter_walk_print);
  printf("FILTERS: Cache\n");
  printf("%d elements\n", info->vek_event_cache_filters ? info->vek_event_cache_filters->count : 0);
  SL_Walk(info->vek_event_cache_filters, vek_filter_walk_print);
  /* Redirected standard output is usually block-buffered; flushing makes the listing appear now
     and not at some later write. */
  fflush(stdout);
  return 0;
}

int vek_agent_listenv_r(VekHandle* handle, const char* title) {
  /* agent_listenv refuses a null record, unlike the lookups, so the process-wide one is put in
     explicitly for a null handle. */
  return agent_listenv(handle ? VEK_HANDLE_AGENT_INFO(handle) : gglobal_agent_info(), title);
}

/* ---- splitting ---- */

static int is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

/* Splits at commas and leaves out empty entries, which do not count towards max; a max of 0 or
   less means no limit. Entries beyond max are dropped: "a,,b,c" with max 2 gives "a" and "b". Null
   or empty text gives count 0 and an array holding just the terminating null, which still has to
   be freed. */
static char** split_text(const char* text, int* count, int max, int trim) {
  size_t len = text ? strlen(text) : 0;
  size_t slots = 1;
  for (size_t i = 0; i < len; ++i)
    if (text[i] == ',') ++slots;
  slots += 1; /* terminating null */
  /* One block holds the pointer array followed by the copy of the text, so a single free of the
     array releases everything. "a,,b" has two commas, hence 3 + 1 = 4 pointers, then 4 + 1 bytes
     of text. */
  char** array = ed_xcalloc(1, sizeof(char*) * slots + len + 1);
  char* copy = (char*)(array + slots);
  if (len) memcpy(copy, text, len);
  copy[len] = '\0';
  int n = 0;
  char* p = copy;
  while (p && (max <= 0 || n < max)) {
    char* comma = strchr(p, ',');
    if (comma) *comma = '\0';
    char* entry = p;
    if (trim) {
      while (is_blank_or_tab(*entry)) ++entry;
      size_t el = strlen(entry);
      while (el > 0 && is_blank_or_tab(entry[el - 1])) entry[--el] = '\0';
    }
    /* Tested after trimming, so with trim set an entry of blanks alone is dropped too; without
       trim it is kept. */
    if (*entry) array[n++] = entry;
    p = comma ? comma + 1 : NULL;
  }
  array[n] = NULL;
  if (count) *count = n;
  return array;
}

char** common_split_entries_base(const char* text, int* count) {
  return split_text(text, count, CFG_SPLIT_DEFAULT_MAX, 0);
}

char** common_split_entries_base_n(const char* text, int* count, int max) {
  return split_text(text, count, max, 1);
}

char** agent_split_entries(const AgentInfo* info, const char* key, int* count) {
  return common_split_entries_base(agent_getenv(info, key), count);
}

char** agent_split_entries_n(const AgentInfo* info, const char* key, int* count, int max) {
  return common_split_entries_base_n(agent_getenv(info, key), count, max);
}

char** common_split_entries(VekHandle* handle, const char* key, int* count) {
  return agent_split_entries(VEK_HANDLE_AGENT_INFO(handle), key, count);
}

char** common_split_entries_n(VekHandle* handle, const char* key, int* count, int max) {
  return agent_split_entries_n(VEK_HANDLE_AGENT_INFO(handle), key, count, max);
}

/* ---- diagnostics start ---- */

const char* vek_diag_config_file(void) { return OQA_DIAG_CONFIG_FILE; }

static void set_diag_config_file(const char* path) {
  snprintf(OQA_DIAG_CONFIG_FILE, sizeof OQA_DIAG_CONFIG_FILE, "%s", path ? path : "");
}

/* May be called repeatedly: once started it returns 0 at once. After a failure the flag stays
   clear, so a later call tries again. Without a stored path it returns -1. */
int init_diagnostics(void) {
  if (diagnostics_started) return 0;
  if (OQA_DIAG_CONFIG_FILE[0] == '\0') return -1;
  if (EdDiag_init(VEK_DIAG_PROGRAM_NAME, OQA_DIAG_CONFIG_FILE, truncate_diag_file) != 0) return -1;
  diagnostics_started = 1;
  return 0;
}

/* ---- file reading ---- */

typedef struct ConfLine {
  char* buffer; /* whole line, owned */
  size_t capacity;
  const char* key;   /* points into buffer or at a prefix constant */
  const char* value; /* points into buffer */
} ConfLine;

/* Reads one line of any length; 0, or -1 at the end of the file. Sets key and
 * value when the line carries one. */
static int read_conf_line(FILE* in, ConfLine* line) {
  line->key = NULL;
  line->value = NULL;
  /* getline reuses and enlarges the same buffer, so key and value from one call are invalid after
     the next. The caller frees the buffer once, after the last pass. */
  ssize_t n = getline(&line->buffer, &line->capacity, in);
  if (n < 0) return -1;
  /* The trimmed text need not start where the buffer does, so line->buffer keeps the original
     pointer for getline and free. */
  char* text = trim_string3(line->buffer);
  if (text[0] == '\0' || text[0] == '#') return 0;
  /* Prefixes are tested before the split at the equals sign; otherwise a filter text that contains
     one would be cut there. The key becomes the prefix constant, which later passes recognise with
     strcmp. */
  static const char* const prefixes[] = {VEK_PREFIX_FILTER, VEK_PREFIX_FILTER_CACHE, VEK_PREFIX_PRE_FILTER};
  for (size_t i = 0; i < 3; ++i) {
    size_t pl = strlen(prefixes[i]);
    if (strncmp(text, prefixes[i], pl) == 0) {
      line->key = prefixes[i];
      line->value = text + pl;
      return 0;
    }
  }
  /* The first equals sign separates, so "A=b=c" gives key "A" and value "b=c". Blanks next to the
     sign are not removed here. A line without the sign leaves key null and is skipped without a
     message. */
  char* eq = strchr(text, '=');
  if (!eq) return 0;
  *eq = '\0';
  line->key = text;
  line->value = eq + 1;
  return 0;
}

/* Compares only the length of name, so a key with more characters after it, such as a blank before
   the equals sign, matches as well. */
static int key_begins(const char* key, const char* name) { return strncmp(key, name, strlen(name)) == 0; }

/* Also printed, because diagnostics may not be running: they need a file that the configuration
   itself names. */
static void report_syntax_error(const char* what, int line_number) {
  ED_DIAG(ED_DIAG_ERROR, CFG_MODULE, CFG_MSG_SYNTAX ".", what, line_number);
  printf(CFG_MSG_SYNTAX "\n", what, line_number);
}

/* Pass 2 handling of one key/value line. */
static void process_config_line(AgentInfo* target, const char* key, const char* value, int line_number,
                                int* holds_secret) {
  if (strcmp(key, VEK_PREFIX_PRE_FILTER) == 0) {
    if (vek_add_prefilter(target, value) == -1) {
      ED_DIAG(ED_DIAG_ERROR, CFG_MODULE, CFG_MSG_SYNTAX, VEK_PREFIX_PRE_FILTER, line_number);
      printf(CFG_MSG_SYNTAX "\n", VEK_PREFIX_PRE_FILTER, line_number);
    }
    return;
  }
  if (strcmp(key, VEK_PREFIX_FILTER) == 0 || strcmp(key, VEK_PREFIX_FILTER_CACHE) == 0) return;
  static const struct {
    const char* name;
    int32_t* value;
  } numbers[] = {{VEK_KEY_GETPORT_TIMEOUT_SECONDS, &GETPORT_TIMEOUT_SECONDS},
                 {VEK_KEY_GETPORT_TIMEOUT_USEC, &GETPORT_TIMEOUT_USEC},
                 {VEK_KEY_GETPORT_TOTAL_TIMEOUT_SECONDS, &GETPORT_TOTAL_TIMEOUT_SECONDS},
                 {VEK_KEY_GETPORT_TOTAL_TIMEOUT_USEC, &GETPORT_TOTAL_TIMEOUT_USEC}};
  /* These keys go to the process-wide variables only and never enter the environment list, so
     agent_getenv does not find them. strtol skips leading blanks and yields 0 for text without
     digits. */
  for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    if (key_begins(key, numbers[i].name)) {
      *numbers[i].value = (int32_t)strtol(value, NULL, 10);
      return;
    }
  }
  if (key_begins(key, VEK_KEY_EIPC_VERIFY_PORTMAPPER)) {
    /* Only the exact text "YES" sets the flag. Any other value leaves it as it was;
       vek_config_reset puts it back to 0. */
    if (strcmp(value, "YES") == 0) EIPC_VERIFY_PORTMAPPER = 1;
    return;
  }
  /* Set but never cleared during a load, so a single secret line anywhere in the file is enough
     for the ownership and mode check after the last pass. */
  if (vek_config_key_is_secret(key)) *holds_secret = 1;
  ED_DIAG(ED_DIAG_TRACE1, CFG_MODULE, "line %d key [%s] value [%s]", line_number, key,
          vek_config_display_value(key, value));
  if (!SL_InsLast(target->vek_env_list, vek_env_entry_new(key, value))) fatal_memory_error();
}

/* Needs the complete environment list, since the mode keys may stand on any line. A missing key
   gives 0. */
static void evaluate_filter_modes(AgentInfo* target) {
  target->filter_in = agent_match(target, VEK_KEY_FILTER_MODE, CFG_MODE_IN);
  target->pre_filter_in = agent_match(target, VEK_KEY_PRE_FILTER_MODE, CFG_MODE_IN);
}

static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Returns 0 on success and also when there is no file to read, 1 when the file cannot be used. The
   process-wide record is emptied first, before the file is even examined, so a failed load leaves
   it without entries. A handle's record is added to instead. */
int common_agent_init_info(const char* path, AgentInfo* handle_info) {
  AgentInfo* target = handle_info;
  if (!target) {
    target = gglobal_agent_info();
    agent_info_clear_lists(target);
  }
  threadInit();
  /* Two threads may load configurations at once, which would make a plain store a data race.
     Relaxed order makes only the flag itself atomic and publishes no other data. */
  __atomic_store_n(&OQA_threads_enabled, 1, __ATOMIC_RELAXED);

  char default_path[CFG_PATH_MAX];
  const char* file = (path && *path) ? path : NULL;
  /* The default file serves handle records only, and only while no file has been remembered in
     agent_init_cfg_file. Once one has been, a handle without a path starts with what its record
     already holds. */
  if (!file && handle_info && agent_init_cfg_file[0] == '\0' &&
      cu_root_path(VEK_DEFAULT_CONFIG_FILE, default_path, sizeof default_path) == 0 &&
      file_exists(default_path))
    file = default_path;
  if (!file) {
    set_diag_config_file(NULL);
    /* Recomputed even without a file: the process-wide lists were just cleared, and flags from an
       earlier load would otherwise survive. */
    evaluate_filter_modes(target);
    return 0;
  }

  struct stat st;
  if (stat(file, &st) != 0) {
    perror(file);
    set_diag_config_file(NULL);
    return 1;
  }
  /* Checked before opening, because fopen for reading accepts a directory and can block on a FIFO. */
  if (!S_ISREG(st.st_mode)) {
    printf(CFG_MSG_NOT_REGULAR, file);
    set_diag_config_file(NULL);
    return 1;
  }
  /* The "e" sets close-on-exec, so a program started by another thread meanwhile does not inherit
     the descriptor. */
  FILE* in = fopen(file, "re");
  if (!in) {
    printf(CFG_MSG_CANNOT_OPEN, file);
    set_diag_config_file(NULL);
    return 1;
  }
  /* The first file opened is remembered, cut to 255 bytes if longer; later loads leave the name
     alone until vek_config_reset empties it. */
  if (agent_init_cfg_file[0] == '\0') {
    size_t n = strlen(file);
    if (n >= sizeof agent_init_cfg_file) n = sizeof agent_init_cfg_file - 1;
    memcpy(agent_init_cfg_file, file, n);
    agent_init_cfg_file[n] = '\0';
  }
  /* Taken from the open descriptor, so the later mode check describes the file actually read even
     if the path has been replaced. On failure the zeroed mode differs from 0600, so a file with
     secrets still gets the warning. */
  if (fstat(fileno(in), &st) != 0) memset(&st, 0, sizeof st);

  ConfLine line = {NULL, 0, NULL, NULL};
  int number;

  /* Pass 1: the diagnostics file, so that everything after is traced. */
  while (read_conf_line(in, &line) == 0) {
    if (line.key && key_begins(line.key, VEK_KEY_DIAG_CONFIG_FILE) &&
        !SL_InsLast(target->vek_env_list, vek_env_entry_new(line.key, line.value)))
      fatal_memory_error();
  }
  /* Read back from the list, so the first entry wins when the key is repeated. Without the key the
     stored path is emptied. */
  set_diag_config_file(agent_getenv(target, VEK_KEY_DIAG_CONFIG_FILE));
  /* The result is ignored on purpose: a configuration without working diagnostics still loads. */
  init_diagnostics();
  ED_DIAG(ED_DIAG_TRACE0, CFG_MODULE, "reading configuration file %s", file);

  /* Pass 2: every other key. */
  int holds_secret = 0;
  rewind(in);
  number = 0;
  while (read_conf_line(in, &line) == 0) {
    /* Blank and comment lines count too, so the number in a message is the real position in the
       file. */
    ++number;
    if (line.key && !key_begins(line.key, VEK_KEY_DIAG_CONFIG_FILE))
      process_config_line(target, line.key, line.value, number, &holds_secret);
  }

  /* Pass 3: filters, once every key (NO_UTF8_CONVERSION...) is known. */
  rewind(in);
  number = 0;
  while (read_conf_line(in, &line) == 0) {
    ++number;
    if (!line.key) continue;
    /* 0 is an event filter, 1 a cache filter, and -1 any other key, which pass 2 has dealt with
       already. */
    int kind = strcmp(line.key, VEK_PREFIX_FILTER) == 0         ? 0
               : strcmp(line.key, VEK_PREFIX_FILTER_CACHE) == 0 ? 1
                                                                : -1;
    /* A rejected filter is reported and left out; the load goes on and still returns 0. */
    if (kind >= 0 && vek_add_filter(target, line.value, kind) == -1) report_syntax_error(line.key, number);
  }
  free(line.buffer);
  fclose(in);

  /* The mask keeps the permission bits together with setuid, setgid and sticky, and the result
     must be exactly 0600: a regular file's 0100600 passes, while 0640 and even 0400 warn. The
     warning does not fail the load. */
  if (holds_secret && (st.st_uid != 0 || (st.st_mode & 07777) != 0600))
    ED_DIAG(ED_DIAG_WARNING, CFG_MODULE, CFG_MSG_SECRET_MODE, file);

  evaluate_filter_modes(target);
  return 0;
}

int common_agent_init(const char* path, VekHandle* handle) {
  return common_agent_init_info(path, VEK_HANDLE_AGENT_INFO(handle));
}

int vek_method_agent_init(const char* path) { return common_agent_init_info(path, NULL); }

int vek_agent_init(const char* path) {
  int rc = common_agent_init_info(path, NULL);
  /* Has an effect only if the start during the load failed. The return value reports the load
     alone. */
  init_diagnostics();
  return rc;
}

int vek_agent_initialize(const char* path) { return vek_agent_init(path); }

/* Forgets that diagnostics were started without stopping them here, so the next init_diagnostics
   with a path calls EdDiag_init again. Records that belong to handles are not touched. */
void vek_config_reset(void) {
  diagnostics_started = 0;
  OQA_DIAG_CONFIG_FILE[0] = '\0';
  agent_init_cfg_file[0] = '\0';
  GETPORT_TIMEOUT_SECONDS = 0;
  GETPORT_TIMEOUT_USEC = 100000;
  GETPORT_TOTAL_TIMEOUT_SECONDS = 0;
  GETPORT_TOTAL_TIMEOUT_USEC = 100000;
  EIPC_VERIFY_PORTMAPPER = 0;
  truncate_diag_file = 1;
  AgentInfo* info = gglobal_agent_info();
  agent_info_clear_lists(info);
  /* Clearing the lists leaves these flags alone, so they are reset by hand. */
  info->filter_in = 0;
  info->pre_filter_in = 0;
}
