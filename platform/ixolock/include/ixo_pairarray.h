/* The pair array: a length and that many pairs of an in-use flag and an
 * object pointer, for pools of reusable objects.
 *
 * The array does not own the objects its pairs point at. Growing keeps the
 * array where it is (the same pointer stays valid), keeps every existing
 * pair and adds pairs {0, null}.
 *
 * Thread safety: none; the pool that uses an array locks it.
 * Usable from C and C++. */
#ifndef IXO_PAIRARRAY_H
#define IXO_PAIRARRAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IxoBoolVoidPair {
  int32_t inUse; /* 0 free, otherwise in use */
  void* object;
} IxoBoolVoidPair;

typedef struct IxoBoolVoidPairArray {
  uint32_t length;
  IxoBoolVoidPair* pairs; /* `length` pairs */
} IxoBoolVoidPairArray;

/* A new array of `length` pairs {0, null}; null when no memory could be had. */
IxoBoolVoidPairArray* ixo_createIxoBoolVoidPairArray(uint32_t length);
/* Grows the array to `newLength` pairs. Answers the array, or null when no
 * memory could be had, when `array` is null or when `newLength` is smaller
 * than the length (the array is then unchanged). */
IxoBoolVoidPairArray* ixo_growIxoBoolVoidPairArray(IxoBoolVoidPairArray* array, uint32_t newLength);
/* Releases the array (not the objects); null is ignored. */
void ixo_deleteIxoBoolVoidPairArray(IxoBoolVoidPairArray* array);

#ifdef __cplusplus
}
#endif

#endif /* IXO_PAIRARRAY_H */
