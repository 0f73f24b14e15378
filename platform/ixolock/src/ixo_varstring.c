/*
 * Builds growable NUL-terminated strings whose memory comes either from malloc or from a pool of
 * chained blocks. Each string remembers its pool, and that field decides how its text grows and
 * whether deleting it frees anything. Appends go through reserve, which makes room before the
 * bytes are copied. Pool pieces are not freed one by one: clearing the pool releases them
 * together, so its strings must not be used afterwards.
 */
#include "ixo_varstring.h"

#include <errno.h>
#include <stdalign.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct ixo_mempool_block {
  ixo_mempool_block* next;
  size_t size; /* usable bytes after the header */
  size_t used;
};

/* Every piece handed out starts on this boundary, so the ixo_varstring
 * headers drawn from a pool are properly aligned. */
#define IXO_POOL_ALIGN (alignof(max_align_t))

/* The mask works because alignments are powers of two: with 16, 17 becomes 32. The addition must
   not wrap, which poolAlloc checks first. */
static size_t roundUp(size_t n) { return (n + IXO_POOL_ALIGN - 1) & ~(IXO_POOL_ALIGN - 1); }

static size_t blockHeader(void) { return roundUp(sizeof(ixo_mempool_block)); }

static ixo_mempool_block* newBlock(size_t size) {
  if (size > SIZE_MAX - blockHeader()) return NULL;
  ixo_mempool_block* b = malloc(blockHeader() + size);
  if (b == NULL) return NULL;
  b->next = NULL;
  b->size = size;
  b->used = 0;
  return b;
}

static void* poolAlloc(ixo_mempool* pool, size_t n) {
  if (n > SIZE_MAX - IXO_POOL_ALIGN) return NULL;
  n = roundUp(n);
  ixo_mempool_block* b = pool->blocks;
  /* Looks at the newest block only, so room left in older blocks stays unused until the pool is
     cleared. */
  if (b == NULL || b->size - b->used < n) {
    /* A piece larger than a block gets a block of its own size. */
    b = newBlock(n > pool->blockSize ? n : pool->blockSize);
    if (b == NULL) return NULL;
    b->next = pool->blocks;
    pool->blocks = b;
  }
  void* p = (char*)b + blockHeader() + b->used;
  b->used += n;
  return p;
}

static char* allocText(ixo_mempool* pool, size_t cap) {
  /* One byte more is needed for the final NUL, and SIZE_MAX + 1 would wrap to 0. */
  if (cap == SIZE_MAX) return NULL;
  return pool ? poolAlloc(pool, cap + 1) : malloc(cap + 1);
}

static ixo_varstring* create(ixo_mempool* pool, size_t capacity) {
  ixo_varstring* vs = pool ? poolAlloc(pool, sizeof *vs) : malloc(sizeof *vs);
  if (vs == NULL) return NULL;
  vs->str = allocText(pool, capacity);
  if (vs->str == NULL) {
    /* A pooled header cannot be given back alone; it stays in its block until the pool is cleared. */
    if (pool == NULL) free(vs);
    return NULL;
  }
  vs->str[0] = '\0';
  vs->len = 0;
  vs->cap = capacity;
  vs->pool = pool;
  return vs;
}

ixo_varstring* ixo_createVarString(size_t capacity) { return create(NULL, capacity); }

ixo_varstring* ixo_createVarStringFromPool(ixo_mempool* pool, size_t capacity) {
  return pool ? create(pool, capacity) : NULL;
}

void ixo_deleteVarStringS(ixo_varstring* vs) {
  if (vs == NULL || vs->pool != NULL) return;
  free(vs->str);
  free(vs);
}

/* Makes room for `extra` more characters, at least doubling the room so
 * that a string built character by character grows only now and then. A
 * pooled string leaves its old text in the pool until the pool is cleared. */
static int reserve(ixo_varstring* vs, size_t extra) {
  /* Keeps len + extra + 1, the NUL included, within size_t. */
  if (extra > SIZE_MAX - 1 - vs->len) return ENOMEM;
  const size_t need = vs->len + extra;
  if (need <= vs->cap) return 0;
  size_t cap = vs->cap > (SIZE_MAX - 1) / 2 ? SIZE_MAX - 1 : vs->cap * 2;
  if (cap < need) cap = need;
  /* A string of capacity 0 grows to 8 on its first character and to 16 on its ninth. */
  if (cap < 8) cap = 8;
  char* text;
  if (vs->pool) {
    text = allocText(vs->pool, cap);
    if (text == NULL) return ENOMEM;
    memcpy(text, vs->str, vs->len + 1);
  } else {
    /* The old pointer stays in vs until realloc succeeds, so on failure the string is unchanged
       and still owned. */
    text = realloc(vs->str, cap + 1);
    if (text == NULL) return ENOMEM;
  }
  vs->str = text;
  vs->cap = cap;
  return 0;
}

static int addBytes(ixo_varstring* vs, const char* text, size_t n) {
  const int rc = reserve(vs, n);
  if (rc != 0) return rc;
  memcpy(vs->str + vs->len, text, n);
  vs->len += n;
  vs->str[vs->len] = '\0';
  return 0;
}

int ixo_addString2VarString(ixo_varstring* vs, const char* text) {
  if (vs == NULL || text == NULL) return EINVAL;
  return addBytes(vs, text, strlen(text));
}

int ixo_addChar2VarString(ixo_varstring* vs, char c) {
  if (vs == NULL) return EINVAL;
  return addBytes(vs, &c, 1);
}

size_t ixo_strlen(const ixo_varstring* vs) { return vs ? vs->len : 0; }

void ixo_VarStringStripLeading(ixo_varstring* vs, char c) {
  if (vs == NULL || c == '\0') return;
  size_t n = 0;
  while (n < vs->len && vs->str[n] == c) ++n;
  if (n == 0) return;
  /* The extra byte moves the NUL too: stripping two blanks from "  ab" moves three bytes. */
  memmove(vs->str, vs->str + n, vs->len - n + 1);
  vs->len -= n;
}

void ixo_VarStringTruncate(ixo_varstring* vs, size_t len) {
  if (vs == NULL || len >= vs->len) return;
  vs->len = len;
  vs->str[len] = '\0';
}

int ixo_init_mempool(ixo_mempool* pool, size_t size) {
  if (pool == NULL || size == 0) return EINVAL;
  pool->blockSize = size;
  pool->blocks = newBlock(size);
  return pool->blocks ? 0 : ENOMEM;
}

void ixo_clear_mempool(ixo_mempool* pool) {
  if (pool == NULL) return;
  ixo_mempool_block* b = pool->blocks;
  while (b != NULL) {
    ixo_mempool_block* next = b->next;
    free(b);
    b = next;
  }
  /* blockSize is kept, so the next allocation starts a new block without another init. */
  pool->blocks = NULL;
}
