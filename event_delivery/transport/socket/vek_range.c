/* Port range texts. */
#include "vek_range.h"

#include <stdlib.h>

/* Parses port range texts in one pass into an array of pairs closed by a pair of zeros, and steps
   through that array port by port. The stepping relies on the check made here: no accepted low
   port is below 1024, so a low of 0 can only be the end mark. */
static int pair_ok(long low, long high) {
  return low >= VEK_RANGE_MIN_PORT && low <= high && high <= VEK_RANGE_MAX_PORT;
}

vek_range* vek_range_new(const char* text) {
  if (!text || !*text) return NULL;
  int count = 0, capacity = 4;
  /* One pair more than capacity is allocated, which keeps room for the end mark. */
  vek_range* pairs = malloc((size_t)(capacity + 1) * sizeof *pairs);
  if (!pairs) return NULL;
  long number = 0, low = -1;
  int digits = 0;
  for (const char* p = text;; p++) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      if (++digits > VEK_RANGE_MAX_DIGITS) goto malformed;
      number = number * 10 + (c - '0');
      continue;
    }
    if (digits == 0) goto malformed; /* '-', ',' or the end without a number before it */
    if (c == '-') {
      /* A low already set means a second '-' in the same item, as in "1024-1030-1040". */
      if (low >= 0) goto malformed;
      low = number;
    } else if (c == ',' || c == '\0') {
      long high = number;
      /* A single port becomes a pair of equal ends: "1024-1030,2000" gives {1024,1030},
         {2000,2000}, {0,0}. */
      if (low < 0) low = number;
      if (!pair_ok(low, high)) goto malformed;
      if (count == capacity) {
        capacity *= 2;
        vek_range* bigger = realloc(pairs, (size_t)(capacity + 1) * sizeof *pairs);
        if (!bigger) goto malformed;
        pairs = bigger;
      }
      pairs[count].low = low;
      pairs[count].high = high;
      count++;
      low = -1;
      if (c == '\0') break;
    } else {
      goto malformed;
    }
    number = 0;
    digits = 0;
  }
  pairs[count].low = pairs[count].high = 0;
  return pairs;
malformed:
  free(pairs);
  return NULL;
}

int vek_range_valid(const char* text) {
  vek_range* r = vek_range_new(text);
  int ok = r != NULL;
  free(r);
  return ok;
}

long vek_range_first(const vek_range* r) { return r ? r->low : 0; }

long vek_range_next(const vek_range* r, long port) {
  if (!r) return 0;
  for (int i = 0; r[i].low != 0; i++) {
    if (port < r[i].low || port > r[i].high) continue;
    if (port < r[i].high) return port + 1;
    /* After the last pair this reads the end mark, whose low of 0 is the answer wanted. */
    return r[i + 1].low;
  }
  return 0;
}
