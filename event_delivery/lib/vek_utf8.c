/* Conversion of event texts to UTF-8 and to the server's code set, and the
 * UTF-8 marker byte. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "vek_handle.h"
#include "vek_normalize.h"

/* Converts event texts between a handle's code sets and UTF-8, and puts the 0x03 marker before
   texts that leave as UTF-8. Setup creates the local and, for a pre-3.7 server, the server code
   set; the conversions then read them until release frees them. The _r functions take the code
   sets as arguments, and the handle forms fetch them from the VekHandle. The process-wide default
   code set is shared state, switched once under default_once. */
#define UTF8_MODULE "ed_agent_utf8"
#define UTF8_NAME "UTF8"
#define OS_NAME_MAX 33 /* 32 bytes and the terminator */

static pthread_once_t default_once = PTHREAD_ONCE_INIT;

static void make_utf8_default(void) {
  kuv_cs* old = kuv_get_def_cs();
  kuv_cs* utf8 = kuv_cs_new(UTF8_NAME);
  /* Without the new code set the old default stays in use, and pthread_once does not run this
     function again. */
  if (!utf8) return;
  kuv_set_def_cs(utf8);
  /* The old default is freed only after its replacement is installed, so the default never refers
     to freed memory. The comparison covers a creation call that hands back the current default. */
  if (old != utf8) kuv_cs_free(old);
}

void vek_utf8_setup_r(const AgentInfo* info, kuv_cs** local_cs, kuv_cs** server_cs) {
  char name[OS_NAME_MAX];
  kuv_os_cs_name(name, sizeof name);
  if (local_cs) {
    *local_cs = kuv_cs_new(name);
    if (!*local_cs) ED_DIAG(ED_DIAG_TRACE0, UTF8_MODULE, "no local code set for %s", name);
  }
  if (server_cs) {
    *server_cs = NULL;
    const char* encoding = agent_getenv(info, VEK_KEY_PRE37_SERVER_ENCODING);
    /* Both settings are needed. Otherwise the cell stays null, and vek_to_server_encoding_r falls
       back to the local code set. */
    if (agent_match(info, VEK_KEY_PRE37_SERVER, "YES") && encoding) {
      *server_cs = kuv_cs_new(encoding);
      if (!*server_cs)
        ED_DIAG(ED_DIAG_ERROR, UTF8_MODULE, "no code set for Pre37ServerEncoding %s", encoding);
    }
  }
  pthread_once(&default_once, make_utf8_default);
}

void vek_utf8_release_r(kuv_cs** local_cs, kuv_cs** server_cs) {
  if (local_cs) {
    kuv_cs_free(*local_cs);
    *local_cs = NULL;
  }
  if (server_cs) {
    kuv_cs_free(*server_cs);
    *server_cs = NULL;
  }
}

char* vek_to_utf8_l(const char* text, size_t len, const kuv_cs* cs) {
  if (!text) return ed_xstrdup("");
  /* The converter takes int sizes, so len is cut to keep 3 * len within int: the limit is
     715827881, which gives 2147483643. Anything beyond it is dropped. A 10-byte text gets 31
     bytes, three for each input byte and one for the zero. */
  if (len > (size_t)(0x7FFFFFFF / 3) - 1) len = (size_t)(0x7FFFFFFF / 3) - 1;
  char* out = ed_xmalloc(3 * len + 1);
  int n = kuv_to_utf8(cs, text, (int)len, out, (int)(3 * len));
  out[n < 0 ? 0 : n] = '\0';
  return out;
}

char* vek_to_utf8(const char* text, const kuv_cs* cs) {
  return vek_to_utf8_l(text, text ? strlen(text) : 0, cs);
}

char* vek_to_server_encoding_r(const kuv_cs* server_cs, const kuv_cs* local_cs, const char* utf8,
                               size_t len) {
  if (!utf8) return ed_xstrdup("");
  if (len > (size_t)(0x7FFFFFFF / 2) - 1) len = (size_t)(0x7FFFFFFF / 2) - 1;
  char* out = ed_xmalloc(2 * len + 1);
  int n = kuv_from_utf8(server_cs ? server_cs : local_cs, utf8, (int)len, out, (int)(2 * len));
  /* A negative result from the converter becomes an empty text, so the caller gets an allocated
     text either way. */
  out[n < 0 ? 0 : n] = '\0';
  return out;
}

