/* Loading of the SSL library: by absolute path, once per process, with
 * every function looked up in a fixed order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qn/root_path.h>

#include "ed_diag.h"
#include "ed_sync.h"
#include "ed_vtl.h"
#include "ed_vtl_internal.h"
#include "ed_vtl_msgs.h"

/* Finds the velkit library, opens it, looks up the listed functions and publishes them as a typed
   table. ed_vtl_init does all of this under vtl_lock and raises vtl_loaded last; get_vtl_proc and
   ed_vtl_functions then read without the lock and give null while the flag is down. load_vtl_lib
   and load_vtl_proc run single steps and leave the flag alone. A path override has to be set
   before ed_vtl_init to have an effect, and free_vtl_lib returns everything but the override to
   the unloaded state. */
static const char* const vtl_function_names[ED_VTL_FUNCTION_COUNT] = {
    "vtl_environment_open",
    "vtl_get_cert_by_label",
    "vtl_attribute_set_buffer",
    "vtl_attribute_get_data",
    "vtl_attribute_get_numeric_value",
    "vtl_attribute_get_cert_info",
    "vtl_attribute_get_enum",
    "vtl_attribute_get_buffer",
    "vtl_attribute_set_numeric_value",
    "vtl_secure_soc_init",
    "vtl_secure_soc_open",
    "vtl_secure_soc_close",
    "vtl_secure_soc_read",
    "vtl_secure_soc_write",
    "vtl_secure_soc_misc",
    "vtl_attribute_set_callback",
    "vtl_attribute_set_enum",
    "vtl_environment_close",
    "vtl_environment_init",
    "vtl_strerror",
};

/* Loading and unloading happen under vtl_lock; readers see a complete
 * table once vtl_loaded reads 1 (release/acquire), and the table is not
 * written again until an unload, which callers only do with no
 * connections left. */
static EdMutex vtl_lock = {PTHREAD_MUTEX_INITIALIZER};
/* May be set while vtl_loaded is still 0, for instance after load_vtl_lib alone. */
static void* vtl_library ED_GUARDED_VAR(vtl_lock);
/* Entry i belongs to vtl_function_names[i]. */
static void* vtl_procs[ED_VTL_FUNCTION_COUNT];
static EdVtlFunctions vtl_functions;
/* Written only under the lock, but read outside it too, hence the atomic operations. */
static int vtl_loaded;
/* Either 0 or -1; the detail is in the text. */
static int vtl_error ED_GUARDED_VAR(vtl_lock);
static char vtl_error_text[512] ED_GUARDED_VAR(vtl_lock);
/* Owned heap copy; null means the installed path is used. */
static char* vtl_path_override ED_GUARDED_VAR(vtl_lock);

const char* ed_vtl_function_name(int index) {
  return index >= 0 && index < ED_VTL_FUNCTION_COUNT ? vtl_function_names[index] : NULL;
}

/* Longer texts are cut to the buffer. The text is copied because a string from dlerror may be
   overwritten by a later call. */
static void record_error(const char* text) ED_REQUIRES(vtl_lock) {
  vtl_error = -1;
  snprintf(vtl_error_text, sizeof vtl_error_text, "%s", text ? text : "unknown loader error");
}

int get_lib_error(void) {
  ed_mutex_lock(&vtl_lock);
  int error = vtl_error;
  ed_mutex_unlock(&vtl_lock);
  return error;
}

/* The text stays in place until the next load attempt. */
const char* get_lib_strerror(void) ED_NO_THREAD_SAFETY_ANALYSIS { return vtl_error_text; }

/* Takes the version from the environment only if it is a whole number above the minimum; anything
   else falls back to the minimum. With a minimum of 7, "12" gives version 12, while "5" and "8x"
   give 7. As only a parsed number enters the name, a value such as "../8" cannot alter the path. */
char* get_vtl_libname(char* out, size_t size) {
  int version = ED_VTL_MIN_VERSION;
  const char* text = getenv(ED_VTL_VERSION_VARIABLE);
  if (text && *text) {
    char* end = NULL;
    /* strtol reports overflow through errno and does not reset it on success, so an old value
       would look like a failure. */
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && value > ED_VTL_MIN_VERSION && value <= INT_MAX)
      version = (int)value;
  }
  snprintf(out, size, ED_VTL_LIBRARY_NAME_FORMAT, version);
  return out;
}

