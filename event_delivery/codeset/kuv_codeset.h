/* Code-set service: a registry of code-set records (default, operating
 * system's, built-in UTF-8 and pass-through), name resolution through an
 * alias file, conversion tables below KUVDIR, and converters between those
 * code sets and UTF-8 or UCS-2. Code sets that the C library's iconv knows
 * are converted through iconv.
 *
 * Alias files and tables are read only from KUVDIR/codeset/, KUVDIR/ and
 * BINDIR/../generic/codeset/: never from the current directory.
 *
 * Thread safety: the registry is initialised on first use, which should
 * happen before several threads convert. Whole-buffer conversions work on a
 * private copy of the record's state and may run in several threads on one
 * record. Reentrant converters use the caller's state.
 */
#ifndef KUV_CODESET_H
#define KUV_CODESET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Code-set classes. */
enum {
  KUV_CLASS_SBCS = 1, /* ASCII-based single-byte */
  KUV_CLASS_DBCS = 2, /* ASCII-based double-byte */
  KUV_CLASS_MBCS = 3, /* ASCII-based multi-byte (EUC-like) */
  KUV_CLASS_EBCDIC_DBCS = 4,
  KUV_CLASS_UTF8 = 6,
  KUV_CLASS_EBCDIC_SBCS = 8,
  KUV_CLASS_OS = 9, /* pass-through */
  KUV_CLASS_GB18030 = 10,
  KUV_CLASS_ICONV = 11 /* converted by the C library's iconv */
};

#define KUV_NAME_MAX 64

/* A code-set record; also the state of a reentrant conversion (copy the
 * record into a state of your own). Owned by the service. */
typedef struct kuv_cs {
  const unsigned char* table; /* table image, null for built-in classes */
  uint16_t cs_class;
  uint16_t table_mark; /* 1 for table-based records */
  uint8_t from_shift;  /* shift state converting from the code set */
  uint8_t to_shift;    /* shift state converting to the code set */
  size_t table_size;
  char name[KUV_NAME_MAX]; /* iconv name or table name */
} kuv_cs;

typedef uint16_t kuv_wchar;

int kuv_init(void);
void kuv_uninit(void);

/* Resolves `name` (aliases, normalisation) and makes a record; null when no
 * code set of that name is known. Release with kuv_cs_free. */
kuv_cs* kuv_cs_new(const char* name);
/* Makes a record from an already resolved table name. */
kuv_cs* cs_new(const char* table_name);
int kuv_cs_free(kuv_cs* cs);

void kuv_set_def_cs(kuv_cs* cs);
kuv_cs* kuv_get_def_cs(void);
const unsigned char* kuv_cs_table(const kuv_cs* cs, size_t* size_out);
const char* kuv_get_cs_name(const kuv_cs* cs);
/* Writes the normalised table name of "OS" into `buffer` (bound `size`). */
char* kuv_os_cs_name(char* buffer, size_t size);

/* Name normalisation (upper case, locale name for DOS/WIN/OS, prefix QUOR
 * dropped, letters and digits only, alias file); result in `buffer`. */
char* get_table_name(const char* name, char* buffer, size_t size);

/* Whole-buffer conversions. A null record means the default code set. An
 * input length below 0 means zero-terminated input: one unit of the output
 * stays free for a terminating zero, which is written and counted. Output
 * that does not fit is cut at a character boundary. Results: bytes written
 * (kuv_to_ucs2: 16-bit units). */
int kuv_to_utf8(const kuv_cs* cs, const char* in, int in_len, char* out, int out_size);
int kuv_from_utf8(const kuv_cs* cs, const char* in, int in_len, char* out, int out_size);
int kuv_to_ucs2(const kuv_cs* cs, const char* in, int in_len, kuv_wchar* out, int out_units);
int kuv_from_ucs2(const kuv_cs* cs, const kuv_wchar* in, int in_len, char* out, int out_size);

/* Allocating forms (release with kuv_free). */
char* kuv_fromu_alloc(const kuv_cs* cs, const char* utf8, int len, int* size_out);
char* kuv_tou_alloc(const kuv_cs* cs, const char* in, int len, int* size_out);
void kuv_free(void* block);

/* Reentrant converters: advance the input and output cells and lower the
 * counts left by what was consumed and produced.
 * 0 = all input consumed, 1 = output full, 2 = input ends inside a character
 * (cells left at its start). A null *in (or null in) resets the shift state
 * (towards a shifting code set the closing shift is written) and returns 0.
 * A null state means the default code set's record. */
enum { KUV_OK = 0, KUV_OUTPUT_FULL = 1, KUV_INCOMPLETE = 2 };
int kuv_to_utf8_r(kuv_cs* state, const char** in, size_t* in_left, char** out, size_t* out_left);
int kuv_from_utf8_r(kuv_cs* state, const char** in, size_t* in_left, char** out, size_t* out_left);
int kuv_to_ucs2_r(kuv_cs* state, const char** in, size_t* in_left, kuv_wchar** out, size_t* out_left);
int kuv_from_ucs2_r(kuv_cs* state, const kuv_wchar** in, size_t* in_left, char** out, size_t* out_left);

/* Locale character classification and case mapping. */
int oqa_isalnum(int c);
int oqa_isalpha(int c);
int oqa_iscntrl(int c);
int oqa_isdigit(int c);
int oqa_isgraph(int c);
int oqa_islower(int c);
int oqa_isprint(int c);
int oqa_ispunct(int c);
int oqa_isspace(int c);
int oqa_isupper(int c);
int oqa_isxdigit(int c);
int oqa_isblank(int c);
int oqa_isascii(int c);
int oqa_toupper(int c);
int oqa_tolower(int c);

/* 16-bit string functions with the semantics of the wide-string functions
 * of the same stem. */
size_t kuv_wcslen(const kuv_wchar* s);
size_t kuv_wcsnlen(const kuv_wchar* s, size_t max);
kuv_wchar* kuv_wcscat(kuv_wchar* dst, const kuv_wchar* src);
kuv_wchar* kuv_wcschr(const kuv_wchar* s, kuv_wchar c);
kuv_wchar* kuv_wcscpy(kuv_wchar* dst, const kuv_wchar* src);
size_t kuv_wcscspn(const kuv_wchar* s, const kuv_wchar* reject);
kuv_wchar* kuv_wcsncat(kuv_wchar* dst, const kuv_wchar* src, size_t n);
int kuv_wcsncmp(const kuv_wchar* a, const kuv_wchar* b, size_t n);
kuv_wchar* kuv_wcsncpy(kuv_wchar* dst, const kuv_wchar* src, size_t n);
kuv_wchar* kuv_wcspbrk(const kuv_wchar* s, const kuv_wchar* accept);
kuv_wchar* kuv_wcsrchr(const kuv_wchar* s, kuv_wchar c);
size_t kuv_wcsspn(const kuv_wchar* s, const kuv_wchar* accept);
kuv_wchar* kuv_wcstok(kuv_wchar* s, const kuv_wchar* delim, kuv_wchar** save);
kuv_wchar* kuv_wcswcs(const kuv_wchar* haystack, const kuv_wchar* needle);

#ifdef __cplusplus
}
#endif

#endif
