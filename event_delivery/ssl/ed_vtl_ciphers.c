/* Translation of configured cipher names into the SSL library's codes. */
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_vtl.h"
#include "ed_vtl_internal.h"
#include "ed_vtl_msgs.h"

/* Turns cipher names into the strings of codes that are handed to the SSL library. map_ciphers is
   the entry: it splits the target's comma-separated list, has map_names look each name up in one
   of three static tables, and passes the joined codes on through set_codes. FIPS mode uses one
   table and one attribute; otherwise the same names go through the SSLv2 and the SSLv3/TLSv1 table
   in turn. Codes are joined without separators, so the codes of one table must share one width. */
typedef struct CipherEntry {
  const char* name;
  const char* code;
} CipherEntry;

/* Each code here is one character, the width map_names assumes for KIND_V2. A longer code would be
   cut and would break the repeat check. */
static const CipherEntry ssl_v2_ciphers[] = {
    {"SSL_RC4_128_WITH_MD5", "1"},         {"SSL_RC4_128_EXPORT40_WITH_MD5", "2"},
    {"SSL_RC2_CBC_128_CBC_WITH_MD5", "3"}, {"SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5", "4"},
    {"SSL_DES_64_CBC_WITH_MD5", "6"},      {"SSL_DES_192_EDE3_CBC_WITH_MD5", "7"},
};

/* Codes here and in the FIPS table are two characters with upper-case hex letters.
   aes_for_tls_cipher compares them as text, so "2f" would not count as AES. */
static const CipherEntry ssl_v3_tls_v1_ciphers[] = {
    {"SSL_NULL_WITH_NULL_NULL", "00"},
    {"SSL_RSA_WITH_NULL_MD5", "01"},
    {"SSL_RSA_WITH_NULL_SHA", "02"},
    {"SSL_RSA_EXPORT_WITH_RC4_40_MD5", "03"},
    {"SSL_RSA_WITH_RC4_128_MD5", "04"},
    {"SSL_RSA_WITH_RC4_128_SHA", "05"},
    {"SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5", "06"},
    {"SSL_RSA_WITH_DES_CBC_SHA", "09"},
    {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "0A"},
    {"TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA", "62"},
    {"TLS_RSA_EXPORT1024_WITH_RC4_56_SHA", "64"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "2F"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "35"},
};

/* A name found in the table above but not here is reported as not approved, and a name in neither
   as not valid. The code "FF" exists only in this table. */
static const CipherEntry fips_approved_ciphers[] = {
    {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "0A"},
    {"SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA", "FF"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "2F"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "35"},
};

/* Works on real arrays only; on a pointer the division would give a wrong count. */
#define COUNT(table) ((int)(sizeof table / sizeof table[0]))

/* The match is exact and case-sensitive. The result points into the static table, so it must not
   be freed; null stands for an unknown or null name. */
static const char* lookup(const CipherEntry* table, int count, const char* name) {
  if (!name) return NULL;
  for (int i = 0; i < count; ++i)
    if (strcmp(table[i].name, name) == 0) return table[i].code;
  return NULL;
}

const char* get_ssl_v2_cipher_id(const char* name) {
  return lookup(ssl_v2_ciphers, COUNT(ssl_v2_ciphers), name);
}
const char* get_ssl_v3_tls_v1_cipher_id(const char* name) {
  return lookup(ssl_v3_tls_v1_ciphers, COUNT(ssl_v3_tls_v1_ciphers), name);
}
const char* get_fips_approved_cipher_id(const char* name) {
  return lookup(fips_approved_ciphers, COUNT(fips_approved_ciphers), name);
}

/* A null code gives 0, so the result of a failed lookup may be passed straight in. */
int aes_for_tls_cipher(const char* code) {
  return code && (strcmp(code, "2F") == 0 || strcmp(code, "35") == 0);
}

/* The library offers the AES codes as AES with GCM. */
int aes_for_tls_supported(void) { return 1; }

/* Every code other than "2F" and "35" counts as weak, the FIPS codes "0A" and "FF" included. Null
   gives 0. */
int ed_vtl_weak_cipher(const char* code) { return code && !aes_for_tls_cipher(code); }

/* Appends `code` unless it is there already (codes of one kind have one
 * width, so a match at a code boundary is a repeat). */
static void add_code(char* out, size_t width, const char* code, int* count, int max) {
  /* Stepping by the width matters: "0062" holds "00" and "62", and a plain substring search would
     wrongly find "06" in the middle. */
  size_t used = strlen(out);
  for (size_t at = 0; at < used; at += width)
    if (strncmp(out + at, code, width) == 0) return;
  /* Further codes are dropped silently once the buffer's share is used up; this bound keeps the
     copy below inside the allocation. */
  if (*count >= max) return;
  /* The extra byte is the code's terminator, so the buffer is a valid string after each append. */
  memcpy(out + used, code, width + 1);
  ++*count;
}

enum { KIND_V2, KIND_V3, KIND_FIPS };

/* Returns a heap string that the caller frees. It is empty when no name has a code, and codes keep
   the order in which their names first appear. */
