/* Growable lists of pointers (SList) and arrays of fixed-size records
 * (SArray). Both grow by 5 entries at a time and never shrink.
 *
 * Ownership: a list holds opaque item pointers owned by whoever put them
 * there; it frees an item only through the release function handed to the
 * delete operations. An array holds copies of its records.
 * Thread safety: none; callers lock around shared lists.
 *
 * Walk rule (every walk): items are visited in order; a callback result of 0
 * stops the walk, which then returns 1; -1 stops it and it returns 0; any
 * other result continues. A full walk, an absent or empty list, or a missing
 * callback returns 0.
 */
#ifndef ED_SLIST_H
#define ED_SLIST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ED_LIST_GROWTH 5

typedef struct SList {
  void** items;
  int32_t capacity;
  int32_t count;
} SList;

typedef struct SArray {
  void* data;
  int32_t capacity;
  int32_t count;
  int32_t elemSize;
} SArray;

typedef int (*SL_MatchFn)(void* item, void* key);
typedef void (*SL_ReleaseFn)(void* item);
typedef int (*SL_WalkFn)(void* item, int position);
typedef int (*SL_Walk2Fn)(void* item, void* argument);
typedef int (*SL_WalkVaFn)(void* item, va_list arguments);

/* A new zeroed list (null when memory runs out); free it with SL_DelAll. */
SList* SL_Create(void);
/* Appends; 1, or 0 when the list is absent or growth fails (list unchanged). */
int SL_InsLast(SList* list, void* item);
/* Index of the first item whose match returns exactly 1, else -1. */
int SL_FindPos(const SList* list, void* key, SL_MatchFn match);
void* SL_Find(const SList* list, void* key, SL_MatchFn match);
/* Releases the first item matching `item` and puts `item` in its slot: 1, or 0. */
int SL_FindReplace(SList* list, void* item, SL_MatchFn match, SL_ReleaseFn release);
/* Removes `item` (by identity), releasing it when `release` is given; returns
 * its former index, or -1 when it is not in the list. */
int SL_Delete(SList* list, void* item, SL_ReleaseFn release);
/* Releases every item in order, then frees the slots and the list itself. */
void SL_DelAll(SList* list, SL_ReleaseFn release);
/* Releases every item and empties the list, keeping the list record. */
void SL_Clear(SList* list, SL_ReleaseFn release);
int SL_Walk(const SList* list, SL_WalkFn callback);
int SL_Walk2(const SList* list, SL_Walk2Fn callback, void* argument);
int SL_WalkVa(const SList* list, SL_WalkVaFn callback, ...);

/* A new zeroed array of `elemSize`-byte records (null on failure or size <= 0). */
SArray* SArray_Create(int elemSize);
/* Copies the record to the end; the stored copy's address (valid until the
 * next insertion), or null on failure. */
void* SArray_InsLast(SArray* array, const void* record);
/* Removes the record at `stored` (an address inside the stored records). */
void SArray_Delete(SArray* array, void* stored);
int SArray_Walk2(const SArray* array, SL_Walk2Fn callback, void* argument);
/* Frees the storage and the array record. */
void SArray_Destroy(SArray* array);

#ifdef __cplusplus
}
#endif

#endif
