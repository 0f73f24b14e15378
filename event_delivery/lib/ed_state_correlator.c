/*
 * Connects a native event handle to a Java state correlator through JNI. init_jvm starts or reuses
 * the process's VM and gives the handle a state and a number, and init_state_correlator then
 * creates the Java object, which is told only that number. Events go to Java through
 * correlate_event, and Java hands events back through a native method that looks the number up in
 * a table of live handles and puts the event on the handle's event manager. The table, the
 * counters and the class name share one lock. Teardown waits for running callbacks before the
 * state is freed.
 */
#include "ed_state_correlator.h"

#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ed_annotations.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_sync.h"
#include "qn/jvm.h"
#include "vek_components.h"
#include "vek_em.h"
#include "vek_handle.h"

#define SC_MSG_LOAD_FAILED "Unable to load the Java VM: %s"
#define SC_MSG_JVM_REUSED "JVM already created"
#define SC_MSG_NO_JVM "attempt to initialize state_correlator, yet a JVM has not been created"
#define SC_MSG_NO_CLASS "Can't find the state correlator class %s."
#define SC_MSG_NO_CREATE "Can't create state correlator."
#define SC_MSG_NOT_INIT_CORRELATE "attempt to correlate_event, but state correlator was not initialized"
#define SC_MSG_NO_CORRELATE "Can't locate the correlateCEvent method."
#define SC_MSG_NOT_INIT_DELETE "attempt to delete_state_correlator, but state correlator was not initialized"
#define SC_MSG_EXCEPTION "Java exception in %s: %s"
#define SC_MSG_UNKNOWN_HANDLE "Java handed back an event for a handle that is not live; not sent"

/* One handle's correlation. The references are global: the handle may be
 * used from any thread. */
typedef struct ScState {
  uint64_t id;
  /* Null until init_state_correlator has succeeded; correlate_event and delete_state_correlator
     take it as the sign that the correlator exists. */
  jclass cls;
  jobject correlator;
  /* Looked up at the first correlate_event. A method ID is not a reference, so it is never
     deleted, but it stays valid only while cls keeps the class loaded. */
  jmethodID correlate;
} ScState;

/* A live handle as Java knows it; `users` counts native callbacks running
 * with it, which its removal waits for. */
typedef struct ScEntry {
  uint64_t id;
  VekHandle* handle;
  int users;
  struct ScEntry* next;
} ScEntry;

static EdMutex g_lock = {PTHREAD_MUTEX_INITIALIZER};
static pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER; /* a callback ended */
static ScEntry* g_live ED_GUARDED_VAR(g_lock);
/* Numbers only go up and are not reused, so an old number still held by Java finds nothing instead
   of a newer handle. */
static uint64_t g_next_id ED_GUARDED_VAR(g_lock) = 1;
/* Counts handles that hold a state. Reaching 0 does not stop the VM. */
static int g_refcount ED_GUARDED_VAR(g_lock);
static char* g_class_name ED_GUARDED_VAR(g_lock); /* null: ED_SC_CLASS */

/* ---- the table of live handles ---- */

static uint64_t register_handle(VekHandle* h) {
  ScEntry* e = ed_xmalloc(sizeof *e);
  ed_mutex_lock(&g_lock);
  e->id = g_next_id++;
  /* The table only borrows the handle, which must stay alive until unregister_handle returns. */
  e->handle = h;
  e->users = 0;
  e->next = g_live;
  g_live = e;
  uint64_t id = e->id;
  ed_mutex_unlock(&g_lock);
  return id;
}

/* Removes the entry once no callback uses it; an unknown number does nothing. It must not be
   called from inside a callback for the same handle, since the wait would then be for the caller
   itself. */
static void unregister_handle(uint64_t id) {
  ed_mutex_lock(&g_lock);
  for (ScEntry** p = &g_live; *p; p = &(*p)->next) {
    if ((*p)->id != id) continue;
    ScEntry* e = *p;
    while (e->users > 0) ed_cond_wait(&g_idle, &g_lock);
    /* The list may have changed while waiting: find it again. */
    for (ScEntry** q = &g_live; *q; q = &(*q)->next) {
      /* Waiting gives up the lock, so p may by now point into a neighbouring entry that another
         thread has freed. Only e is certain to exist, because it is still in the list. */
      if (*q == e) {
        *q = e->next;
        break;
      }
    }
    free(e);
    /* The loop must end here: its step would read through p, which may no longer be valid. */
    break;
  }
  ed_mutex_unlock(&g_lock);
}