static char* map_names(int kind, const char* const* names, int count) {
  size_t width = kind == KIND_V2 ? 1 : 2;
  int max = kind == KIND_V2   ? ED_VTL_MAX_SSL_V2_CODES
            : kind == KIND_V3 ? ED_VTL_MAX_SSL_V3_TLS_V1_CODES
                              : ED_VTL_MAX_FIPS_CODES;
  /* Zeroed memory makes the buffer an empty string from the start, which add_code needs for its
     strlen. */
  char* out = ed_xcalloc(1, (size_t)max * width + 1);
  int codes = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    const char* code = kind == KIND_V2   ? get_ssl_v2_cipher_id(name)
                       : kind == KIND_V3 ? get_ssl_v3_tls_v1_cipher_id(name)
                                         : get_fips_approved_cipher_id(name);
    if (!code) {
      /* Only FIPS mode reports unknown names. Otherwise the list is run through two tables, and a
         name valid in one normally misses in the other. */
      if (kind == KIND_FIPS && name) {
        ED_DIAG(ED_DIAG_WARNING, ED_VTL_MODULE,
                get_ssl_v3_tls_v1_cipher_id(name) ? VTL_MSG_NOT_APPROVED : VTL_MSG_NOT_VALID, name);
      }
      continue;
    }
    if (kind != KIND_V2 && aes_for_tls_cipher(code) && !aes_for_tls_supported()) {
      ED_DIAG(ED_DIAG_WARNING, ED_VTL_MODULE, VTL_MSG_NOT_SUPPORTED, name);
      continue;
    }
    /* Kept in the list for the library, which never offers it; said here
     * so the administrator learns why the name has no effect. */
    if (ed_vtl_weak_cipher(code) || kind == KIND_V2)
      ED_DIAG(ED_DIAG_WARNING, ED_VTL_MODULE, VTL_MSG_WEAK, name);
    /* Repeats are dropped only here, after the warnings, so a weak name listed twice is reported
       twice. */
    add_code(out, width, code, &codes, max);
  }
  return out;
}

char* map_ssl_v2_ciphers(const char* const* names, int count) { return map_names(KIND_V2, names, count); }
char* map_ssl_v3_tls_v1_ciphers(const char* const* names, int count) {
  return map_names(KIND_V3, names, count);
}
char* map_fips_approved_ciphers(const char* const* names, int count) {
  return map_names(KIND_FIPS, names, count);
}

/* Splits a comma-separated list into at most ED_VTL_MAX_CIPHER_NAMES names
 * (blanks around names dropped) inside `copy`. */
static int split_names(char* copy, const char** names) {
  int count = 0;
  char* save = NULL;
  for (char* name = strtok_r(copy, ",", &save); name; name = strtok_r(NULL, ",", &save)) {
    while (*name == ' ' || *name == '\t') ++name;
    char* end = name + strlen(name);
    while (end > name && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    /* strtok_r already skips empty fields, but a field of blanks only, as in "A, ,B", becomes
       empty by the trimming and is dropped here. */
    if (!*name) continue;
    /* Checked before the store, because the caller's array has exactly this many places. The name
       reported is the first one ignored. */
    if (count == ED_VTL_MAX_CIPHER_NAMES) {
      ED_DIAG(ED_DIAG_WARNING, ED_VTL_MODULE, VTL_MSG_TOO_MANY_NAMES, ED_VTL_MAX_CIPHER_NAMES, name);
      break;
    }
    names[count++] = name;
  }
  return count;
}

/* Returns the library's own code, 0 meaning success, after tracing the codes and any failure. */
static int set_codes(const EdVtlFunctions* f, vtl_handle env, int id, const char* format, const char* codes) {
  ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, format, codes);
  int rc = f->attribute_set_buffer(env, id, codes, 0);
  if (rc != 0) ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_SET_FAILED, id, rc, f->strerror(rc));
  return rc;
}

/* Returns -1 when the library, the environment or the target is missing, 0 when no list is
   configured (the attributes are then left untouched), and otherwise the result of setting the
   attributes. */
int map_ciphers(EdSslConn* conn, const EdVtlTarget* target) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn || !conn->env || !target) return -1;
  if (!target->cipher_list || !*target->cipher_list) return 0;
  char* copy = ed_xstrdup(target->cipher_list);
  const char* names[ED_VTL_MAX_CIPHER_NAMES];
  int count = split_names(copy, names);
  int rc = 0;
  if (target->fips_mode) {
    char* fips = map_fips_approved_ciphers(names, count);
    rc = set_codes(f, conn->env, VTL_ATTR_CIPHERS_FIPS, VTL_MSG_FIPS_SPECS, fips);
    free(fips);
  } else {
    char* v2 = map_ssl_v2_ciphers(names, count);
    char* v3 = map_ssl_v3_tls_v1_ciphers(names, count);
    rc = set_codes(f, conn->env, VTL_ATTR_CIPHERS_V2, VTL_MSG_SSLV2_SPECS, v2);
    /* Skipped after a failure with the SSLv2 codes, so the first error is the one returned. */
    if (rc == 0) rc = set_codes(f, conn->env, VTL_ATTR_CIPHERS_V3_TLS, VTL_MSG_SSLV3_SPECS, v3);
    free(v2);
    free(v3);
  }
  /* The entries of names point into this copy, so it must outlive the mapping calls. */
  free(copy);
  return rc;
}
