/* Growable pointer lists and record arrays. */
#include "ed_slist.h"

#include <stdlib.h>
#include <string.h>

/* Keeps ordered item pointers and ordered copies of fixed-size records in heap blocks that grow as
   entries are appended. Deletion closes the gap with memmove, so the order holds and later indexes
   drop by one. Finding and replacing share one linear search, and the walks share walk_result,
   which turns a callback's answer into stop or continue. A zeroed record is a valid empty list, so
   creation allocates no slots and the first insertion does. */
SList* SL_Create(void) { return calloc(1, sizeof(SList)); }

int SL_InsLast(SList* list, void* item) {
  if (!list) return 0;
  if (list->count >= list->capacity) {
    /* The result goes to a separate pointer first, because a failed realloc leaves the old block
       valid and the list must keep it. A full list of 5 grows to 10 slots. */
    void** grown = realloc(list->items, sizeof(void*) * (size_t)(list->capacity + ED_LIST_GROWTH));
    if (!grown) return 0;
    list->items = grown;
    list->capacity += ED_LIST_GROWTH;
  }
  list->items[list->count++] = item;
  return 1;
}

int SL_FindPos(const SList* list, void* key, SL_MatchFn match) {
  if (!list || !list->items || !match || list->count <= 0) return -1;
  for (int i = 0; i < list->count; ++i)
    if (match(list->items[i], key) == 1) return i;
  return -1;
}

void* SL_Find(const SList* list, void* key, SL_MatchFn match) {
  int pos = SL_FindPos(list, key, match);
  return pos < 0 ? NULL : list->items[pos];
}

/* The new item doubles as the search key. Without a match nothing is stored, and the item stays
   the caller's. */
int SL_FindReplace(SList* list, void* item, SL_MatchFn match, SL_ReleaseFn release) {
  int pos = SL_FindPos(list, item, match);
  if (pos < 0) return 0;
  if (release) release(list->items[pos]);
  list->items[pos] = item;
  return 1;
}

int SL_Delete(SList* list, void* item, SL_ReleaseFn release) {
  if (!list || !list->items) return -1;
  for (int i = 0; i < list->count; ++i) {
    if (list->items[i] != item) continue;
    /* Removing index 1 of 4 moves 4 - 1 - 1 = 2 pointers down. */
    memmove(&list->items[i], &list->items[i + 1], sizeof(void*) * (size_t)(list->count - i - 1));
    --list->count;
    /* Runs after the item has left the list, so a release function that looks at the list finds it
       consistent. */
    if (release) release(item);
    return i;
  }
  return -1;
}

/* Null slots with zero capacity make the next insertion allocate afresh, so the list can be
   reused. */
void SL_Clear(SList* list, SL_ReleaseFn release) {
  if (!list) return;
  if (release)
    for (int i = 0; i < list->count; ++i) release(list->items[i]);
  free(list->items);
  list->items = NULL;
  list->capacity = 0;
  list->count = 0;
}

void SL_DelAll(SList* list, SL_ReleaseFn release) {
  if (!list) return;
  SL_Clear(list, release);
  free(list);
}

/* Applies the walk rule to one callback result: 1 or 0 to stop, -2 to go on. */
static int walk_result(int rc) {
  if (rc == 0) return 1;
  if (rc == -1) return 0;
  return -2;
}

int SL_Walk(const SList* list, SL_WalkFn callback) {
  if (!list || !list->items || !callback) return 0;
  for (int i = 0; i < list->count; ++i) {
    /* Positions passed to the callback count from 1, unlike the indexes SL_FindPos returns. */
    int r = walk_result(callback(list->items[i], i + 1));
    if (r != -2) return r;
  }
  return 0;
}

int SL_Walk2(const SList* list, SL_Walk2Fn callback, void* argument) {
  if (!list || !list->items || !callback) return 0;
  for (int i = 0; i < list->count; ++i) {
    int r = walk_result(callback(list->items[i], argument));
    if (r != -2) return r;
  }
  return 0;
}

int SL_WalkVa(const SList* list, SL_WalkVaFn callback, ...) {
  if (!list || !list->items || !callback) return 0;
  va_list args;
  va_start(args, callback);
  int result = 0;
  for (int i = 0; i < list->count; ++i) {
    va_list each;
    /* Reading arguments uses up a va_list, so each callback gets a fresh copy; otherwise the
       second item would start where the first stopped. */
    va_copy(each, args);
    int r = walk_result(callback(list->items[i], each));
    va_end(each);
    if (r != -2) {
      result = r;
      break;
    }
  }
  va_end(args);
  return result;
}

SArray* SArray_Create(int elemSize) {
  if (elemSize <= 0) return NULL;
  SArray* array = calloc(1, sizeof *array);
  if (array) array->elemSize = elemSize;
  return array;
}

/* The record must not lie inside this array, because growth may move the storage before the copy
   is made. */
void* SArray_InsLast(SArray* array, const void* record) {
  if (!array || !record || array->elemSize <= 0) return NULL;
  size_t es = (size_t)array->elemSize;
  if (array->count >= array->capacity) {
    size_t old = (size_t)array->capacity;
    char* grown = realloc(array->data, es * (old + ED_LIST_GROWTH));
    if (!grown) return NULL;
    memset(grown + es * old, 0, es * ED_LIST_GROWTH);
    array->data = grown;
    array->capacity += ED_LIST_GROWTH;
  }
  char* slot = (char*)array->data + es * (size_t)array->count;
  memcpy(slot, record, es);
  ++array->count;
  return slot;
}

void SArray_Delete(SArray* array, void* stored) {
  if (!array || !array->data || !stored || array->count <= 0) return;
  char* base = (char*)array->data;
  char* p = (char*)stored;
  size_t es = (size_t)array->elemSize;
  if (p < base || p >= base + es * (size_t)array->count) return;
  size_t offset = (size_t)(p - base);
  /* An address inside a record is ignored: with 8-byte records, offset 12 leaves remainder 4,
     while offset 16 is index 2. */
  if (offset % es != 0) return;
  size_t index = offset / es;
  memmove(p, p + es, es * ((size_t)array->count - index - 1));
  --array->count;
  /* Clears the vacated last slot, so slots beyond count stay zero, as they are after growth. */
  memset(base + es * (size_t)array->count, 0, es);
}

int SArray_Walk2(const SArray* array, SL_Walk2Fn callback, void* argument) {
  if (!array || !array->data || !callback) return 0;
  for (int i = 0; i < array->count; ++i) {
    /* The callback receives the address of the stored record, so changes made through it persist. */
    int r = walk_result(callback((char*)array->data + (size_t)array->elemSize * (size_t)i, argument));
    if (r != -2) return r;
  }
  return 0;
}

void SArray_Destroy(SArray* array) {
  if (!array) return;
  free(array->data);
  free(array);
}