/* Finds a live handle and counts the caller as a user. The entry stays valid after the lock is
   dropped because unregister_handle waits for that count; each non-null result needs one
   release_handle. */
static ScEntry* acquire_handle(uint64_t id) {
  ed_mutex_lock(&g_lock);
  ScEntry* e = g_live;
  while (e && e->id != id) e = e->next;
  /* A handle under destruction is treated as unknown, so new callbacks cannot keep prolonging the
     wait in unregister_handle. */
  if (e && vek_handle_is_destroying(e->handle)) e = NULL;
  if (e) e->users++;
  ed_mutex_unlock(&g_lock);
  return e;
}

static void release_handle(ScEntry* e) {
  ed_mutex_lock(&g_lock);
  /* Waiters for different handles share one condition, so all are woken and each checks its own
     count again. The entry may be freed as soon as the lock is released. */
  if (--e->users == 0) pthread_cond_broadcast(&g_idle);
  ed_mutex_unlock(&g_lock);
}

int ed_sc_live_handles(void) {
  ed_mutex_lock(&g_lock);
  int n = 0;
  for (ScEntry* e = g_live; e; e = e->next) n++;
  ed_mutex_unlock(&g_lock);
  return n;
}

int ed_sc_vm_refcount(void) {
  ed_mutex_lock(&g_lock);
  int n = g_refcount;
  ed_mutex_unlock(&g_lock);
  return n;
}

/* Affects correlators initialized later; existing ones keep their class. Null goes back to the
   default. */
void ed_sc_set_class(const char* class_name) {
  ed_mutex_lock(&g_lock);
  free(g_class_name);
  g_class_name = class_name ? ed_xstrdup(class_name) : NULL;
  ed_mutex_unlock(&g_lock);
}

static char* class_name_copy(void) {
  ed_mutex_lock(&g_lock);
  /* Copied under the lock, because ed_sc_set_class may free the shared text while the caller is
     still using the name. */
  char* name = ed_xstrdup(g_class_name ? g_class_name : ED_SC_CLASS);
  ed_mutex_unlock(&g_lock);
  return name;
}

/* ---- paths ---- */

/* Appends `part` to the growing text `*text`. */
static void append(char** text, size_t* len, const char* part) {
  /* The length must be that of the text without its terminator, and part must not point into the
     text, since realloc may move it. */
  size_t n = strlen(part);
  char* grown = realloc(*text, *len + n + 1);
  if (!grown) fatal_memory_error();
  *text = grown;
  /* Copies the terminator too, so the text is a complete C string after each call. */
  memcpy(*text + *len, part, n + 1);
  *len += n;
}

/* Joins prepend value, environment value and append value, then puts the result into the format.
   With "/a", "/b:/c", "/d" and ":" the result is "/a:/b:/c:/d". Absent parts are skipped, and the
   caller frees the result. */
char* appendAndPrepend(VekHandle* handle, const char* variable, const char* append_key,
                       const char* prepend_key, const char* separator, const char* format) {
  const char* env = variable ? getenv(variable) : NULL;
  const char* pre = prepend_key ? vek_agent_getenv_r(handle, prepend_key) : NULL;
  const char* app = append_key ? vek_agent_getenv_r(handle, append_key) : NULL;
  const char* sep = separator ? separator : "";
  char* text = ed_xstrdup("");
  size_t len = 0;
  if (pre) {
    append(&text, &len, pre);
    /* An empty variable adds no separator, which would otherwise leave an empty element in a path
       list. */
    if (env && env[0]) {
      append(&text, &len, sep);
      append(&text, &len, env);
    }
  } else if (env) {
    append(&text, &len, env);
  }
  if (app) {
    if (len > 0) append(&text, &len, sep);
    append(&text, &len, app);
  }
  /* The format holds one "%s"; it is replaced by hand, so a format taken
   * from elsewhere cannot make printf read arguments that are not there. */
  const char* fmt = format ? format : "%s";
  const char* hole = strstr(fmt, "%s");
  char* out = ed_xstrdup("");
  size_t out_len = 0;
  /* A format without a hole is returned as it stands, and the joined text is dropped. */
  if (!hole) {
    append(&out, &out_len, fmt);
  } else {
    char* head = ed_xstrdup(fmt);
    head[hole - fmt] = '\0';
    append(&out, &out_len, head);
    free(head);
    append(&out, &out_len, text);
    /* Skips the two characters of the hole. A second "%s" further on stays as plain text. */
    append(&out, &out_len, hole + 2);
  }
  free(text);
  return out;
}

