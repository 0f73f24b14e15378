/*
 * Loads the Java VM library, creates the process's single VM, and gives native threads their JNI
 * environment along with string and exception helpers. qn_jvm_start works under g_lock and
 * publishes g_vm, which the other functions then read without the lock. qn_jvm_env attaches a
 * thread on demand and marks it in thread-specific storage; the mark's destructor, or
 * qn_jvm_detach, undoes the attachment. The string helpers convert through Java byte arrays and a
 * cached UTF-8 charset object.
 */
#include "qn/jvm.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qn/root_path.h"

#ifndef QN_JVM_DEFAULT_LIBRARY
#error "QN_JVM_DEFAULT_LIBRARY must name the JDK's libjvm.so"
#endif

#define QN_JVM_CODEBASE "/usr/sbin/moxa/codebase"
/* Includes the up to three options qn_jvm_start adds itself (class path, signal handling,
   collector), which leaves callers 29. */
#define QN_JVM_MAX_OPTIONS 32

typedef jint(JNICALL* CreateJavaVM_t)(JavaVM**, void**, void*);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static void* g_library; /* under g_lock */
static JavaVM* g_vm;    /* set once, under g_lock; read without it after */
/* Under g_lock; never reset, so after one failed creation every later start that gets this far
   fails without calling the VM library again. */
static int g_create_failed;
static int g_attached; /* under g_lock */

static pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
/* A thread's value is non-null exactly while this code owes it a detach; threads attached by
   others stay unmarked. */
static pthread_key_t g_attach_key;