/* Null removes the override. A relative path or a failed copy returns -1 and leaves the earlier
   override in place. */
int ed_vtl_set_library_path(const char* absolute_path) {
  char* copy = NULL;
  if (absolute_path) {
    if (absolute_path[0] != '/') {
      ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_NOT_ABSOLUTE, absolute_path);
      return -1;
    }
    /* Copied before the lock is taken, so the old path is freed only once its replacement exists. */
    copy = strdup(absolute_path);
    if (!copy) return -1;
  }
  ed_mutex_lock(&vtl_lock);
  free(vtl_path_override);
  vtl_path_override = copy;
  ed_mutex_unlock(&vtl_lock);
  return 0;
}

/* An override is used as it stands, while the installed path is placed under the root by
   cu_root_path. */
static int library_path_locked(char* out, size_t size) ED_REQUIRES(vtl_lock) {
  if (vtl_path_override) {
    /* Equal length is refused too, since the terminator needs a byte for the strcpy below. */
    if (strlen(vtl_path_override) >= size) return -1;
    strcpy(out, vtl_path_override);
    return 0;
  }
  char name[64];
  char installed[PATH_MAX];
  get_vtl_libname(name, sizeof name);
  snprintf(installed, sizeof installed, "%s/%s", ED_VTL_LIBRARY_DIR, name);
  return cu_root_path(installed, out, size);
}

int ed_vtl_library_path(char* out, size_t size) {
  ed_mutex_lock(&vtl_lock);
  int rc = library_path_locked(out, size);
  ed_mutex_unlock(&vtl_lock);
  return rc;
}

static int load_lib_locked(const char* path) ED_REQUIRES(vtl_lock) {
  /* A name without a slash would make the loader search LD_LIBRARY_PATH and
   * the system folders; a relative one would depend on the current
   * directory. Only an absolute path names one file. */
  if (!path || path[0] != '/') {
    record_error("the library path is not absolute");
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_NOT_ABSOLUTE, path ? path : "(null)");
    return -1;
  }
  /* Clears any older error, so the text read after a failure belongs to this dlopen. */
  dlerror();
  /* RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call; RTLD_LOCAL
     keeps the library's symbols from serving libraries loaded afterwards. */
  vtl_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!vtl_library) {
    record_error(dlerror());
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_LOAD_FAILED, vtl_error, vtl_error_text);
    return -1;
  }
  return 0;
}

static void* load_proc_locked(const char* name) ED_REQUIRES(vtl_lock) {
  if (!vtl_library) return NULL;
  dlerror();
  void* proc = dlsym(vtl_library, name);
  if (!proc) {
    /* Read once and kept, because dlerror clears the error and a second call would return null. It
       is null here if the symbol exists with a null address, which also counts as a failure. */
    const char* text = dlerror();
    record_error(text ? text : "symbol is null");
  }
  return proc;
}

/* If a library is already open, the path is ignored and 0 is returned. */
int load_vtl_lib(const char* path) {
  ed_mutex_lock(&vtl_lock);
  int rc = vtl_library ? 0 : load_lib_locked(path);
  ed_mutex_unlock(&vtl_lock);
  return rc;
}

void* load_vtl_proc(const char* name) {
  ed_mutex_lock(&vtl_lock);
  void* proc = load_proc_locked(name);
  ed_mutex_unlock(&vtl_lock);
  return proc;
}

/* Also used by ed_vtl_init to drop a partly resolved library. It leaves the error fields to the
   caller. */
static void clear_locked(void) ED_REQUIRES(vtl_lock) {
  __atomic_store_n(&vtl_loaded, 0, __ATOMIC_RELEASE);
  memset(vtl_procs, 0, sizeof vtl_procs);
  memset(&vtl_functions, 0, sizeof vtl_functions);
  if (vtl_library) dlclose(vtl_library);
  vtl_library = NULL;
}

void free_vtl_lib(void) {
  ed_mutex_lock(&vtl_lock);
  clear_locked();
  vtl_error = 0;
  vtl_error_text[0] = '\0';
  ed_mutex_unlock(&vtl_lock);
}

