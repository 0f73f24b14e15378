/* Registry of code-set records, name resolution and table loading. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pthread.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ed_diag.h"
#include "kuv_internal.h"

/* Turns a code-set name into a record that says how to convert it, and holds the process-wide
   default and operating-system records. A name is normalized and passed through the alias file,
   then tried as a built-in name, as an iconv name and last as a table file found below the
   directories named in the environment. Initialisation runs on first use under a lock, while
   readers load the registry pointers atomically without it. Records are heap blocks that own their
   table image, except for the static ones, which are never freed. */
#define KUV_MODULE "ed_agent_utf8"
#define KUV_ENV_CODESET "KUV_CODESET"
#define KUV_ENV_DIR "KUVDIR"
#define KUV_ENV_BINDIR "BINDIR"
#define KUV_NAME_OS "OS"
#define KUV_NAME_DEFAULT "DEFAULT"
#define KUV_NAME_OSDEFAULT "OSDEFAULT"
#define KUV_NAME_UTF8 "UTF8"
#define KUV_NAME_INTERNAL37 "INTERNAL37"
#define KUV_NAME_UNKNOWN "UNKNOWN"
#define KUV_NAME_GB18030 "GB18030"
#define KUV_LOCALE_FALLBACK "ISO88591"
#define KUV_PREFIX_DROPPED "QUOR"
#define KUV_ALIAS_FILE "aliases"
#define KUV_SUBDIR "codeset"
#define KUV_GENERIC_SUBDIR "/../generic/codeset"
#define KUV_NAME_LIMIT 127
#define KUV_PATH_LIMIT 256
#define KUV_ALIAS_LINE_MAX 128
#define KUV_REDIRECT_MAX 5
#define KUV_TABLE_MAX_SIZE (64u * 1024u * 1024u)

/* Static fallback: the registry points here before initialisation, after kuv_uninit and when no
   record can be made, so the pointers are never null. */
static kuv_cs os_record = {NULL, KUV_CLASS_OS, 0, 0, 0, 0, KUV_NAME_OS};
static kuv_cs utf8_record = {NULL, KUV_CLASS_UTF8, 0, 0, 0, 0, KUV_NAME_UTF8};
/* The registry pointers are read by converting threads; they are swapped
 * atomically and initialisation is serialised by registry_lock. */
static kuv_cs* default_cs = &os_record;
static kuv_cs* os_cs = &os_record;
int kuv_initialized = 0;
static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;

