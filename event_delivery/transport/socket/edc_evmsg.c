/* Splitting received payloads into events. */
#include "edc_evmsg.h"

#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "kuv_codeset.h"

/* Brings a received payload to UTF-8 and then cuts it at the delimiters, keeping complete events.
   evmsg_evaluate does both steps on a buffer it takes over, while evmsg_evaluate_wb copies events
   out of a payload it leaves alone and does no conversion. evmsg_evaluate_int converts as well,
   but reports overlong events through its flags and removes nothing. */
#define M EVMSG_MODULE

int handle_utf8(char** payload, long* length) {
  if (!payload || !*payload || !length || *length <= 0) return 0;
  char* p = *payload;
  if ((unsigned char)p[0] == EVMSG_UTF8_MARKER) {
    memmove(p, p + 1, (size_t)(*length - 1));
    (*length)--;
    p[*length] = '\0';
    return 0;
  }
  /* Keeps 3 * length + 2 within an int, because the conversion call takes its sizes as int. */
  if (*length > (long)((0x7fffffff - 2) / 3)) return -1;
  int size = (int)(3 * *length + 2);
  char* out = malloc((size_t)size);
  if (!out) return -1;
  /* Passing size - 1 reserves the last byte for the terminator. A failed conversion counts as
     empty text, so the caller sees length 0 and no error. */
  int n = kuv_to_utf8(NULL, p, (int)*length, out, size - 1);
  if (n < 0) n = 0;
  out[n] = '\0';
  free(p);
  *payload = out;
  *length = n;
  return 0;
}

static void drop_short(int number, long len) {
  ED_DIAG(ED_DIAG_ERROR, M, "rcvd event msg %d len less than min lngth %d", number, EVMSG_MIN_EVENT);
  ED_DIAG(ED_DIAG_WARNING, M, "ignoring event");
  (void)len;
}

char* evmsg_evaluate_nobuff(char* payload, long length, int limit, long* size) {
  (void)limit;
  long kept = 0;
  long original = length;
  if (payload && length > 0) {
    long start = 0;
    int number = 0;
    long i = 0;
    while (i < length && payload[i] != '\0') {
      if (payload[i] != EDC_IPC_MSG_DELIMITOR) {
        i++;
        continue;
      }
      long len = i - start + 1;
      number++;
      if (len < EVMSG_MIN_EVENT) {
        drop_short(number, len);
        /* Closes the gap and scans again from the same start. With "ab", 0x01, "hello", 0x01, "xy"
           (11 bytes) the first event has length 3, so 8 bytes move down; "hello" then ends at
           index 5 and kept becomes 6. */
        memmove(payload + start, payload + i + 1, (size_t)(length - i - 1));
        length -= len;
        i = start;
        continue;
      }
      i++;
      start = i;
    }
    kept = start;
    if (kept < original) payload[kept] = '\0';
  }
  if (size) *size = kept;
  return payload;
}

char* evmsg_evaluate(char* payload, long length, int limit, long* size) {
  if (size) *size = 0;
  if (!payload) return NULL;
  if (handle_utf8(&payload, &length) != 0) {
    free(payload);
    return NULL;
  }
  long kept = 0;
  evmsg_evaluate_nobuff(payload, length, limit, &kept);
  if (kept <= 0) {
    free(payload);
    return NULL;
  }
  if (size) *size = kept;
  return payload;
}

char* evmsg_evaluate_wb(const char* payload, long length, int limit, long* size) {
  if (size) *size = 0;
  if (!payload || length <= 0) return NULL;
  char* out = NULL;
  long used = 0, capacity = 0;
  long start = 0;
  int number = 0;
  for (long i = 0; i < length && payload[i] != '\0'; i++) {
    if (payload[i] != EDC_IPC_MSG_DELIMITOR) continue;
    long len = i - start + 1;
    const char* event = payload + start;
    /* Advances before the length checks, so that a skipped event does not become the front of the
       next one. */
    start = i + 1;
    number++;
    if (len < EVMSG_MIN_EVENT) {
      drop_short(number, len);
      continue;
    }
    if (limit > 0 && len > limit) {
      ED_DIAG(ED_DIAG_ERROR, M, "rcvd event msg %d len excds mxm lngth %d", number, limit);
      continue;
    }
    if (used + len + 1 > capacity) {
      /* Rounds up to whole blocks, terminator included: a first event of 130 bytes needs 131,
         which gives 2 blocks or 256 bytes. */
      long blocks = (used + len + 1 + EVMSG_BLOCK - 1) / EVMSG_BLOCK;
      char* bigger = realloc(out, (size_t)(blocks * EVMSG_BLOCK));
      if (!bigger) {
        free(out);
        return NULL;
      }
      out = bigger;
      capacity = blocks * EVMSG_BLOCK;
    }
    memcpy(out + used, event, (size_t)len);
    used += len;
    out[used] = '\0';
  }
  if (used == 0) {
    free(out);
    return NULL;
  }
  if (size) *size = used;
  return out;
}

int evmsg_evaluate_int(char** payload, long* length, int limit, int* flags) {
  int f = 0;
  if (payload && *payload && length && handle_utf8(payload, length) == 0 && limit > 0) {
    const char* p = *payload;
    long start = 0;
    for (long i = 0; i < *length && p[i] != '\0'; i++) {
      if (p[i] != EDC_IPC_MSG_DELIMITOR) continue;
      /* The delimiter counts, so with a limit of 10 an event of 10 bytes plus its delimiter sets
         the flag. */
      if (i - start + 1 > limit) f |= EVMSG_FLAG_TOO_LONG;
      start = i + 1;
    }
  }
  if (flags) *flags = f;
  return (f & (0x1 | EVMSG_FLAG_TOO_LONG | 0x4)) ? 1 : 0;
}
