/* In-place trimming used by the configuration readers. */
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"

static char* trim_set(char* text, const char* set) {
  if (!text) return NULL;
  size_t start = strspn(text, set);
  /* A text made up only of set characters has start at its terminator, so len is 0. */
  size_t len = strlen(text + start);
  while (len > 0 && strchr(set, text[start + len - 1])) --len;
  /* Source and target overlap, which rules out memcpy. */
  memmove(text, text + start, len);
  text[len] = '\0';
  return text;
}

char* trim_string(char* text) { return trim_set(text, " \t"); }

char* trim_string3(char* text) { return trim_set(text, " \t\r\n"); }

char* trim_string2(char* text) {
  if (!text) return NULL;
  char* copy = strdup(text);
  if (!copy) return trim_string(text);
  trim_string(copy);
  /* Trimming never lengthens, so the copy fits back into text. */
  memcpy(text, copy, strlen(copy) + 1);
  free(copy);
  return text;
}