/* The VM library: "libjvm.so" in the first folder of `dirs` (a ':' list)
 * that holds one, else the JDK's. */
static char* find_library(const char* dirs) {
  const char* p = dirs;
  while (p && *p) {
    const char* end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    /* Empty and relative folders are passed over, so the library is never taken from a place that
       depends on the working directory. */
    if (n > 0 && p[0] == '/') {
      /* sizeof counts the terminator: a folder of 4 characters needs 4 + 11 = 15 bytes. */
      size_t size = n + sizeof "/libjvm.so";
      char* candidate = ed_xmalloc(size);
      snprintf(candidate, size, "%.*s/libjvm.so", (int)n, p);
      struct stat st;
      /* stat follows links, so a link to a regular file is accepted too. Either way the caller
         gets heap text to free. */
      if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode)) return candidate;
      free(candidate);
    }
    p = end ? end + 1 : NULL;
  }
  return ed_xstrdup(qn_jvm_default_library());
}

/* ---- the native method ---- */

static jboolean JNICALL send_uncorrelated(JNIEnv* env, jclass cls, jbyteArray identity, jstring event) {
  (void)cls;
  if (identity == NULL || event == NULL) return JNI_FALSE;
  uint64_t id = 0;
  /* The number travels as exactly 8 raw bytes; another length cannot have come from
     init_state_correlator. */
  if ((*env)->GetArrayLength(env, identity) != (jsize)sizeof id) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_UNKNOWN_HANDLE);
    return JNI_FALSE;
  }
  (*env)->GetByteArrayRegion(env, identity, 0, (jsize)sizeof id, (jbyte*)&id);
  ScEntry* e = acquire_handle(id);
  if (e == NULL) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_UNKNOWN_HANDLE);
    return JNI_FALSE;
  }
  size_t len = 0;
  char* text = qn_jvm_string_text(env, event, &len);
  int rc = 0;
  VekHandle* h = e->handle;
  /* The event manager and its put function are both optional. Without them rc stays 0 and Java is
     told false. */
  if (text && len > 0 && h->eventManager && h->eventManager->put)
    rc = h->eventManager->put(h, text, (long)len);
  free(text);
  /* Only now may the handle go away: until here the user count holds back unregister_handle, so
     put works on a live handle. */
  release_handle(e);
  return rc > 0 ? JNI_TRUE : JNI_FALSE;
}

/* The name follows the JNI naming scheme, in which "_1" stands for an underscore in the package
   name. It lets the VM find the method by name, besides the explicit registration in
   init_state_correlator. */
JNIEXPORT jboolean JNICALL
Java_com_sarvo_vek_event_1delivery_correlator_EDStateCorrelator_processNonCorrelatedEvent(JNIEnv* env,
                                                                                          jclass cls,
                                                                                          jbyteArray identity,
                                                                                          jstring event) {
  return send_uncorrelated(env, cls, identity, event);
}

/* ---- the client's interface ---- */

static void trace_exception(JNIEnv* env, const char* where) {
  char text[512];
  if (qn_jvm_take_exception(env, text, sizeof text))
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_EXCEPTION, where, text);
}

/* First step for a handle; returns 1 on success and 0 on failure. A process has one VM, so the
   path settings count only for the handle that starts it, and later handles just get a state. */
