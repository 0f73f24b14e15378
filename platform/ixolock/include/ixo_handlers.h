/* Trace handlers and crash handling.
 *
 * A trace handler says where the library's trace texts go: a callback with
 * its context, the highest level passed on, and the file descriptor that
 * receives a note when the process crashes while crash handling is set up.
 * ixo_createTraceHandler(0, 0, 0, 0) makes a handler that passes no texts
 * on and writes crash notes to standard error.
 *
 * Crash handling is set up around code that might crash (SIGSEGV, SIGBUS,
 * SIGILL, SIGFPE): should it crash, the note "ixo: fatal signal N" is
 * written to the handler's descriptor, the signal's previous handling is
 * put back and the signal raised again, so the process still ends (with a
 * core file where the previous handling gives one) as it would have without.
 * Set-ups nest, also across threads: the handling is installed by the first
 * and the previous handling restored by the matching last restore; the
 * descriptor of the latest set-up is used.
 *
 * Thread safety: any thread may call any of these. A handler must outlive
 * the crash handling set up with it.
 * Usable from C and C++. */
#ifndef IXO_HANDLERS_H
#define IXO_HANDLERS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ixo_trace_fn)(void* context, int level, const char* text);
typedef struct ixo_trace_handler ixo_trace_handler;

/* `crashFd` 0 means standard error. Null when no memory could be had. */
ixo_trace_handler* ixo_createTraceHandler(ixo_trace_fn callback, void* context, int level, int crashFd);
/* Null is ignored. */
void ixo_deleteTraceHandler(ixo_trace_handler* handler);
/* Passes `text` to the callback when there is one and `level` is at most
 * the handler's level. A null handler or text passes nothing. */
void ixo_traceHandlerWrite(const ixo_trace_handler* handler, int level, const char* text);

/* 0, or the errno value of a failed sigaction (nothing is then set up).
 * A null handler writes crash notes to standard error. */
int ixo_setupCrashHandler(const ixo_trace_handler* handler);
/* 0; EINVAL when crash handling is not set up. */
int ixo_restoreCrashHandler(void);

#ifdef __cplusplus
}
#endif

#endif /* IXO_HANDLERS_H */
