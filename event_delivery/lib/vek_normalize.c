/* Event text normalising and scanning of buffers of several events. */
#include "vek_normalize.h"

#include <stdlib.h>
#include <string.h>

#include "ed_mem.h"

/* Completes event texts with their terminator and cuts buffers of several events apart at the 0x01
   delimiter. The normalising functions return null for an empty or already complete text, so null
   is no failure. The scanners either split the buffer in place, each returned offset being the
   next start, or leave it unchanged and find an event by its number. */
#define END_MARK ";END"
#define END_MARK_1 "END"
#define END_TAIL "\n\x01"

char* vek_normalize_msg(const char* text, size_t len) {
  if (!text || len == 0) return NULL;
  if (len > 5 &&
      memcmp(text + len - VEK_EVENT_TERMINATOR_LEN, VEK_EVENT_TERMINATOR, VEK_EVENT_TERMINATOR_LEN) == 0)
    return NULL;
  char* copy = ed_xcalloc(1, len + 7);
  memcpy(copy, text, len);
  /* At most the last six bytes are searched, so an earlier ";END" stays. "a=1;END\n" has its mark
     at offset 3 and becomes "a=1;END\n\x01". */
  char* tail = len <= 5 ? copy : copy + len - 6;
  char* mark = strstr(tail, END_MARK);
  if (mark) {
    /* Whatever follows the first ";END" of the tail is replaced. */
    memcpy(mark, VEK_EVENT_TERMINATOR, VEK_EVENT_TERMINATOR_LEN + 1);
    return copy;
  }
  size_t tl = strlen(tail);
  char* end = tail + tl;
  if (tl > 0 && tail[tl - 1] == ';')
    memcpy(end, END_MARK_1 END_TAIL, 6);
  else
    memcpy(end, VEK_EVENT_TERMINATOR, VEK_EVENT_TERMINATOR_LEN + 1);
  return copy;
}

char* vek_normalize_msg_1(const char* text, size_t len) {
  if (!text || len == 0) return NULL;
  if (len >= 5 && memcmp(text + len - 5, END_MARK_1 END_TAIL, 5) == 0) return NULL;
  char* copy = ed_xcalloc(1, len + 7);
  memcpy(copy, text, len);
  char* tail = len <= 4 ? copy : copy + len - 5;
  char* mark = strstr(tail, END_MARK_1);
  if (!mark) mark = tail + strlen(tail);
  memcpy(mark, END_MARK_1 END_TAIL, 6);
  return copy;
}

/* ---- scanning ---- */

int ed_scan_n(const char* buffer, size_t len) {
  if (!buffer) return 0;
  int n = 0;
  for (size_t i = 0; i < len && buffer[i]; ++i)
    if (buffer[i] == VEK_EVENT_DELIMITER) ++n;
  return n;
}

long ed_scan(void* ignored, char* buffer, long len, long start, char** event, long* event_len) {
  (void)ignored;
  if (!buffer || start < 0 || start >= len - 1) return -1;
  /* The last byte is not examined, so len must count one byte after the final delimiter.
     "a\x01b\x01" with len 5 yields "a" and 2, then "b" and 4, then -1. */
  for (long p = start; p < len - 1; ++p) {
    if (buffer[p] != VEK_EVENT_DELIMITER) continue;
    if (event) *event = buffer + start;
    if (event_len) *event_len = p - start;
    buffer[p] = '\0';
    return p + 1;
  }
  return -1;
}

long ed_scanner(void* ignored, char* buffer, long len, long start, char** event, long* event_len) {
  if (!buffer || start < 0 || start >= len - 1) return -1;
  /* Counted from the start offset: earlier events already had their
   * delimiter replaced by a zero byte. */
  if (ed_scan_n(buffer + start, (size_t)(len - start)) == 0) return -1;
  return ed_scan(ignored, buffer, len, start, event, event_len);
}

int ed_scan_for_n(const char* buffer, int n, long len, const char** start, long* size) {
  if (start) *start = buffer;
  if (size) *size = 0;
  if (!buffer || n < 1) return 0;
  int seen = 0;
  long begin = 0;
  long i = 0;
  for (; i < len && buffer[i]; ++i) {
    if (buffer[i] != VEK_EVENT_DELIMITER) continue;
    if (++seen == n) {
      if (start) *start = buffer + begin;
      if (size) *size = i - begin + 1;
      return seen;
    }
    begin = i + 1;
  }
  /* With fewer than n delimiters the result describes the text after the last one: "a\x01bc\x01d"
     with n = 3 returns 2, "d" and size 1. With n = 2 it gives "bc" and size 3, delimiter included. */
  if (seen > 0) {
    if (start) *start = buffer + begin;
    if (size) *size = i - begin;
  }
  return seen;
}

char* ed_scan_get_n(const char* buffer, int n, long len, long* size) {
  const char* start = NULL;
  long found = 0;
  if (size) *size = 0;
  if (ed_scan_for_n(buffer, n, len, &start, &found) != n || n < 1 || found <= 0) return NULL;
  char* copy = ed_xmalloc((size_t)found);
  memcpy(copy, start, (size_t)found);
  /* The zero byte takes the delimiter's place, so *size is the text length plus one. */
  copy[found - 1] = '\0';
  if (size) *size = found;
  return copy;
}
