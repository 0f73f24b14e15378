/* Refusing stand-ins for the cache controller and the state correlator,
 * which this build does not include (see vek_components.h). */
#include <stdio.h>
#include <stdlib.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_components.h"

#define STUB_CACHE_MODULE "ed_cache_controller"
#define STUB_SC_MODULE "ed_sc"
#define STUB_MSG_NO_BUFFER \
  "event buffering is not available in this build; set BufferEvents=NO to deliver directly"
#define STUB_MSG_NO_CORRELATION \
  "state correlation is not available in this build; set UseStateCorrelation=NO"

struct CacheController {
  VekHandle *handle;
};

CacheController *cc_create(void) { return ed_xcalloc(1, sizeof(CacheController)); }

int cc_init(CacheController *cc) { return cc ? 0 : -1; }

void cc_link_handle(CacheController *cc, VekHandle *handle) {
  if (cc) cc->handle = handle;
}

int cc_open(CacheController *cc) {
  (void)cc;
  ED_DIAG(ED_DIAG_ERROR, STUB_CACHE_MODULE, STUB_MSG_NO_BUFFER);
  fprintf(stderr, "%s\n", STUB_MSG_NO_BUFFER);
  return -1;
}

int cc_setProcessFunction(CacheController *cc, CC_ProcessFn process) {
  (void)cc;
  (void)process;
  return -1;
}

int cc_put(CacheController *cc, const char *text) {
  (void)cc;
  (void)text;
  return -1;
}

char *cc_get(CacheController *cc, long packet_size, long *length) {
  (void)cc;
  (void)packet_size;
  if (length) *length = 0;
  return NULL;
}

int cc_is_flushing(CacheController *cc) {
  (void)cc;
  return 0;
}

int cc_cache_empty(CacheController *cc) {
  (void)cc;
  return 1;
}

int cc_commit(CacheController *cc) {
  (void)cc;
  return 0;
}

int cc_destroy(CacheController *cc) {
  free(cc);
  return 0;
}

int init_jvm(VekHandle *handle) {
  (void)handle;
  ED_DIAG(ED_DIAG_ERROR, STUB_SC_MODULE, STUB_MSG_NO_CORRELATION);
  fprintf(stderr, "%s\n", STUB_MSG_NO_CORRELATION);
  return 0;
}

int init_state_correlator(VekHandle *handle, char *config_text) {
  (void)handle;
  free(config_text);
  return 0;
}

int correlate_event(VekHandle *handle, const char *text) {
  (void)handle;
  (void)text;
  return 0;
}

int delete_state_correlator(VekHandle *handle) {
  (void)handle;
  return 0;
}
