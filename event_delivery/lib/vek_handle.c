/* Delivery handle record. */
#include "vek_handle.h"

#include <stdlib.h>

#include "ed_mem.h"
#include "vek_transport.h"

VekHandle* vek_handle_alloc(void) { return ed_xcalloc(1, sizeof(VekHandle)); }

void vek_handle_free(VekHandle* handle) { free(handle); }

int vek_handle_mode(const VekHandle* handle) {
  if (!handle) return 0;
  /* A buffering handle's sender may change the current transport. */
  const Transport_t* t = __atomic_load_n(&handle->currentTransport, __ATOMIC_ACQUIRE);
  if (!t || !t->info) return 0;
  return t->info->deliveryMode;
}
