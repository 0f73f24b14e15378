/* Levelled trace lines routed per module by the diagnostic configuration. */
#define _GNU_SOURCE
#include "ed_diag.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <qn/root_path.h>

#define DIAG_READ_LINE_MAX 512 /* 511 characters and the terminator */
#define DIAG_TABLE_GROWTH 5
#define DIAG_TOKEN_SEPARATORS " \t\n,"
#define DIAG_KEY_HIGHEST_LEVEL "Highest_level"
#define DIAG_KEY_TRUNCATE "Truncate_on_restart"
#define DIAG_WORD_FALSE "false"
#define DIAG_NULL_DEVICE "/dev/null"
#define DIAG_CONSOLE "/dev/console"
#define DIAG_LEVELS 5

int32_t EdDiag_level = 1;
volatile int EdDiag_reread_pending = 0;

/* Everything below is guarded by diag_lock: writers are the configuration
 * readers, readers every thread that traces. */
static pthread_rwlock_t diag_lock = PTHREAD_RWLOCK_INITIALIZER;
static char* pgm_name;
static char* cfg_file;
static int32_t diag_pid;
static EdDiagEntry* diag_configs;
static int configs_used;
static int configs_alloced;
/* The slice of diag_configs that belongs to each level, valid only after index_levels_locked has
   sorted the table. Levels start at 1, so slot 0 stays empty. */
static struct {
  int first;
  int count;
} lvl_indices[DIAG_LEVELS + 1];

static const char* const level_words[DIAG_LEVELS + 1] = {NULL,     "error",  "warning",
                                                         "trace0", "trace1", "trace2"};
static const char* const level_tags[DIAG_LEVELS + 1] = {"   ", "ERR", "WNG", "TR0", "TR1", "TR2"};

const char* EdDiag_level_tag(int level) {
  return (level >= 1 && level <= DIAG_LEVELS) ? level_tags[level] : level_tags[0];
}

static int level_of_word(const char* word) {
  for (int i = 1; i <= DIAG_LEVELS; ++i)
    if (strcmp(word, level_words[i]) == 0) return i;
  /* An unknown word counts as a warning. */
  return ED_DIAG_WARNING;
}

/* Orders entries by descending level, then by module name. The sort and the binary search share
   it, and the search works only as long as both use the same order. */
int EdDiag_cmp(const void* a, const void* b) {
  const EdDiagEntry* x = (const EdDiagEntry*)a;
  const EdDiagEntry* y = (const EdDiagEntry*)b;
  if (x->level != y->level) return x->level > y->level ? -1 : 1;
  return strcmp(x->module, y->module);
}

const char* EdDiag_isolate_base_name(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Frees the strings but keeps the array itself, so a reread can fill it again without allocating. */
static void release_entries_locked(void) {
  for (int i = 0; i < configs_used; ++i) {
    free(diag_configs[i].module);
    free(diag_configs[i].file);
  }
  configs_used = 0;
  memset(lvl_indices, 0, sizeof lvl_indices);
}

static int add_entry_locked(const char* module, int level, const char* file) {
  if (configs_used == configs_alloced) {
    EdDiagEntry* grown = realloc(diag_configs, sizeof *grown * (size_t)(configs_alloced + DIAG_TABLE_GROWTH));
    if (!grown) return -1;
    /* Store the new block at once: realloc has already released the old one, and a failing strdup
       below must leave a valid table behind. */
    diag_configs = grown;
    configs_alloced += DIAG_TABLE_GROWTH;
  }
  char* m = strdup(module);
  char* f = strdup(file);
  if (!m || !f) {
    free(m);
    free(f);
    return -1;
  }
  diag_configs[configs_used].module = m;
  diag_configs[configs_used].level = level;
  diag_configs[configs_used].file = f;
  ++configs_used;
  return 0;
}

/* Tries to empty an existing file first and creates one only if that fails; a failure of both is
   ignored. */
static void truncate_file(const char* path) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd >= 0) close(fd);
}

static void index_levels_locked(void) {
  memset(lvl_indices, 0, sizeof lvl_indices);
  if (configs_used == 0) return;
  qsort(diag_configs, (size_t)configs_used, sizeof *diag_configs, EdDiag_cmp);
  int pos = 0;
  /* The sorted table starts with the highest level, so one pass over it yields the slices. With
     levels 5, 3, 3, 1 they are 0 to 0 for level 5, 1 to 2 for level 3, and the rest, entry 3, for
     level 1. */
  for (int level = DIAG_LEVELS; level >= 2; --level) {
    lvl_indices[level].first = pos;
    while (pos < configs_used && diag_configs[pos].level == level) ++pos;
    lvl_indices[level].count = pos - lvl_indices[level].first;
  }
  lvl_indices[1].first = pos;
  lvl_indices[1].count = configs_used - pos;
}