void* get_vtl_proc(int index) {
  if (index < 0 || index >= ED_VTL_FUNCTION_COUNT || !__atomic_load_n(&vtl_loaded, __ATOMIC_ACQUIRE))
    return NULL;
  return vtl_procs[index];
}

/* Points to static storage that an unload zeroes, so the pointer must not be used past
   free_vtl_lib. */
const EdVtlFunctions* ed_vtl_functions(void) {
  return __atomic_load_n(&vtl_loaded, __ATOMIC_ACQUIRE) ? &vtl_functions : NULL;
}

/* Copies the looked-up references into the typed table, by name so the
 * table does not depend on the loading order. */
static void fill_functions(void) ED_REQUIRES(vtl_lock) {
/* The field name forms the symbol name: strerror looks up "vtl_strerror". memcpy moves the address
   because ISO C defines no conversion from an object pointer to a function pointer. */
#define VTL_BIND(field) \
  memcpy(&vtl_functions.field, &vtl_procs[ed_vtl_proc_index("vtl_" #field)], sizeof vtl_functions.field)
  /* A field added to EdVtlFunctions needs its line here and its name in vtl_function_names. */
  VTL_BIND(environment_open);
  VTL_BIND(environment_init);
  VTL_BIND(environment_close);
  VTL_BIND(get_cert_by_label);
  VTL_BIND(attribute_set_buffer);
  VTL_BIND(attribute_get_buffer);
  VTL_BIND(attribute_get_data);
  VTL_BIND(attribute_get_numeric_value);
  VTL_BIND(attribute_set_numeric_value);
  VTL_BIND(attribute_get_cert_info);
  VTL_BIND(attribute_get_enum);
  VTL_BIND(attribute_set_enum);
  VTL_BIND(attribute_set_callback);
  VTL_BIND(secure_soc_open);
  VTL_BIND(secure_soc_init);
  VTL_BIND(secure_soc_close);
  VTL_BIND(secure_soc_read);
  VTL_BIND(secure_soc_write);
  VTL_BIND(secure_soc_misc);
  VTL_BIND(strerror);
#undef VTL_BIND
}

/* The name must be in the list, as 0 is also the index of the first function.
   "vtl_attribute_get_data", for example, gives 3. */
int ed_vtl_proc_index(const char* name) {
  for (int i = 0; i < ED_VTL_FUNCTION_COUNT; ++i)
    if (strcmp(vtl_function_names[i], name) == 0) return i;
  return 0;
}

int ed_vtl_init(void) {
  if (__atomic_load_n(&vtl_loaded, __ATOMIC_ACQUIRE)) return 0;
  /* Traced outside the lock: tracing may read the diagnostics file. */
  char name[64];
  ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_LIBNAME, get_vtl_libname(name, sizeof name));
  ed_mutex_lock(&vtl_lock);
  /* Another thread may have finished loading between the first check and the lock. */
  if (vtl_loaded) {
    ed_mutex_unlock(&vtl_lock);
    return 0;
  }
  char path[PATH_MAX];
  int rc = -1;
  if (library_path_locked(path, sizeof path) != 0) {
    record_error("the library path does not fit");
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_PATH_TOO_LONG, name);
  } else if (load_lib_locked(path) == 0) {
    int missing = 0;
    /* The loop goes on after a failure, so one attempt reports every missing function. */
    for (int i = 0; i < ED_VTL_FUNCTION_COUNT; ++i) {
      vtl_procs[i] = load_proc_locked(vtl_function_names[i]);
      if (!vtl_procs[i]) {
        ++missing;
        ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_PROC_FAILED, vtl_function_names[i], vtl_error,
                vtl_error_text);
      }
    }
    if (missing) {
      /* One missing function rejects the whole library, so readers never meet a table with gaps. */
      clear_locked();
      vtl_error = 0;
      vtl_error_text[0] = '\0';
    } else {
      fill_functions();
      /* Must come after fill_functions: the release store is what makes the filled table visible
         to readers that see 1. */
      __atomic_store_n(&vtl_loaded, 1, __ATOMIC_RELEASE);
      rc = 0;
    }
  }
  ed_mutex_unlock(&vtl_lock);
  return rc;
}
