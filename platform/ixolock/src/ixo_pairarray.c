/*
 * Creates, grows and frees the array; creation is a growth from an empty one, so both share one
 * allocation path.
 */
#include "ixo_pairarray.h"

#include <stdlib.h>

IxoBoolVoidPairArray* ixo_createIxoBoolVoidPairArray(uint32_t length) {
  IxoBoolVoidPairArray* a = malloc(sizeof *a);
  if (a == NULL) return NULL;
  a->length = 0;
  a->pairs = NULL;
  if (ixo_growIxoBoolVoidPairArray(a, length) == NULL) {
    free(a);
    return NULL;
  }
  return a;
}

IxoBoolVoidPairArray* ixo_growIxoBoolVoidPairArray(IxoBoolVoidPairArray* array, uint32_t newLength) {
  if (array == NULL || newLength < array->length) return NULL;
  if (newLength == array->length && array->pairs != NULL) return array;
  /* One pair at least, so that an empty array still has its storage. */
  const size_t n = newLength ? newLength : 1;
  /* The result is kept apart until it is known to be good, since a failed realloc leaves the old
     pairs valid. Success may move them, so pointers to single pairs do not survive growth. */
  IxoBoolVoidPair* pairs = realloc(array->pairs, n * sizeof *pairs);
  if (pairs == NULL) return NULL;
  for (size_t i = array->length; i < n; ++i) {
    pairs[i].inUse = 0;
    pairs[i].object = NULL;
  }
  array->pairs = pairs;
  array->length = newLength;
  return array;
}

void ixo_deleteIxoBoolVoidPairArray(IxoBoolVoidPairArray* array) {
  if (array == NULL) return;
  free(array->pairs);
  free(array);
}
