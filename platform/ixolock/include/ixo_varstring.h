/* Growable texts ("variable strings") and the memory pools they may be
 * drawn from.
 *
 * A variable string holds a zero-terminated text that grows as characters
 * are added. It is either a string of its own (ixo_createVarString, released
 * with ixo_deleteVarStringS) or drawn from a pool (ixo_createVarStringFromPool),
 * in which case it lives until the pool is cleared: many small strings that
 * live and die together cost one allocation, and the pool grows when its
 * first block is used up.
 *
 * Failures: the add operations answer 0, or ENOMEM when no memory could be
 * had (the text is then unchanged), or EINVAL for a null string or text.
 * Creating answers null when no memory could be had.
 *
 * Thread safety: none. A string, and a pool with every string drawn from it,
 * is used by one thread at a time.
 * Usable from C and C++. */
#ifndef IXO_VARSTRING_H
#define IXO_VARSTRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ixo_mempool_block ixo_mempool_block;

/* A pool. The structure is the caller's (it may be a member of a larger
 * one); ixo_init_mempool prepares it and ixo_clear_mempool releases every
 * block of memory and every string drawn from it. */
typedef struct ixo_mempool {
  ixo_mempool_block* blocks; /* newest first */
  size_t blockSize;
} ixo_mempool;

/* Read the fields; change the text only through the functions below. */
typedef struct ixo_varstring {
  char* str;         /* the text, zero-terminated, never null */
  size_t len;        /* characters in the text */
  size_t cap;        /* characters that fit before the string must grow */
  ixo_mempool* pool; /* the pool it was drawn from; null for its own */
} ixo_varstring;

/* An empty string with room for `capacity` characters. */
ixo_varstring* ixo_createVarString(size_t capacity);
/* Releases a string of its own. Null, and a string drawn from a pool (which
 * goes with its pool), are left alone. */
void ixo_deleteVarStringS(ixo_varstring* vs);

int ixo_addString2VarString(ixo_varstring* vs, const char* text);
int ixo_addChar2VarString(ixo_varstring* vs, char c);
/* Characters in the text; 0 for null. */
size_t ixo_strlen(const ixo_varstring* vs);
/* Removes every occurrence of `c` from the front of the text. */
void ixo_VarStringStripLeading(ixo_varstring* vs, char c);
/* Cuts the text to at most `len` characters (0 empties it); the room stays. */
void ixo_VarStringTruncate(ixo_varstring* vs, size_t len);

/* Prepares a pool whose first block holds `size` bytes. 0; EINVAL for a
 * null pool or size 0; ENOMEM. */
int ixo_init_mempool(ixo_mempool* pool, size_t size);
/* An empty string with room for `capacity` characters, drawn from the pool. */
ixo_varstring* ixo_createVarStringFromPool(ixo_mempool* pool, size_t capacity);
/* Releases all memory of the pool; every string drawn from it is gone. The
 * pool may be used again afterwards (it then starts a new first block). */
void ixo_clear_mempool(ixo_mempool* pool);

#ifdef __cplusplus
}
#endif

#endif /* IXO_VARSTRING_H */