/* Reads the recorded file; caller holds the write lock. */
static int read_config_locked(int truncate_files) {
  if (!cfg_file) return -1;
  FILE* in = fopen(cfg_file, "re");
  /* The old entries are released only after the file has opened, so a failed reread leaves the
     current routing in force. */
  if (!in) return -1;
  release_entries_locked();
  int truncate_on = 1;
  char line[DIAG_READ_LINE_MAX];
  while (fgets(line, sizeof line, in)) {
    if (line[0] == '#') continue;
    char* save = NULL;
    char* tok[4] = {NULL, NULL, NULL, NULL};
    int n = 0;
    for (char* t = strtok_r(line, DIAG_TOKEN_SEPARATORS, &save); t && n < 4;
         t = strtok_r(NULL, DIAG_TOKEN_SEPARATORS, &save))
      tok[n++] = t;
    if (n < 2) continue;
    if (strcasecmp(tok[0], DIAG_KEY_HIGHEST_LEVEL) == 0) {
      __atomic_store_n(&EdDiag_level, level_of_word(tok[1]), __ATOMIC_RELAXED);
    } else if (strcasecmp(tok[0], DIAG_KEY_TRUNCATE) == 0) {
      /* Applies to the module lines that follow, since each file is truncated as its own line is
         read. */
      truncate_on = strcasecmp(tok[1], DIAG_WORD_FALSE) != 0;
    } else if (pgm_name && strcasecmp(tok[0], pgm_name) == 0 && n >= 3) {
      int level = level_of_word(tok[2]);
      if (strcasecmp(tok[1], DIAG_KEY_HIGHEST_LEVEL) == 0) {
        __atomic_store_n(&EdDiag_level, level, __ATOMIC_RELAXED);
        continue;
      }
      /* A module routed to nowhere ends the configuration here. */
      if (n < 4 || strcmp(tok[3], DIAG_NULL_DEVICE) == 0) break;
      if (add_entry_locked(tok[1], level, tok[3]) != 0) break;
      if (truncate_files && truncate_on) truncate_file(tok[3]);
    }
  }
  fclose(in);
  index_levels_locked();
  return 0;
}

/* Program name and path are taken from the first call that supplies them. If the file cannot be
   opened the path is dropped, so EdDiag_reinit fails until another EdDiag_init brings a new one. */
int EdDiag_init(const char* program, const char* config_path, int truncate_files) {
  pthread_rwlock_wrlock(&diag_lock);
  if (!pgm_name && program) pgm_name = strdup(program);
  if (!cfg_file && config_path && *config_path) cfg_file = strdup(config_path);
  diag_pid = (int32_t)getpid();
  int rc = read_config_locked(truncate_files);
  if (rc != 0) {
    free(cfg_file);
    cfg_file = NULL;
  }
  pthread_rwlock_unlock(&diag_lock);
  return rc;
}

int EdDiag_reinit(int truncate_files) {
  pthread_rwlock_wrlock(&diag_lock);
  int rc = read_config_locked(truncate_files);
  pthread_rwlock_unlock(&diag_lock);
  return rc;
}

/* Only sets a flag, because locking and file access are not allowed in a signal handler; the next
   trace call does the reread. The handler installs itself again for systems that reset it on
   delivery. */
void EdDiag_sig(int signo) {
  signal(signo, EdDiag_sig);
  EdDiag_reread_pending = 1;
}

void EdDiag_reset(void) {
  pthread_rwlock_wrlock(&diag_lock);
  release_entries_locked();
  free(diag_configs);
  diag_configs = NULL;
  configs_alloced = 0;
  free(pgm_name);
  pgm_name = NULL;
  free(cfg_file);
  cfg_file = NULL;
  EdDiag_reread_pending = 0;
  __atomic_store_n(&EdDiag_level, 1, __ATOMIC_RELAXED);
  pthread_rwlock_unlock(&diag_lock);
}

static void run_pending_reread(void) {
  if (!EdDiag_reread_pending) return;
  /* Cleared before the reread, so a signal arriving meanwhile asks for another one. Callers must
     not hold the lock yet, as EdDiag_reinit takes it for writing. */
  EdDiag_reread_pending = 0;
  EdDiag_reinit(0);
}

/* Caller holds the read lock. */
static const EdDiagEntry* find_module_locked(int level, const char* module) {
  if (configs_used == 0 || !module) return NULL;
  if (level > __atomic_load_n(&EdDiag_level, __ATOMIC_RELAXED) || level > DIAG_LEVELS) return NULL;
  int lowest = level < 1 ? 1 : level;
  /* An entry covers its own level and the lower ones, so the search goes from the highest level
     down to the one asked for: a module set to trace0 (3) is found for a warning (2). An empty
     slice has hi below lo and is skipped. */
  for (int l = DIAG_LEVELS; l >= lowest; --l) {
    int lo = lvl_indices[l].first;
    int hi = lo + lvl_indices[l].count - 1;
    EdDiagEntry key = {(char*)module, l, NULL};
    while (lo <= hi) {
      int mid = lo + (hi - lo) / 2;
      int c = EdDiag_cmp(&key, &diag_configs[mid]);
      if (c == 0) return &diag_configs[mid];
      if (c < 0)
        hi = mid - 1;
      else
        lo = mid + 1;
    }
  }
  return NULL;
}

