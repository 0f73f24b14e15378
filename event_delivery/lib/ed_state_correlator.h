/* State correlation: every event a handle with UseStateCorrelation=YES puts
 * goes to a Java correlation engine (the class
 * com/sarvo/vek/event_delivery/correlator/EDStateCorrelator, by default the
 * system's qn-correlator.jar) instead of the transport; the engine hands the
 * events it lets through back to the native method processNonCorrelatedEvent,
 * which sends them with the handle's own send operation.
 *
 * The engine runs in the process's one Java VM (qn/jvm.h). Its library is
 * found by an absolute path: "libjvm.so" in the folders of PREPEND_JVMPATH,
 * LD_LIBRARY_PATH and APPEND_JVMPATH in that order, else the JDK the system
 * was built with; the process environment is read, never changed. The class
 * path is CLASSPATH with PREPEND_CLASSPATH and APPEND_CLASSPATH, then the
 * system's jar.
 *
 * Java never sees a handle's address: a handle is known to it by a number
 * (8 bytes, native order) that the native method looks up in the table of
 * live handles; an unknown, ended or malformed one sends nothing. The
 * configuration text the engine gets holds no secret (keys that name a
 * password, pass phrase, secret or stash are left out).
 *
 * The interface the client calls is in vek_components.h; below are the
 * path composition and what the tests look at.
 *
 * Thread safety: a handle is used by one thread at a time (vek_handle.h);
 * each calling thread uses its own JNI environment. The VM count and the
 * table of live handles are locked.
 */
#ifndef ED_STATE_CORRELATOR_H
#define ED_STATE_CORRELATOR_H

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ED_SC_MODULE "ed_sc"
#define ED_SC_CLASS "com/sarvo/vek/event_delivery/correlator/EDStateCorrelator"
#define ED_SC_JAR "qn-correlator.jar"

/* The environment variable `variable` with the handle's configuration values
 * of `prepend_key` before and `append_key` after it, joined by `separator`,
 * in place of the "%s" of `format`. Newly allocated. */
char* appendAndPrepend(VekHandle* handle, const char* variable, const char* append_key,
                       const char* prepend_key, const char* separator, const char* format);

/* Lowers the VM count and frees the handle's correlator state; the VM
 * itself lives until the process ends (the JDK cannot start a second one).
 * 1. */
int destroy_jvm(VekHandle* handle);

/* Handles that hold correlator state (the VM's reference count). */
int ed_sc_vm_refcount(void);
/* Handles known to Java by their number. */
int ed_sc_live_handles(void);
/* The engine class of handles created from now on (null: the system's). */
void ed_sc_set_class(const char* class_name);

#ifdef __cplusplus
}
#endif

#endif
