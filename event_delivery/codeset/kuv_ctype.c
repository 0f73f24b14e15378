/* Locale character classification and 16-bit string functions. */
#include <ctype.h>
#include <stddef.h>

#include "kuv_codeset.h"

/* The C library classifies EOF and -128..255; anything else is no character. */
#define IN_RANGE(c) ((c) >= -128 && (c) <= 255)
/* The library may return any nonzero value for a match; comparing it with 0 gives exactly 1, and
   an argument out of range answers 0 without a library call. */
#define CLASSIFY(name, fn) \
  int name(int c) { return IN_RANGE(c) ? (fn(c) != 0) : 0; }

CLASSIFY(oqa_isalnum, isalnum)
CLASSIFY(oqa_isalpha, isalpha)
CLASSIFY(oqa_iscntrl, iscntrl)
CLASSIFY(oqa_isdigit, isdigit)
CLASSIFY(oqa_isgraph, isgraph)
CLASSIFY(oqa_islower, islower)
CLASSIFY(oqa_isprint, isprint)
CLASSIFY(oqa_ispunct, ispunct)
CLASSIFY(oqa_isspace, isspace)
CLASSIFY(oqa_isupper, isupper)
CLASSIFY(oqa_isxdigit, isxdigit)
CLASSIFY(oqa_isblank, isblank)

int oqa_isascii(int c) { return (c & ~0x7F) == 0; }
/* An argument out of range comes back unchanged, so 300 stays 300. */
int oqa_toupper(int c) { return IN_RANGE(c) ? toupper(c) : c; }
int oqa_tolower(int c) { return IN_RANGE(c) ? tolower(c) : c; }

size_t kuv_wcslen(const kuv_wchar* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* The bound is tested before the read, so s[max] is not touched and s needs no terminator within
   its first max units. */
size_t kuv_wcsnlen(const kuv_wchar* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

/* Each unit is copied before it is tested, so the terminator goes across too and dst needs
   kuv_wcslen(src) + 1 units. */
kuv_wchar* kuv_wcscpy(kuv_wchar* dst, const kuv_wchar* src) {
  size_t i = 0;
  do dst[i] = src[i];
  while (src[i++]);
  return dst;
}

kuv_wchar* kuv_wcscat(kuv_wchar* dst, const kuv_wchar* src) {
  kuv_wcscpy(dst + kuv_wcslen(dst), src);
  return dst;
}

/* Writes exactly n units: a shorter src is padded with zeros, but one of n or more units leaves
   dst without a terminator. */
kuv_wchar* kuv_wcsncpy(kuv_wchar* dst, const kuv_wchar* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

/* n limits the units taken from src and the terminator comes on top, so "abcd" plus two units of
   "efgh" needs room for seven. */
kuv_wchar* kuv_wcsncat(kuv_wchar* dst, const kuv_wchar* src, size_t n) {
  kuv_wchar* d = dst + kuv_wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  d[i] = 0;
  return dst;
}

int kuv_wcsncmp(const kuv_wchar* a, const kuv_wchar* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return (int)a[i] - (int)b[i];
    /* Both strings end here, since the units were equal; reading on would pass their terminators. */
    if (!a[i]) break;
  }
  return 0;
}

kuv_wchar* kuv_wcschr(const kuv_wchar* s, kuv_wchar c) {
  for (;; ++s) {
    /* The match is tested before the end, so searching for 0 finds the terminator instead of
       returning NULL. */
    if (*s == c) return (kuv_wchar*)s;
    if (!*s) return NULL;
  }
}

kuv_wchar* kuv_wcsrchr(const kuv_wchar* s, kuv_wchar c) {
  const kuv_wchar* found = NULL;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return (kuv_wchar*)found;
  }
}

static int contains(const kuv_wchar* set, kuv_wchar c) {
  for (; *set; ++set)
    if (*set == c) return 1;
  return 0;
}

size_t kuv_wcsspn(const kuv_wchar* s, const kuv_wchar* accept) {
  size_t n = 0;
  while (s[n] && contains(accept, s[n])) ++n;
  return n;
}

size_t kuv_wcscspn(const kuv_wchar* s, const kuv_wchar* reject) {
  size_t n = 0;
  while (s[n] && !contains(reject, s[n])) ++n;
  return n;
}

kuv_wchar* kuv_wcspbrk(const kuv_wchar* s, const kuv_wchar* accept) {
  s += kuv_wcscspn(s, accept);
  return *s ? (kuv_wchar*)s : NULL;
}

/* Cuts tokens in place by overwriting the delimiter after each one. The first call passes s, later
   ones NULL to go on from *save; runs of delimiters are skipped, so no empty token is returned. */
kuv_wchar* kuv_wcstok(kuv_wchar* s, const kuv_wchar* delim, kuv_wchar** save) {
  if (!s) s = *save;
  if (!s) return NULL;
  s += kuv_wcsspn(s, delim);
  if (!*s) {
    *save = s;
    return NULL;
  }
  kuv_wchar* end = s + kuv_wcscspn(s, delim);
  if (*end) {
    *end = 0;
    *save = end + 1;
  } else {
    *save = end;
  }
  return s;
}

/* An empty needle matches at the start. Near the end of haystack the comparison stops at its
   terminator, which differs from the needle's unit there, so nothing behind it is read. */
kuv_wchar* kuv_wcswcs(const kuv_wchar* haystack, const kuv_wchar* needle) {
  size_t n = kuv_wcslen(needle);
  if (n == 0) return (kuv_wchar*)haystack;
  for (; *haystack; ++haystack)
    if (kuv_wcsncmp(haystack, needle, n) == 0) return (kuv_wchar*)haystack;
  return NULL;
}