static kuv_cs* load_ptr(kuv_cs** p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void store_ptr(kuv_cs** p, kuv_cs* v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static int is_builtin(const kuv_cs* cs) { return cs == &os_record || cs == &utf8_record; }

const char* kuv_iconv_utf16_name(void) {
  /* The low byte comes first in memory on a little-endian machine, so the first byte of 1 tells
     the order. Naming the order also keeps iconv from writing a byte order mark. */
  const uint16_t probe = 1;
  return *(const unsigned char*)&probe ? "UTF-16LE" : "UTF-16BE";
}

/* ---- names ---- */

/* Code set of the environment's locale, without touching the process locale. */
static void locale_codeset(char* out, size_t size) {
  const char* name = NULL;
  locale_t loc = newlocale(LC_ALL_MASK, "", (locale_t)0);
  /* One invalid category in the environment makes the full request fail; the character type alone
     may still be valid and is enough for the code set. */
  if (loc == (locale_t)0) loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
  if (loc != (locale_t)0) name = nl_langinfo_l(CODESET, loc);
  /* Copied before freelocale, because the name can belong to the locale object. */
  snprintf(out, size, "%s", (name && *name) ? name : KUV_LOCALE_FALLBACK);
  if (loc != (locale_t)0) freelocale(loc);
  for (char* p = out; *p; ++p) *p = (char)toupper((unsigned char)*p);
}

/* "<dir>/<file>" into out when KUVDIR-like `dir` is set and the path fits. */
static int join_path(char* out, size_t size, const char* dir, const char* sub, const char* file) {
  /* A cut-off path counts as failure, so a wrong file is never opened under a shortened name. */
  if (!dir || !*dir) return -1;
  int n = sub ? snprintf(out, size, "%s/%s/%s", dir, sub, file) : snprintf(out, size, "%s/%s", dir, file);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static FILE* open_alias_file(void) {
  const char* dir = getenv(KUV_ENV_DIR);
  char path[KUV_PATH_LIMIT];
  FILE* f = NULL;
  if (join_path(path, sizeof path, dir, KUV_SUBDIR, KUV_ALIAS_FILE) == 0) f = fopen(path, "re");
  if (!f && join_path(path, sizeof path, dir, NULL, KUV_ALIAS_FILE) == 0) f = fopen(path, "re");
  return f;
}

/* Gives the table name for a user's name: upper case, at most 127 characters, letters and digits
   only, then replaced by its alias if there is one. "iso-8859-1" becomes "ISO88591". A null name
   gives an empty string, and a result longer than the buffer is cut. */
char* get_table_name(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  if (!name) return buffer;
  char upper[KUV_NAME_LIMIT + 1];
  size_t n = 0;
  for (; name[n] && n < KUV_NAME_LIMIT; ++n) upper[n] = (char)toupper((unsigned char)name[n]);
  upper[n] = '\0';
  /* These names stand for the environment's locale; its code set then goes through the same
     normalization, so "UTF-8" ends as "UTF8". */
  if (strcmp(upper, "DOS") == 0 || strcmp(upper, "WIN") == 0 || strcmp(upper, KUV_NAME_OS) == 0)
    locale_codeset(upper, sizeof upper);
  const char* p = upper;
  if (strncmp(p, KUV_PREFIX_DROPPED, strlen(KUV_PREFIX_DROPPED)) == 0) p += strlen(KUV_PREFIX_DROPPED);
  char normal[KUV_NAME_LIMIT + 1];
  size_t m = 0;
  for (; *p; ++p)
    if (isalnum((unsigned char)*p)) normal[m++] = *p;
  normal[m] = '\0';

  FILE* aliases = open_alias_file();
  if (aliases) {
    char line[KUV_ALIAS_LINE_MAX];
    while (fgets(line, sizeof line, aliases)) {
      if (line[0] == '#') continue;
      char* s = line;
      while (isspace((unsigned char)*s)) ++s;
      size_t al = strcspn(s, " \t\r\n\v\f");
      /* The alias must match the whole normalized name, so one written in lower case or with a
         hyphen is never found. The first match with a target wins, and the target is used as
         written. */
      if (al == 0 || al != strlen(normal) || strncmp(s, normal, al) != 0) continue;
      char* t = s + al;
      while (*t && isspace((unsigned char)*t)) ++t;
      size_t tl = strcspn(t, " \t\r\n\v\f");
      if (tl == 0) continue;
      snprintf(buffer, size, "%.*s", (int)tl, t);
      fclose(aliases);
      return buffer;
    }
    fclose(aliases);
  }
  snprintf(buffer, size, "%s", normal);
  return buffer;
}

char* kuv_os_cs_name(char* buffer, size_t size) { return get_table_name(KUV_NAME_OS, buffer, size); }

/* ---- tables ---- */

/* A table name may name a file below a code-set folder, never leave it. */
static int safe_relative_name(const char* name) {
  if (!name || !*name || name[0] == '/' || strchr(name, '\\')) return 0;
  for (const char* p = name; *p;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? (size_t)(slash - p) : strlen(p);
    /* Each part between slashes is checked: "a/b" passes, while "../a", "./a" and "a//b" are
       refused. */
    if (len == 0 || (len == 2 && p[0] == '.' && p[1] == '.') || (len == 1 && p[0] == '.')) return 0;
    p += len;
    if (*p == '/') ++p;
  }
  return 1;
}

static unsigned char* read_whole_file(const char* path, size_t* size_out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  /* Only regular files from 1 byte to 64 MiB are read, which bounds the allocation below. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      (unsigned long long)st.st_size > KUV_TABLE_MAX_SIZE) {
    close(fd);
    return NULL;
  }
  size_t size = (size_t)st.st_size;
  unsigned char* image = malloc(size);
  size_t got = 0;
  while (image && got < size) {
    ssize_t r = read(fd, image + got, size - got);
    /* An interrupted read is repeated; an early end leaves got short of size, and the image is
       then discarded. */
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  if (!image || got != size) {
    free(image);
    return NULL;
  }
  *size_out = size;
  return image;
}

static int is_table_image(const unsigned char* image, size_t size) {
  /* The size is tested first, so the magic is not looked for in a file that is too short. */
  return size >= KUV_TAB_MIN_SIZE && memcmp(image + KUV_TAB_MAGIC_OFFSET, KUV_TAB_MAGIC, 3) == 0;
}

/* Loads `name` from `dir`, following up to five files in all. */
static unsigned char* load_table(const char* dir, const char* name, size_t* size_out) {
  char file[KUV_PATH_LIMIT];
  snprintf(file, sizeof file, "%s", name);
  /* The limit also ends a loop of files that name each other: after the fifth file without a table
     the search gives up. */
  for (int opened = 0; opened < KUV_REDIRECT_MAX; ++opened) {
    char path[KUV_PATH_LIMIT];
    int n = snprintf(path, sizeof path, "%s%s", dir, file);
    if (n < 0 || (size_t)n >= sizeof path) return NULL;
    size_t size = 0;
    unsigned char* image = read_whole_file(path, &size);
    if (!image) return NULL;
    if (is_table_image(image, size)) {
      *size_out = size;
      return image;
    }
    /* A short file names another table in the same folder. */
    char next[KUV_PATH_LIMIT];
    size_t k = 0;
    /* Control characters and blanks are dropped, so a file holding "T2" and a newline leads to
       "T2". One byte is kept free for the terminator. */
    for (size_t i = 0; i < size && k + 1 < sizeof next; ++i)
      if (!iscntrl(image[i]) && !isspace(image[i])) next[k++] = (char)image[i];
    next[k] = '\0';
    free(image);
    /* The redirect is joined to dir itself, so a slash or ".." must not lead out of it. */
    if (k == 0 || strchr(next, '/') || strcmp(next, "..") == 0) return NULL;
    snprintf(file, sizeof file, "%s", next);
  }
  return NULL;
}

static unsigned char* find_table(const char* name, size_t* size_out) {
  if (!safe_relative_name(name)) return NULL;
  const char* kuvdir = getenv(KUV_ENV_DIR);
  const char* bindir = getenv(KUV_ENV_BINDIR);
  char dir[KUV_PATH_LIMIT];
  unsigned char* image = NULL;
  /* The first table found wins: the codeset folder below KUVDIR, then KUVDIR itself, then the
     generic folder beside BINDIR. Each dir ends in a slash because load_table appends the name
     directly. */
  if (kuvdir && *kuvdir) {
    if (snprintf(dir, sizeof dir, "%s/%s/", kuvdir, KUV_SUBDIR) < (int)sizeof dir)
      image = load_table(dir, name, size_out);
    if (!image && snprintf(dir, sizeof dir, "%s/", kuvdir) < (int)sizeof dir)
      image = load_table(dir, name, size_out);
  }
  if (!image && bindir && *bindir &&
      snprintf(dir, sizeof dir, "%s%s/", bindir, KUV_GENERIC_SUBDIR) < (int)sizeof dir)
    image = load_table(dir, name, size_out);
  return image;
}

static uint16_t image_u16(const unsigned char* image, size_t off) {
  uint16_t v;
  /* Copying avoids an unaligned read; the value is taken in the machine's own byte order. */
  memcpy(&v, image + off, sizeof v);
  return v;
}

/* Whether iconv converts `name` both ways with UTF-8. */
static int iconv_knows(const char* name) {
  /* A slash starts a conversion suffix in some iconv implementations, so names with a path are
     left to the table search. */
  if (!name || !*name || strchr(name, '/')) return 0;
  iconv_t to = iconv_open("UTF-8", name);
  if (to == (iconv_t)-1) return 0;
  iconv_close(to);
  iconv_t from = iconv_open(name, "UTF-8");
  if (from == (iconv_t)-1) return 0;
  iconv_close(from);
  return 1;
}

static kuv_cs* record_new(uint16_t cs_class, const char* name) {
  kuv_cs* cs = calloc(1, sizeof *cs);
  if (!cs) return NULL;
  cs->cs_class = cs_class;
  snprintf(cs->name, sizeof cs->name, "%s", name);
  return cs;
}

/* Makes a record from a name that is already normalized. The order matters: the two fixed names
   first, then iconv, and a table only for what iconv cannot convert in both directions. The caller
   owns the result and gives it to kuv_cs_free; null means that the name is unknown or memory ran
   out. */
kuv_cs* cs_new(const char* table_name) {
  if (!table_name || !*table_name) return NULL;
  if (strcmp(table_name, KUV_NAME_UTF8) == 0) return record_new(KUV_CLASS_UTF8, KUV_NAME_UTF8);
  if (strcmp(table_name, KUV_NAME_INTERNAL37) == 0) return record_new(KUV_CLASS_OS, KUV_NAME_OS);
  /* The C library converts what it knows; tables serve the rest. */
  if (iconv_knows(table_name)) return record_new(KUV_CLASS_ICONV, table_name);
  size_t size = 0;
  unsigned char* image = find_table(table_name, &size);
  if (!image) {
    ED_DIAG(ED_DIAG_TRACE0, KUV_MODULE, "no code-set table for %s", table_name);
    return NULL;
  }
  uint16_t cs_class = image_u16(image, KUV_TAB_CLASS_OFFSET);
  /* The scheme field overrides the class stored in the image. */
  if (image_u16(image, KUV_TAB_SCHEME_OFFSET) == KUV_SCHEME_EBCDIC_SBCS) cs_class = KUV_CLASS_EBCDIC_SBCS;
  char tname[KUV_TAB_NAME_LEN + 1];
  memcpy(tname, image + KUV_TAB_NAME_OFFSET, KUV_TAB_NAME_LEN);
  /* The name field has a fixed length and need not be terminated in the image. */
  tname[KUV_TAB_NAME_LEN] = '\0';
  kuv_cs* cs;
  if (cs_class == KUV_CLASS_GB18030) {
    /* GB 18030 follows a published standard that the C library implements. */
    if (!iconv_knows(KUV_NAME_GB18030)) {
      free(image);
      return NULL;
    }
    cs = record_new(KUV_CLASS_ICONV, KUV_NAME_GB18030);
  } else {
    cs = record_new(cs_class, tname);
  }
  if (!cs) {
    free(image);
    return NULL;
  }
  /* From here the record owns the image; the failing returns above free it themselves. */
  cs->table = image;
  cs->table_size = size;
  cs->table_mark = 1;
  return cs;
}

kuv_cs* kuv_cs_new(const char* name) {
  if (!name) return NULL;
  char table[KUV_NAME_LIMIT + 1];
  /* Normalizing would strip the slashes, so a name with a path goes on unchanged and without alias
     lookup. */
  if (strchr(name, '/') || strchr(name, '\\'))
    snprintf(table, sizeof table, "%s", name);
  else
    get_table_name(name, table, sizeof table);
  return cs_new(table);
}

/* Null and the static records are ignored. A registry pointer still naming the record is first
   turned back to the static one, so later lookups do not find freed memory. */
int kuv_cs_free(kuv_cs* cs) {
  if (!cs || is_builtin(cs)) return 0;
  kuv_cs* expected = cs;
  __atomic_compare_exchange_n(&default_cs, &expected, &os_record, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  /* A failed exchange overwrites expected with the current pointer, so it has to be set again. */
  expected = cs;
  __atomic_compare_exchange_n(&os_cs, &expected, &os_record, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  free((void*)cs->table);
  free(cs);
  return 0;
}

/* ---- registry ---- */

int kuv_init(void) {
  /* The acquire load pairs with the release store below: whoever sees 1 here also sees the
     registry pointers stored before it. */
  if (__atomic_load_n(&kuv_initialized, __ATOMIC_ACQUIRE)) return 0;
  pthread_mutex_lock(&registry_lock);
  if (!kuv_initialized) {
    const char* name = getenv(KUV_ENV_CODESET);
    if (!name || !*name) name = KUV_NAME_OS;
    kuv_cs* cs = kuv_cs_new(name);
    /* An unknown KUV_CODESET falls back to the name DEFAULT; if that fails too, the static record
       stays in place. */
    if (!cs) cs = kuv_cs_new(KUV_NAME_DEFAULT);
    if (cs) store_ptr(&default_cs, cs);
    kuv_cs* os = kuv_cs_new(KUV_NAME_OS);
    if (!os) os = kuv_cs_new(KUV_NAME_OSDEFAULT);
    if (os) store_ptr(&os_cs, os);
    __atomic_store_n(&kuv_initialized, 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&registry_lock);
  return 0;
}

void kuv_uninit(void) {
  pthread_mutex_lock(&registry_lock);
  if (kuv_initialized) {
    __atomic_store_n(&kuv_initialized, 0, __ATOMIC_RELEASE);
    kuv_cs* d = load_ptr(&default_cs);
    kuv_cs* o = load_ptr(&os_cs);
    /* Both pointers leave the old records before these are freed. */
    store_ptr(&default_cs, &os_record);
    store_ptr(&os_cs, &os_record);
    if (!is_builtin(d)) kuv_cs_free(d);
    /* One record may serve as both; the comparison prevents a double free. */
    if (o != d && !is_builtin(o)) kuv_cs_free(o);
  }
  pthread_mutex_unlock(&registry_lock);
}

void kuv_set_def_cs(kuv_cs* cs) {
  kuv_init();
  /* The replaced record is not freed here. The new one is freed by kuv_uninit if it is still the
     default then, so the caller must not free it afterwards. */
  store_ptr(&default_cs, cs ? cs : &os_record);
}

kuv_cs* kuv_get_def_cs(void) {
  kuv_init();
  return load_ptr(&default_cs);
}

const unsigned char* kuv_cs_table(const kuv_cs* cs, size_t* size_out) {
  kuv_init();
  /* A null cs means the current default; a record without a table gives null and size 0. */
  if (!cs) cs = load_ptr(&default_cs);
  if (size_out) *size_out = cs->table_size;
  return cs->table;
}

const char* kuv_get_cs_name(const kuv_cs* cs) {
  kuv_init();
  if (!cs) cs = load_ptr(&default_cs);
  switch (cs->cs_class) {
    case KUV_CLASS_SBCS:
    case KUV_CLASS_DBCS:
    case KUV_CLASS_MBCS:
    case KUV_CLASS_EBCDIC_DBCS:
    case KUV_CLASS_EBCDIC_SBCS:
    case KUV_CLASS_GB18030:
    case KUV_CLASS_ICONV:
      return cs->name;
    case KUV_CLASS_UTF8:
      return KUV_NAME_UTF8;
    case KUV_CLASS_OS:
      return KUV_NAME_OS;
    /* A class read from a table image can be a value that is not listed above. */
    default:
      return KUV_NAME_UNKNOWN;
  }
}

void kuv_free(void* block) { free(block); }
