/* Components that the client interface reaches for: the cache controller
 * (event buffering, ed_cc.h) and the state correlator (ed_state_correlator.h,
 * through the process's Java VM). A build without a JDK has refusing
 * stand-ins instead: a handle that asks for correlation (UseStateCorrelation)
 * is then not created and says why.
 *
 * Thread safety: as the handle (vek_handle.h).
 */
#ifndef VEK_COMPONENTS_H
#define VEK_COMPONENTS_H

#include "ed_cc.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State correlation. */
int init_jvm(VekHandle* handle);                                 /* 1 = available */
int init_state_correlator(VekHandle* handle, char* config_text); /* takes the text; 1 = created */
int correlate_event(VekHandle* handle, const char* text);        /* 1 = taken */
int delete_state_correlator(VekHandle* handle);                  /* 0 */

#ifdef __cplusplus
}
#endif

#endif