int init_jvm(VekHandle* h) {
  if (!h) return 0;
  if (qn_jvm_vm() != NULL) {
    ED_DIAG(ED_DIAG_TRACE1, ED_SC_MODULE, SC_MSG_JVM_REUSED);
  } else {
    char* dirs = appendAndPrepend(h, "LD_LIBRARY_PATH", "APPEND_JVMPATH", "PREPEND_JVMPATH", ":", "%s");
    char* library = find_library(dirs);
    free(dirs);
    char* cp = appendAndPrepend(h, "CLASSPATH", "APPEND_CLASSPATH", "PREPEND_CLASSPATH", ":", "%s");
    char jar[4096];
    if (qn_jvm_jar_path(ED_SC_JAR, jar, sizeof jar) == 0) {
      /* append needs the current length, and cp was built elsewhere. The correlator's jar goes
         last, after the configured entries. */
      size_t len = strlen(cp);
      if (len > 0) append(&cp, &len, ":");
      append(&cp, &len, jar);
    }
    char err[512];
    int rc = qn_jvm_start(library, cp, NULL, 0, err, sizeof err);
    free(cp);
    free(library);
    if (rc != 0) {
      ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_LOAD_FAILED, err);
      fprintf(stderr, "%s\n", err);
      return 0;
    }
  }
  ScState* st = ed_xcalloc(1, sizeof *st);
  /* The handle is registered before Java learns its number, so a callback made while the
     correlator is being created already finds it. */
  st->id = register_handle(h);
  ed_mutex_lock(&g_lock);
  g_refcount++;
  ed_mutex_unlock(&g_lock);
  h->stateCorrelator = st;
  return 1;
}

/* The configuration text without the lines of secret keys (" key=value\n"
 * each). Takes `text`. */
static char* without_secrets(char* text) {
  if (!text) return NULL;
  char* out = ed_xstrdup("");
  size_t len = 0;
  char* save = NULL;
  /* strtok_r writes into text and skips blank lines, so those do not reach the result. */
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
    const char* k = line;
    while (*k == ' ') k++;
    const char* eq = strchr(k, '=');
    char* key = ed_xstrdup(k);
    /* Only the copy is cut at the equals sign; the line itself stays whole for the output. A line
       without one is checked entire. */
    if (eq) key[eq - k] = '\0';
    int secret = vek_config_key_is_secret(key);
    free(key);
    if (secret) continue;
    append(&out, &len, line);
    append(&out, &len, "\n");
  }
  free(text);
  return out;
}

/* Second step, after init_jvm. Takes over config_text and frees it on each path. On failure it
   returns 0 and leaves cls null, so correlate_event refuses the handle, but its state still has to
   be released. */
int init_state_correlator(VekHandle* h, char* config_text) {
  ScState* st = h ? (ScState*)h->stateCorrelator : NULL;
  char* config = without_secrets(config_text);
  JNIEnv* env = st ? qn_jvm_env() : NULL;
  if (!st || !env) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NO_JVM);
    free(config);
    return 0;
  }
  char* name = class_name_copy();
  jclass local = (*env)->FindClass(env, name);
  if (!local) {
    trace_exception(env, "FindClass");
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NO_CLASS, name);
    free(name);
    free(config);
    return 0;
  }
  free(name);
  JNINativeMethod native = {(char*)"processNonCorrelatedEvent", (char*)"([BLjava/lang/String;)Z",
                            (void*)send_uncorrelated};
  /* A failure here is only traced, and initialization goes on. */
  if ((*env)->RegisterNatives(env, local, &native, 1) != 0) trace_exception(env, "RegisterNatives");
  /* The return type is always the default class, so a class set through ed_sc_set_class must
     declare its factory with that type. */
  jmethodID create = (*env)->GetStaticMethodID(env, local, "createStateCorrelator",
                                               "([BLjava/lang/String;)L" ED_SC_CLASS ";");
  if (!create) {
    trace_exception(env, "GetStaticMethodID");
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NO_CREATE);
    (*env)->DeleteLocalRef(env, local);
    free(config);
    return 0;
  }
  /* Without a configuration Java receives null instead of a string. */
  jstring jconfig = config ? qn_jvm_new_string(env, config, strlen(config)) : NULL;
  free(config);
  jbyteArray identity = (*env)->NewByteArray(env, (jsize)sizeof st->id);
  jobject obj = NULL;
  if (identity) {
    (*env)->SetByteArrayRegion(env, identity, 0, (jsize)sizeof st->id, (const jbyte*)&st->id);
    obj = (*env)->CallStaticObjectMethod(env, local, create, identity, jconfig);
    trace_exception(env, "createStateCorrelator");
  }
  /* Local references are dropped by hand, because a native thread attached to the VM may not
     return to Java and would pile them up. */
  if (identity) (*env)->DeleteLocalRef(env, identity);
  if (jconfig) (*env)->DeleteLocalRef(env, jconfig);
  if (!obj) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NO_CREATE);
    (*env)->DeleteLocalRef(env, local);
    return 0;
  }
  /* Local references end with this thread's use of them, while later calls may come from other
     threads. Setting cls is what marks the correlator as ready. */
  st->cls = (jclass)(*env)->NewGlobalRef(env, local);
  st->correlator = (*env)->NewGlobalRef(env, obj);
  (*env)->DeleteLocalRef(env, obj);
  (*env)->DeleteLocalRef(env, local);
  return 1;
}