int EdDiag_trace_this_level(int level, const char* module) {
  run_pending_reread();
  pthread_rwlock_rdlock(&diag_lock);
  int found = find_module_locked(level, module) != NULL;
  pthread_rwlock_unlock(&diag_lock);
  return found;
}

char* EdDiag_logs(int level, const char* module, char* out, size_t size) {
  run_pending_reread();
  char* result = NULL;
  pthread_rwlock_rdlock(&diag_lock);
  const EdDiagEntry* e = find_module_locked(level, module);
  /* The path is copied while the lock is held, since a reread frees the entry; a buffer too small
     for it and its terminator gives NULL. */
  if (e && out && size > strlen(e->file)) {
    memcpy(out, e->file, strlen(e->file) + 1);
    result = out;
  }
  pthread_rwlock_unlock(&diag_lock);
  return result;
}

/* "Mon DD HH:MM:SS" of `seconds` in local time. */
static void date_text(time_t seconds, char out[16]) {
  char ct[32];
  struct tm tm;
  if (localtime_r(&seconds, &tm) && asctime_r(&tm, ct) && strlen(ct) >= 19) {
    /* Skips the weekday and stops before the year: "Thu Jan  1 00:00:00 1970" becomes "Jan  1
       00:00:00". */
    memcpy(out, ct + 4, 15);
    out[15] = '\0';
  } else {
    memcpy(out, "??? ?? ??:??:??", 16);
  }
}

int EdDiag_get_prefix(int level, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  char date[16];
  date_text(time(NULL), date);
  pthread_rwlock_rdlock(&diag_lock);
  int n = snprintf(buffer, size, "%.15s %s[%d] %s ", date, pgm_name ? pgm_name : "", (int)diag_pid,
                   EdDiag_level_tag(level));
  pthread_rwlock_unlock(&diag_lock);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  /* snprintf reports the length it wanted, so a cut prefix is counted as what was stored: 9
     characters for a size of 10. */
  return (size_t)n >= size ? (int)(size - 1) : n;
}

void EdDiag_msg(int level, const char* module, const char* function, const char* source_file, int line,
                const char* format, ...) {
  run_pending_reread();
  /* Room for ED_DIAG_LINE_MAX characters plus the line feed; the clamps below keep n within that
     limit, so even a cut line ends in a line feed. */
  char text[ED_DIAG_LINE_MAX + 2];
  pthread_rwlock_rdlock(&diag_lock);
  const EdDiagEntry* e = find_module_locked(level, module);
  if (!e) {
    pthread_rwlock_unlock(&diag_lock);
    return;
  }
  struct timeval now;
  gettimeofday(&now, NULL);
  char date[16];
  date_text(now.tv_sec, date);
  /* The head is data: program and file names never act as a format. */
  int n = snprintf(text, ED_DIAG_LINE_MAX + 1, "%.15s.%6.6d %s[%d] %s %s:%d:%s", date, (int)now.tv_usec,
                   pgm_name ? pgm_name : "", (int)diag_pid, EdDiag_level_tag(level),
                   EdDiag_isolate_base_name(source_file), line, function ? function : "");
  if (n < 0) n = 0;
  if (n > ED_DIAG_LINE_MAX) n = ED_DIAG_LINE_MAX;
  if (format && n < ED_DIAG_LINE_MAX) {
    text[n++] = ' ';
    text[n] = '\0';
    va_list args;
    va_start(args, format);
    int m = vsnprintf(text + n, (size_t)(ED_DIAG_LINE_MAX + 1 - n), format, args);
    va_end(args);
    if (m > 0) n += m;
    if (n > ED_DIAG_LINE_MAX) n = ED_DIAG_LINE_MAX;
  }
  text[n++] = '\n';
  /* Opened before the lock is released because e->file belongs to the table. Append mode places
     each line at the current end of the file, and the write itself runs without the lock. */
  int fd = open(e->file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  pthread_rwlock_unlock(&diag_lock);
  if (fd < 0) return;
  /* One write per line keeps lines of concurrent writers whole. */
  ssize_t w;
  do {
    w = write(fd, text, (size_t)n);
  } while (w < 0 && errno == EINTR);
  close(fd);
}

void EdDiag_err(const char* text) {
  char path[4096];
  /* The console path goes through cu_root_path, and a failure there or in fopen drops the text
     silently. */
  if (cu_root_path(DIAG_CONSOLE, path, sizeof path) != 0) return;
  FILE* console = fopen(path, "ae");
  if (!console) return;
  fprintf(console, "%s%s%s\n", "\a\a", text ? text : "", "\a\a");
  fclose(console);
}

/* The debug print stays compiled in but switched off. */
static const int elog_debug = 0;
static const int elog_log_only = 1;

void elog(const char* text) {
  if (elog_debug && !elog_log_only) printf("log: %s\n", text ? text : "");
}
