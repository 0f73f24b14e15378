/* The process's Java virtual machine. A process has at most one VM (the
 * JDK cannot create a second one, not even after destroying the first), so
 * every user of Java in a process shares the one started here.
 *
 * The VM library is loaded by an absolute path (never through the library
 * search path, which a process cannot change for itself once it runs); by
 * default the library of the JDK the system was built with. Options are
 * those of JDK 17: the class path goes in "-Djava.class.path".
 *
 * A JNIEnv belongs to one thread. qn_jvm_env() gives the calling thread its
 * own, attaching the thread to the VM when it is not attached yet; a thread
 * attached so is detached again before it ends (a thread-exit handler), or
 * earlier by qn_jvm_detach(). Threads that Java itself started are left as
 * they are.
 *
 * Plain C (library qn_jvm), for the event-delivery client as well as for
 * the C++ rooms.
 *
 * Thread safety: every function may be called from any thread; the start
 * is done once, under a lock.
 */
#ifndef QN_JVM_H
#define QN_JVM_H

#include <jni.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The VM library of the JDK the system was built with (an absolute path). */
const char* qn_jvm_default_library(void);

/* The library of the Java home `java_home` ("<home>/lib/server/libjvm.so"),
 * written into `out`; the default library when `java_home` is null or
 * empty. 0, or -1 when it does not fit. */
int qn_jvm_library_of_home(const char* java_home, char* out, size_t out_len);

/* An installed jar of the system (`name`, e.g. "qn-correlator.jar") under
 * the node root's code folder, written into `out`. 0, or -1 when it does
 * not fit. QN_JAVA_CODEBASE in the environment names another folder (the
 * build tree's, for the tests). */
int qn_jvm_jar_path(const char* name, char* out, size_t out_len);

/* Starts the process's VM with `class_path` (may be null) and the further
 * options `options[0..count-1]` (whole option texts), loading the library at
 * `library_path` (an absolute path; null or "" for the default). When the VM
 * runs already it is reused and the arguments are ignored: 0 either way. On
 * failure -1 and a readable reason in `err` (when given); a later call may
 * try again only when the library could not be loaded (the JDK allows one
 * creation per process). The calling thread stays attached. */
int qn_jvm_start(const char* library_path, const char* class_path, const char* const* options, int count,
                 char* err, size_t err_len);

/* The running VM, or null. */
JavaVM* qn_jvm_vm(void);

/* The calling thread's environment, attaching the thread when needed (it is
 * then detached before it ends); null without a VM or when attaching
 * failed. */
JNIEnv* qn_jvm_env(void);

/* Detaches the calling thread now when qn_jvm_env attached it; nothing
 * otherwise. */
void qn_jvm_detach(void);

/* When a Java exception is pending: its text (the throwable's toString) in
 * `text` (when given), the exception cleared, 1. Otherwise 0. */
int qn_jvm_take_exception(JNIEnv* env, char* text, size_t text_len);

/* A Java string of the UTF-8 text `text` (`len` bytes). Standard UTF-8, not
 * JNI's modified form, so characters beyond the 16-bit range survive; bad
 * sequences become U+FFFD. A local reference, or null (exception cleared). */
jstring qn_jvm_new_string(JNIEnv* env, const char* text, size_t len);

/* The UTF-8 text of `s`, newly allocated (the caller frees it), its length
 * in `*len` when `len` is given; null for a null string or on failure. */
char* qn_jvm_string_text(JNIEnv* env, jstring s, size_t* len);

/* Threads qn_jvm_env attached and that are attached still (for tests). */
int qn_jvm_attached_threads(void);

#ifdef __cplusplus
}
#endif

#endif