/* Returns 1 only when Java answers true. False, a missing correlator, a failed lookup and an
   exception all give 0. */
int correlate_event(VekHandle* h, const char* text) {
  ScState* st = h ? (ScState*)h->stateCorrelator : NULL;
  /* An env is fetched only for an initialized state, so the single null test below covers a
     missing handle, state, class or env. */
  JNIEnv* env = st && st->cls ? qn_jvm_env() : NULL;
  if (!env || !text) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NOT_INIT_CORRELATE);
    return 0;
  }
  if (!st->correlate) {
    st->correlate =
        (*env)->GetStaticMethodID(env, st->cls, "correlateCEvent", "(Ljava/lang/Object;Ljava/lang/String;)Z");
    if (!st->correlate) {
      trace_exception(env, "GetStaticMethodID");
      ED_DIAG(ED_DIAG_TRACE1, ED_SC_MODULE, SC_MSG_NO_CORRELATE);
      return 0;
    }
  }
  jstring s = qn_jvm_new_string(env, text, strlen(text));
  if (!s) return 0;
  jboolean verdict = (*env)->CallStaticBooleanMethod(env, st->cls, st->correlate, st->correlator, s);
  /* After an exception the returned value means nothing, so it is replaced by false. */
  if ((*env)->ExceptionCheck(env)) {
    trace_exception(env, "correlateCEvent");
    verdict = JNI_FALSE;
  }
  (*env)->DeleteLocalRef(env, s);
  return verdict ? 1 : 0;
}

/* Releases the handle's state: its Java references, its number and its
 * share of the VM. */
static void release_state(VekHandle* h, JNIEnv* env) {
  ScState* st = (ScState*)h->stateCorrelator;
  if (!st) return;
  /* Comes first: it returns only when no callback is running with h, and later ones no longer find
     the number. */
  unregister_handle(st->id);
  /* Without an env the references cannot be deleted, but the rest of the state is still released. */
  if (env) {
    if (st->correlator) (*env)->DeleteGlobalRef(env, st->correlator);
    if (st->cls) (*env)->DeleteGlobalRef(env, st->cls);
  }
  free(st);
  /* Makes a second release do nothing, so the count below drops once per init_jvm. */
  h->stateCorrelator = NULL;
  ed_mutex_lock(&g_lock);
  g_refcount--;
  ed_mutex_unlock(&g_lock);
}

int delete_state_correlator(VekHandle* h) {
  ScState* st = h ? (ScState*)h->stateCorrelator : NULL;
  JNIEnv* env = st ? qn_jvm_env() : NULL;
  if (!st || !st->cls || !env) {
    ED_DIAG(ED_DIAG_WARNING, ED_SC_MODULE, SC_MSG_NOT_INIT_DELETE);
  } else {
    jmethodID del = (*env)->GetStaticMethodID(env, st->cls, "deleteStateCorrelator",
                                              "(Ljava/lang/Object;)Ljava/lang/String;");
    if (del) {
      /* Java is called while the handle is still registered, so events it hands back during its
         shutdown can still be delivered, unless the handle is already being destroyed. */
      jobject r = (*env)->CallStaticObjectMethod(env, st->cls, del, st->correlator);
      trace_exception(env, "deleteStateCorrelator");
      if (r) (*env)->DeleteLocalRef(env, r);
    } else {
      trace_exception(env, "GetStaticMethodID");
    }
  }
  /* Runs even when the correlator was never created, because init_jvm alone already makes a state. */
  if (h) release_state(h, env);
  return 0;
}

/* Releases whatever state is left, which is nothing after delete_state_correlator. The VM itself
   keeps running for other handles. */
int destroy_jvm(VekHandle* h) {
  if (h) release_state(h, qn_jvm_env());
  return 1;
}
