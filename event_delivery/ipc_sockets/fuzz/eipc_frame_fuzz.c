/* Fuzz target of the frame reader: the input's first byte chooses how the
 * byte source cuts its reads (0: as much as asked; otherwise pseudo-random
 * pieces of at most that many bytes), the rest is the stream. Frames are
 * read until the stream ends; every outcome must be a whole frame or one of
 * the documented failures, with nothing left allocated. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "eipc.h"

/* Small enough that oversize lengths are common, large enough for events. */
#define FUZZ_CAP 4096

typedef struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  unsigned piece;
  unsigned state;
} Source;

static int source_read(void* context, void* buffer, size_t length, int* err) {
  Source* s = context;
  if (s->pos >= s->size) {
    *err = EIPC_ERR_CONN_LOST;
    return -1;
  }
  size_t n = length;
  if (s->piece) {
    s->state = s->state * 1103515245u + 12345u;
    size_t cut = 1 + (s->state >> 16) % s->piece;
    if (n > cut) n = cut;
  }
  if (n > s->size - s->pos) n = s->size - s->pos;
  memcpy(buffer, s->data + s->pos, n);
  s->pos += n;
  return (int)n;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Source s = {data + 1, size - 1, 0, data[0] & 0x3f, data[0]};
  while (s.pos < s.size) {
    char* payload = NULL;
    long length = -1;
    int32_t kind = 0, code = 0;
    int err = 0;
    size_t before = s.pos;
    int rc = eipc_recv_from(source_read, &s, FUZZ_CAP, &payload, &length, &kind, &code, &err);
    if (rc == 0) {
      if (length < 0 || length > FUZZ_CAP) __builtin_trap();
      if (length > 0 && (!payload || payload[length] != '\0')) __builtin_trap();
      if (length == 0 && payload) __builtin_trap();
      if (s.pos - before != (size_t)EIPC_HEADER_SIZE + (size_t)length) __builtin_trap();
      big_free(payload);
    } else {
      if (payload) __builtin_trap();
      if (err != EIPC_ERR_CORRUPT && err != EIPC_ERR_CONN_LOST) __builtin_trap();
    }
    if (s.pos == before) break;
  }
  return 0;
}
