/* Hex dump of a byte buffer with a column ruler and a character column. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdarg.h>

#include "ed_diag.h"

/* Appends to out[*pos..size) and never past its end; the text is cut when
 * the buffer is full. */
static void put_bounded(char* out, size_t size, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
static void put_bounded(char* out, size_t size, size_t* pos, const char* fmt, ...) {
  /* One byte always stays reserved for the terminator, so once *pos reaches size - 1 later pieces
     are dropped. */
  if (*pos + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + *pos, size - *pos, fmt, ap);
  va_end(ap);
  /* vsnprintf returns the length it wanted, not what it stored. With size 16, *pos 10 and n 8 only
     5 characters fit, so *pos becomes 15, on the terminator, and not 18. */
  if (n > 0) *pos += ((size_t)n < size - *pos) ? (size_t)n : size - *pos - 1;
}

char* hexDump_str(const void* data, long length, int width) {
  if (!data || width <= 0 || length < 0) return NULL;
  const unsigned char* bytes = (const unsigned char*)data;
  /* With length 0 the data must be NUL-terminated; an empty text then yields the heading and ruler
     without rows. */
  if (length == 0) length = (long)strlen((const char*)data);
  size_t w = (size_t)width;
  size_t len = (size_t)length;
  /* For 5 bytes at width 4 this is 12 + (12 + 5 + 23) * 3 + 10 = 142, where the finished text
     needs 87. */
  size_t size = 3 * w + (3 * w + len + 23) * (len / w + 2) + 10;
  char* out = calloc(1, size);
  if (!out) return NULL;
  size_t pos = 0;
#define PUT(...) put_bounded(out, size, &pos, __VA_ARGS__)
  PUT("Dumping [%ld] bytes.\n", length);
  PUT("      ");
  for (int c = 1; c <= width; ++c) PUT("%02d ", c);
  PUT("\n");
  for (size_t row = 0; row < len; row += w) {
    size_t n = len - row < w ? len - row : w;
    PUT("%05d ", (int)row);
    for (size_t i = 0; i < w; ++i) {
      if (i < n)
        PUT("%2x ", bytes[row + i]);
      else
        PUT("   ");
    }
    PUT(" | ");
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = bytes[row + i];
      /* The range starts at 0x21, so a blank shows as a dot too. */
      PUT("%c", (b >= 0x21 && b <= 0x7E) ? (char)b : '.');
    }
    PUT("\n");
  }
#undef PUT
  return out;
}

void hexDump(const void* data, long length, int width) {
  char* text = hexDump_str(data, length, width);
  if (!text) return;
  fputs(text, stdout);
  free(text);
}

size_t hexDumpToStr(char* buffer, size_t size, const void* data, long length, int width) {
  if (!buffer || size == 0) return 0;
  /* Terminated first, so that a refused dump leaves an empty text rather than old content. */
  buffer[0] = '\0';
  char* text = hexDump_str(data, length, width);
  if (!text) return 0;
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  free(text);
  return n;
}

void hexDumpIt(const void* data, long length) { hexDump(data, length, 20); }

void hexDumper(const char* data) {
  if (data) hexDump(data, (long)strlen(data), 20);
}