static char* marked_copy(const char* text, size_t len) {
  char* out = ed_xmalloc(len + 2);
  out[0] = VEK_UTF8_MARKER;
  memcpy(out + 1, text, len);
  out[len + 1] = '\0';
  return out;
}

char* vek_prepend_utf8_byte_to_msg_l(char* text, size_t len) {
  if (!text) return NULL;
  /* An already marked text comes back as the same pointer, so the caller must compare the result
     with its argument before freeing both. */
  if (len > 0 && (unsigned char)text[0] == VEK_UTF8_MARKER) return text;
  return marked_copy(text, len);
}

char* vek_prepend_utf8_byte_to_msg(char* text) {
  return vek_prepend_utf8_byte_to_msg_l(text, text ? strlen(text) : 0);
}

char* vek_prepend_utf8byte_tomsg_l(const char* text, size_t len) {
  if (!text || (len > 0 && (unsigned char)text[0] == VEK_UTF8_MARKER)) return NULL;
  return marked_copy(text, len);
}

char* vek_prep_utf8_msg_r(int pre37, const kuv_cs* server_cs, const kuv_cs* local_cs, char* text,
                          size_t len) {
  /* This branch always allocates, even for a null text, and adds no marker; the other one may
     return text itself or null. */
  if (pre37) return vek_to_server_encoding_r(server_cs, local_cs, text, len);
  return vek_prepend_utf8_byte_to_msg_l(text, len);
}

char* vek_prepare_utf8_msg_r(int pre37, const kuv_cs* server_cs, const kuv_cs* local_cs, const char* text,
                             size_t len) {
  if (pre37) return vek_to_server_encoding_r(server_cs, local_cs, text, len);
  return vek_prepend_utf8byte_tomsg_l(text, len);
}

/* ---- handle forms ---- */

static int handle_pre37(VekHandle* handle) {
  /* A null handle counts as not pre-3.7, so the functions that ask here take the marker path for
     it. */
  return handle && common_agent_match(handle, VEK_KEY_PRE37_SERVER, "YES");
}

void vek_utf8_init(VekHandle* handle) {
  if (!handle) {
    pthread_once(&default_once, make_utf8_default);
    return;
  }
  /* The handle's agentInfo must be filled before this call, because the server code set is chosen
     from it. The cells are overwritten without being freed, so a second call needs
     vek_utf8_cleanup first. */
  vek_utf8_setup_r(handle->agentInfo, &handle->localCodeSet, &handle->serverCodeSet);
}

void vek_utf8_cleanup(VekHandle* handle) {
  if (handle) vek_utf8_release_r(&handle->localCodeSet, &handle->serverCodeSet);
}

char* vek_to_server_encoding_l(VekHandle* handle, const char* utf8, size_t len) {
  if (!handle) return ed_xstrdup("");
  return vek_to_server_encoding_r(handle->serverCodeSet, handle->localCodeSet, utf8, len);
}

char* vek_to_server_encoding(VekHandle* handle, const char* utf8) {
  return vek_to_server_encoding_l(handle, utf8, utf8 ? strlen(utf8) : 0);
}

char* vek_prep_utf8_msg_l(VekHandle* handle, char* text, size_t len) {
  if (handle_pre37(handle)) return vek_to_server_encoding_l(handle, text, len);
  return vek_prepend_utf8_byte_to_msg_l(text, len);
}

char* vek_prep_utf8_msg(VekHandle* handle, char* text) {
  return vek_prep_utf8_msg_l(handle, text, text ? strlen(text) : 0);
}

char* vek_prepare_utf8_msg_l(VekHandle* handle, const char* text, size_t len) {
  if (handle_pre37(handle)) return vek_to_server_encoding_l(handle, text, len);
  return vek_prepend_utf8byte_tomsg_l(text, len);
}