/* The format attribute lets the compiler check the arguments against the format text. */
static void set_err(char* err, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void set_err(char* err, size_t len, const char* fmt, ...) {
  if (err == NULL || len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, len, fmt, ap);
  va_end(ap);
}

/* Runs as a thread that qn_jvm_env attached ends: the VM must not keep a
 * thread record for a thread that is gone. */
static void detach_at_exit(void* value) {
  if (value == NULL) return;
  JavaVM* vm = __atomic_load_n(&g_vm, __ATOMIC_ACQUIRE);
  /* Detaches without holding g_lock, which is needed only for the counter. */
  if (vm != NULL) (*vm)->DetachCurrentThread(vm);
  pthread_mutex_lock(&g_lock);
  g_attached--;
  pthread_mutex_unlock(&g_lock);
}

static void make_key(void) { pthread_key_create(&g_attach_key, detach_at_exit); }

const char* qn_jvm_default_library(void) { return QN_JVM_DEFAULT_LIBRARY; }

int qn_jvm_library_of_home(const char* java_home, char* out, size_t out_len) {
  if (out == NULL || out_len == 0) return -1;
  int n;
  if (java_home == NULL || java_home[0] == '\0') {
    n = snprintf(out, out_len, "%s", QN_JVM_DEFAULT_LIBRARY);
  } else {
    /* Trailing slashes are dropped: "/opt/jdk/" has length 9, is cut to 8 and gives
       "/opt/jdk/lib/server/libjvm.so". A lone "/" is kept. */
    size_t len = strlen(java_home);
    while (len > 1 && java_home[len - 1] == '/') len--;
    n = snprintf(out, out_len, "%.*s/lib/server/libjvm.so", (int)len, java_home);
  }
  /* snprintf returns the length it needed, so a result equal to out_len already lacks room for the
     terminator. The buffer is emptied so that no cut-off path gets used. */
  if (n < 0 || (size_t)n >= out_len) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int qn_jvm_jar_path(const char* name, char* out, size_t out_len) {
  if (out == NULL || out_len == 0 || name == NULL) return -1;
  char folder[4096];
  const char* over = getenv("QN_JAVA_CODEBASE");
  /* An empty variable counts as unset, and the node root is asked only then. */
  if (over != NULL && over[0] != '\0') {
    snprintf(folder, sizeof folder, "%s", over);
  } else if (cu_root_path(QN_JVM_CODEBASE, folder, sizeof folder) != 0) {
    out[0] = '\0';
    return -1;
  }
  int n = snprintf(out, out_len, "%s/%s", folder, name);
  if (n < 0 || (size_t)n >= out_len) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

/* Marks the calling thread for detaching and counts it once, however often it is called. It takes
   g_lock, which is not recursive, so callers must not hold it. On -1 nothing was marked or
   counted. */
static int remember_attached(void) {
  pthread_once(&g_key_once, make_key);
  if (pthread_getspecific(g_attach_key) != NULL) return 0;
  if (pthread_setspecific(g_attach_key, (void*)1) != 0) return -1;
  pthread_mutex_lock(&g_lock);
  g_attached++;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

int qn_jvm_start(const char* library_path, const char* class_path, const char* const* options, int count,
                 char* err, size_t err_len) {
  if (err != NULL && err_len > 0) err[0] = '\0';
  if (count < 0 || count > QN_JVM_MAX_OPTIONS - 3 || (count > 0 && options == NULL)) {
    set_err(err, err_len, "too many Java options (%d)", count);
    return -1;
  }
  const char* path = library_path != NULL && library_path[0] != '\0' ? library_path : QN_JVM_DEFAULT_LIBRARY;
  if (path[0] != '/') {
    set_err(err, err_len, "the Java VM library must be named by an absolute path: %s", path);
    return -1;
  }
  pthread_mutex_lock(&g_lock);
  if (g_vm != NULL) {
    pthread_mutex_unlock(&g_lock);
    return 0;
  }
  if (g_create_failed) {
    pthread_mutex_unlock(&g_lock);
    set_err(err, err_len, "the Java VM could not be created before; a process cannot create one again");
    return -1;
  }
  /* A failed load leaves g_library null, so a later start can try again, also with another path. */
  if (g_library == NULL) {
    g_library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (g_library == NULL) {
      /* Fetched at once, because a later dl call would replace the message. */
      const char* why = dlerror();
      pthread_mutex_unlock(&g_lock);
      set_err(err, err_len, "unable to load %s: %s", path, why ? why : "unknown error");
      return -1;
    }
  }
  CreateJavaVM_t create = (CreateJavaVM_t)dlsym(g_library, "JNI_CreateJavaVM");
  if (create == NULL) {
    pthread_mutex_unlock(&g_lock);
    set_err(err, err_len, "%s has no JNI_CreateJavaVM", path);
    return -1;
  }

  JavaVMOption opts[QN_JVM_MAX_OPTIONS];
  memset(opts, 0, sizeof opts);
  int n = 0;
  char* cp_option = NULL;
  if (class_path != NULL && class_path[0] != '\0') {
    /* sizeof includes the terminator: for "a.jar" this is 5 + 19 = 24 bytes, holding 23 characters
       and the final zero. */
    size_t len = strlen(class_path) + sizeof "-Djava.class.path=";
    cp_option = malloc(len);
    if (cp_option == NULL) {
      pthread_mutex_unlock(&g_lock);
      set_err(err, err_len, "out of memory");
      return -1;
    }
    snprintf(cp_option, len, "-Djava.class.path=%s", class_path);
    opts[n++].optionString = cp_option;
  }
  /* The process keeps its own signal handling (a daemon's child that ends
   * on SIGTERM must not run Java shutdown hooks instead), and a small
   * embedded VM needs one collector thread, not one per processor. */
  opts[n++].optionString = (char*)"-Xrs";
  opts[n++].optionString = (char*)"-XX:+UseSerialGC";
  /* Only the pointers are stored, so the caller's texts must stay valid until the creation
     returns. */
  for (int i = 0; i < count; i++) opts[n++].optionString = (char*)options[i];

  JavaVMInitArgs args;
  memset(&args, 0, sizeof args);
  args.version = JNI_VERSION_1_8;
  args.nOptions = n;
  args.options = opts;
  /* An option the VM does not know makes the creation fail, and through g_create_failed that is
     final for this process. */
  args.ignoreUnrecognized = JNI_FALSE;

  JavaVM* vm = NULL;
  JNIEnv* env = NULL;
  jint rc = create(&vm, (void**)&env, &args);
  free(cp_option);
  if (rc != JNI_OK || vm == NULL) {
    g_create_failed = 1;
    pthread_mutex_unlock(&g_lock);
    set_err(err, err_len, "the Java VM could not be created (JNI error %d)", (int)rc);
    return -1;
  }
  /* The release store pairs with the acquire loads elsewhere, so a thread that sees the pointer
     without the lock also sees a fully created VM. */
  __atomic_store_n(&g_vm, vm, __ATOMIC_RELEASE);
  /* Must come before remember_attached, which locks g_lock itself and would otherwise deadlock. */
  pthread_mutex_unlock(&g_lock);
  /* The creating thread is attached by the creation: it is detached as
   * the others before it ends. */
  remember_attached();
  return 0;
}

JavaVM* qn_jvm_vm(void) { return __atomic_load_n(&g_vm, __ATOMIC_ACQUIRE); }

JNIEnv* qn_jvm_env(void) {
  JavaVM* vm = qn_jvm_vm();
  if (vm == NULL) return NULL;
  JNIEnv* env = NULL;
  jint rc = (*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_8);
  /* A thread already attached, by Java or by an earlier call, is returned as it is and gets no new
     mark, so a Java thread is never detached from here. */
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED) return NULL;
  if ((*vm)->AttachCurrentThread(vm, (void**)&env, NULL) != JNI_OK) return NULL;
  /* Without the mark nothing would detach the thread when it ends, so the attachment is taken
     back. */
  if (remember_attached() != 0) {
    (*vm)->DetachCurrentThread(vm);
    return NULL;
  }
  return env;
}

void qn_jvm_detach(void) {
  /* The key may not exist yet if no thread was ever marked, and it must be made before it is read. */
  pthread_once(&g_key_once, make_key);
  if (pthread_getspecific(g_attach_key) == NULL) return;
  /* Cleared first, so that the destructor does not run again at thread exit and lower the count
     twice. */
  pthread_setspecific(g_attach_key, NULL);
  detach_at_exit((void*)1);
}

int qn_jvm_take_exception(JNIEnv* env, char* text, size_t text_len) {
  if (text != NULL && text_len > 0) text[0] = '\0';
  if (env == NULL || !(*env)->ExceptionCheck(env)) return 0;
  /* The reference must be taken before the exception is cleared, and the clearing must come before
     the lookups below, because JNI forbids most calls while an exception is pending. */
  jthrowable thrown = (*env)->ExceptionOccurred(env);
  (*env)->ExceptionClear(env);
  if (thrown == NULL) return 1;
  if (text != NULL && text_len > 0) {
    jclass cls = (*env)->FindClass(env, "java/lang/Object");
    jmethodID to_string = cls ? (*env)->GetMethodID(env, cls, "toString", "()Ljava/lang/String;") : NULL;
    jstring s = to_string ? (jstring)(*env)->CallObjectMethod(env, thrown, to_string) : NULL;
    /* toString can throw as well; that second exception is dropped and the fixed text below stands
       in. */
    if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
    const char* chars = s ? (*env)->GetStringUTFChars(env, s, NULL) : NULL;
    snprintf(text, text_len, "%s", chars ? chars : "a Java exception");
    if (chars) (*env)->ReleaseStringUTFChars(env, s, chars);
    if (s) (*env)->DeleteLocalRef(env, s);
    if (cls) (*env)->DeleteLocalRef(env, cls);
  }
  (*env)->DeleteLocalRef(env, thrown);
  return 1;
}

int qn_jvm_attached_threads(void) {
  pthread_mutex_lock(&g_lock);
  int n = g_attached;
  pthread_mutex_unlock(&g_lock);
  return n;
}

/* The charset object for "UTF-8", as a global reference made once. */
static jobject utf8_charset(JNIEnv* env) {
  static jobject charset;
  jobject cs = __atomic_load_n(&charset, __ATOMIC_ACQUIRE);
  if (cs != NULL) return cs;
  jclass cls = (*env)->FindClass(env, "java/nio/charset/StandardCharsets");
  /* The failed lookup's exception stays pending here; both callers clear it before they return. */
  if (cls == NULL) return NULL;
  jfieldID f = (*env)->GetStaticFieldID(env, cls, "UTF_8", "Ljava/nio/charset/Charset;");
  jobject local = f ? (*env)->GetStaticObjectField(env, cls, f) : NULL;
  (*env)->DeleteLocalRef(env, cls);
  if (local == NULL) return NULL;
  jobject global = (*env)->NewGlobalRef(env, local);
  (*env)->DeleteLocalRef(env, local);
  jobject expected = NULL;
  /* Threads may get here together without a lock. The first to store its reference wins; the
     others delete theirs and use the winner's, which the failed exchange left in expected. */
  if (!__atomic_compare_exchange_n(&charset, &expected, global, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    (*env)->DeleteGlobalRef(env, global);
    return expected;
  }
  return global;
}

jstring qn_jvm_new_string(JNIEnv* env, const char* text, size_t len) {
  /* Java array lengths are signed 32-bit values, so a longer text could not be passed on. */
  if (env == NULL || text == NULL || len > 0x7fffffff) return NULL;
  jobject cs = utf8_charset(env);
  jclass cls = cs ? (*env)->FindClass(env, "java/lang/String") : NULL;
  /* Each step runs only if the one before it succeeded, so the first failure falls through to the
     common clearing and release below. */
  jmethodID ctor = cls ? (*env)->GetMethodID(env, cls, "<init>", "([BLjava/nio/charset/Charset;)V") : NULL;
  jbyteArray bytes = ctor ? (*env)->NewByteArray(env, (jsize)len) : NULL;
  jstring s = NULL;
  if (bytes != NULL) {
    (*env)->SetByteArrayRegion(env, bytes, 0, (jsize)len, (const jbyte*)text);
    s = (jstring)(*env)->NewObject(env, cls, ctor, bytes, cs);
  }
  /* Covers a failure at any step above, so callers never get a pending exception along with the
     null. */
  if ((*env)->ExceptionCheck(env)) {
    (*env)->ExceptionClear(env);
    if (s) (*env)->DeleteLocalRef(env, s);
    s = NULL;
  }
  if (bytes) (*env)->DeleteLocalRef(env, bytes);
  if (cls) (*env)->DeleteLocalRef(env, cls);
  return s;
}

char* qn_jvm_string_text(JNIEnv* env, jstring s, size_t* len) {
  if (len) *len = 0;
  if (env == NULL || s == NULL) return NULL;
  jobject cs = utf8_charset(env);
  jclass cls = cs ? (*env)->FindClass(env, "java/lang/String") : NULL;
  jmethodID get = cls ? (*env)->GetMethodID(env, cls, "getBytes", "(Ljava/nio/charset/Charset;)[B") : NULL;
  jbyteArray bytes = get ? (jbyteArray)(*env)->CallObjectMethod(env, s, get, cs) : NULL;
  char* out = NULL;
  if (bytes != NULL && !(*env)->ExceptionCheck(env)) {
    jsize n = (*env)->GetArrayLength(env, bytes);
    /* One byte more than Java's array for the terminator, which *len leaves out: a single "é"
       gives 2 bytes, *len 2 and an allocation of 3. A text containing U+0000 has a zero byte
       inside, so only *len tells its true end. */
    out = malloc((size_t)n + 1);
    if (out != NULL) {
      (*env)->GetByteArrayRegion(env, bytes, 0, n, (jbyte*)out);
      out[n] = '\0';
      if (len) *len = (size_t)n;
    }
  }
  if ((*env)->ExceptionCheck(env)) {
    (*env)->ExceptionClear(env);
    free(out);
    out = NULL;
  }
  if (bytes) (*env)->DeleteLocalRef(env, bytes);
  if (cls) (*env)->DeleteLocalRef(env, cls);
  return out;
}
