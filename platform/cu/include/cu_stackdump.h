/* Stack dumps on fatal signals.
 *
 * cu_stackdump_enable_1 installs handlers for SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE, SIGABRT, SIGSYS and SIGTRAP that write one line naming the signal
 * and the process, then the calling thread's stack, to standard error, and
 * then let the signal take its default course (a core file where the limits
 * allow one). In the thread that enabled them the handlers run on an
 * alternate stack, so a stack overflow there is reported too.
 *
 * Call it once, early, from the main thread; later calls do nothing.
 * Returns 0, or CU_ERESOURCE when a handler could not be installed (those
 * installed stay).
 */
#ifndef QN_CU_STACKDUMP_H
#define QN_CU_STACKDUMP_H

#include "cu_status.h"

#ifdef __cplusplus
extern "C" {
#endif

int cu_stackdump_enable_1(void);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_STACKDUMP_H */
