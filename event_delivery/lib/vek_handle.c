/* Delivery handle record. */
#include "vek_handle.h"

#include <stdlib.h>

#include "ed_mem.h"
#include "vek_transport.h"

/* Allocates and frees handle records and reads a handle's mode through its current transport.
   Allocation raises both process-wide counters and freeing lowers only the live one, so created
   minus live is the number freed. Relaxed atomics suffice because the counts order no other
   memory. */
static long handles_live = 0;
static long handles_created = 0;

VekHandle* vek_handle_alloc(void) {
  VekHandle* h = ed_xcalloc(1, sizeof(VekHandle));
  __atomic_add_fetch(&handles_live, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&handles_created, 1, __ATOMIC_RELAXED);
  return h;
}

void vek_handle_free(VekHandle* handle) {
  if (!handle) return;
  __atomic_sub_fetch(&handles_live, 1, __ATOMIC_RELAXED);
  free(handle);
}

long vek_handle_live_count(void) { return __atomic_load_n(&handles_live, __ATOMIC_RELAXED); }

long vek_handle_created_count(void) { return __atomic_load_n(&handles_created, __ATOMIC_RELAXED); }

int vek_handle_mode(const VekHandle* handle) {
  if (!handle) return 0;
  /* A buffering handle's sender may change the current transport. */
  const Transport_t* t = __atomic_load_n(&handle->currentTransport, __ATOMIC_ACQUIRE);
  /* A transport without info also gives 0. */
  if (!t || !t->info) return 0;
  return t->info->deliveryMode;
}
