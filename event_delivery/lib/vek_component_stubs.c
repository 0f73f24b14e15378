/* Refusing stand-ins for the state correlator, which this build does not
 * include (see vek_components.h). */
#include <stdio.h>
#include <stdlib.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_components.h"

/* Refuses state correlation: init_jvm reports why on two channels and returns 0, and the other
   calls do nothing beyond releasing what they are given. */
#define STUB_SC_MODULE "ed_sc"
#define STUB_MSG_NO_CORRELATION "state correlation is not available in this build; set UseStateCorrelation=NO"

int init_jvm(VekHandle* handle) {
  (void)handle;
  ED_DIAG(ED_DIAG_ERROR, STUB_SC_MODULE, STUB_MSG_NO_CORRELATION);
  fprintf(stderr, "%s\n", STUB_MSG_NO_CORRELATION);
  return 0;
}

int init_state_correlator(VekHandle* handle, char* config_text) {
  (void)handle;
  /* This call takes ownership of the text, so it must be freed even though nothing is created. */
  free(config_text);
  return 0;
}

int correlate_event(VekHandle* handle, const char* text) {
  (void)handle;
  (void)text;
  return 0;
}

int delete_state_correlator(VekHandle* handle) {
  (void)handle;
  return 0;
}
