/* Secure transport of the event-delivery client: loads the SSL library
 * "libvtl%dssl.so" at run time and drives it for one connection at a time:
 * environment set-up from a target's SSL settings, the handshake (client or
 * server role) with an optional check of the partner certificate, reading,
 * writing and release.
 *
 * Loading. The library is opened by absolute path only, from the
 * installation's library folder "/usr/sbin/moxa/lib" resolved under the
 * path root (cu_root_path), never by bare name, so neither LD_LIBRARY_PATH
 * nor the current directory can put another library in its place. Tests
 * may point ed_vtl_set_library_path at another absolute path.
 *
 * Security rules (the library's, see platform/vtlssl/include/vtl/vtlssl.h):
 * TLS 1.2 or later; the server's certificate is verified against the
 * authorities of the keystore and its host name (or address) checked
 * against the target's host; SSLv2/SSLv3, NULL, export, RC4 and DES suites
 * are never offered (a cipher list naming nothing else fails the set-up),
 * AES is offered with GCM only. FIPS mode that cannot start fails the
 * set-up with 207; there is no silent fall-back to running without FIPS.
 *
 * Results: 0 for success; -1 when the library is not loaded (or, for the
 * session check, when no session was started); otherwise the library's
 * result code (VTL_RC_*), whose text vtl_strerror gives. Failures are traced
 * under ED_VTL_MODULE; passwords are never traced.
 *
 * Thread safety: ed_vtl_init may be called from any thread (the first call
 * loads under a lock; the function references are read-only afterwards).
 * One connection's EdSslConn is used by the thread that owns the
 * connection. A server connection's environment may be shared, read-only,
 * by the connections it accepts (ed_vtl_adopt_server_environment), which
 * must be released before the server connection.
 */
#ifndef ED_VTL_H
#define ED_VTL_H

#include <stddef.h>
#include <stdint.h>

#include "vtl/vtlssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ED_VTL_MODULE "ed_vtl"
/* Installation folder of the library, resolved under the path root. */
#define ED_VTL_LIBRARY_DIR "/usr/sbin/moxa/lib"
#define ED_VTL_LIBRARY_NAME_FORMAT "libvtl%dssl.so"
#define ED_VTL_VERSION_VARIABLE "OQA_VTL_VERSION"
#define ED_VTL_MIN_VERSION 7
/* Number of library functions looked up. */
#define ED_VTL_FUNCTION_COUNT 20
/* Names a cipher list may hold; codes each translation may give. */
#define ED_VTL_MAX_CIPHER_NAMES 8
#define ED_VTL_MAX_SSL_V2_CODES 6
#define ED_VTL_MAX_SSL_V3_TLS_V1_CODES 13
#define ED_VTL_MAX_FIPS_CODES 4

/* Roles of ed_vtl_prepare_eipc_handle. */
enum { ED_VTL_CLIENT = 0, ED_VTL_SERVER = 1 };

/* The SSL settings of one server target (borrowed texts; null or empty:
 * not set). `host` is the name or address the server must prove in the
 * client role. Key store and stash file paths are resolved under the path
 * root. */
typedef struct EdVtlTarget {
  const char* host;
  int req_client_aut; /* 1: the server role requires client certificates */
  const char* key_store;
  const char* key_store_pw;
  const char* key_store_stash_file;
  const char* key_label;
  const char* cipher_list; /* comma-separated cipher names */
  int fips_mode;           /* 1: FIPS mode */
} EdVtlTarget;

/* The partner certificate as the validator sees it: each field is the value
 * of the library's certificate element named beside it, 0 when the
 * certificate lacks it. Text fields hold the address of a NUL-terminated
 * text that stays valid until the connection's secure socket is closed;
 * `version` is a number. */
typedef struct EdCertInfo {
  intptr_t version;           /* 602 */
  intptr_t subject_dn;        /* 610 */
  intptr_t subject_cn;        /* 611 */
  intptr_t subject_locality;  /* 612 */
  intptr_t subject_state;     /* 613 */
  intptr_t subject_country;   /* 614 */
  intptr_t subject_org;       /* 615 */
  intptr_t subject_org_unit;  /* 616 */
  intptr_t serial;            /* 618 */
  intptr_t subject_alt_names; /* 619 */
  intptr_t issuer_dn;         /* 650 */
  intptr_t issuer_cn;         /* 651 */
  intptr_t issuer_locality;   /* 652 */
  intptr_t issuer_state;      /* 653 */
  intptr_t issuer_country;    /* 654 */
  intptr_t issuer_org;        /* 655 */
  intptr_t issuer_org_unit;   /* 656 */
  intptr_t not_before;        /* 658 */
  intptr_t not_after;         /* 659 */
} EdCertInfo;
#ifdef __cplusplus
static_assert(sizeof(EdCertInfo) == 19 * sizeof(intptr_t), "19 word-sized fields");
#else
_Static_assert(sizeof(EdCertInfo) == 19 * sizeof(intptr_t), "19 word-sized fields");
#endif

/* Returns 0 to accept the partner; any other value rejects it. */
typedef int (*EdCertValidator)(EdCertInfo info);

/* The SSL state of one connection, kept in the connection's IPC handle.
 * All zero (with fd set) is a plain connection. The connection sets `fd`,
 * `secured` and `owns_env`; the functions below manage the rest. */
typedef struct EdSslConn {
  int fd;
  int secured;     /* 1 when the connection runs under SSL */
  int owns_env;    /* 1 when ed_vtl_cleanup_eipc_handle must close `env` */
  vtl_handle env;  /* SSL environment, set by prepare or adopted */
  vtl_handle soc;  /* secure socket, from the handshake on */
  char* peer_host; /* owned: the host the server must prove (client role) */
} EdSslConn;

/* ---- loading ---- */

/* Loads the library once per process: 0, or -1 (traced) when the file
 * cannot be opened, its path is not absolute, or a function is missing; a
 * failed load is tried again at the next call. */
int ed_vtl_init(void);
/* Replaces the library's path (tests): an absolute path, or null for the
 * installation's. 0, or -1 for a relative path (nothing changes). Takes
 * effect at the next load. */
int ed_vtl_set_library_path(const char* absolute_path);
/* The library's file name "libvtl%dssl.so" with the version of
 * OQA_VTL_VERSION (decimal; below 7, missing or not a number: 7), written
 * into `out` (bound `size`); returns `out`. */
char* get_vtl_libname(char* out, size_t size);
/* The path the library is loaded from, written into `out`; 0, or -1 when it
 * does not fit. */
int ed_vtl_library_path(char* out, size_t size);
/* Opens `path` with immediate binding; 0, or -1 with the loader's error
 * text recorded (get_lib_error, get_lib_strerror). */
int load_vtl_lib(const char* path);
/* Closes the library and clears the function references (only while no
 * connection holds SSL state). */
void free_vtl_lib(void);
/* Looks a function of the open library up by name; null when missing (the
 * loading error is then recorded). */
void* load_vtl_proc(const char* name);
/* The looked-up reference of function `index` (0..19 in loading order), or
 * null when the library is not loaded. */
void* get_vtl_proc(int index);
/* The names of the functions, in loading order. */
const char* ed_vtl_function_name(int index);
/* The last loading error (-1 after a failure, 0 otherwise) and its text. */
int get_lib_error(void);
const char* get_lib_strerror(void);

/* ---- connections ---- */

/* Opens and initialises the connection's SSL environment from `target` in
 * the given role. The environment is stored in conn->env even when a later
 * step fails, so that ed_vtl_cleanup_eipc_handle releases it. */
int ed_vtl_prepare_eipc_handle(EdSslConn* conn, const EdVtlTarget* target, int server_role);
/* Gives an accepted connection the server connection's environment (not
 * owned) and marks it secured. */
void ed_vtl_adopt_server_environment(EdSslConn* accepted, const EdSslConn* server);
/* 0 when the connection has a valid session, -1 when none was started,
 * else the library's code. */
int ed_vtl_check_ssl_connection(EdSslConn* conn);
/* Most a handshake on a non-blocking descriptor waits for its partner's
 * next move before it fails with VTL_RC_HANDSHAKE. */
#define ED_VTL_HANDSHAKE_WAIT_MS 5000
/* Opens the secure socket on conn->fd and runs the handshake in the
 * environment's role (on a non-blocking descriptor it waits for the
 * descriptor, through eipc_poll, up to ED_VTL_HANDSHAKE_WAIT_MS each time;
 * on a blocking one a receive time-out
 * ends it with VTL_RC_WOULD_BLOCK); then calls `validator` (when given and the partner
 * presented a certificate). A failed handshake or a rejection closes the
 * secure socket again; the result is the library's code or the validator's
 * value. */
int ed_vtl_do_ssl_handshake(EdSslConn* conn, EdCertValidator validator);
/* One write or read through the secure socket; the library's code comes
 * back unchanged (VTL_RC_WOULD_BLOCK, 502: repeat the write). */
int ed_vtl_write(EdSslConn* conn, const void* buffer, int length, int* written);
int ed_vtl_read(EdSslConn* conn, void* buffer, int size, int* got);
/* Decrypted bytes a read returns without waiting (0 without a session). */
int ed_vtl_pending(EdSslConn* conn);
/* 1 when the last write or read that would block needs input from the
 * partner before it can go on, else 0 (it waits for room to write). */
int ed_vtl_wants_read(EdSslConn* conn);
/* Closes the secure socket and, when owned, the environment; clears them. */
void ed_vtl_cleanup_eipc_handle(EdSslConn* conn);
/* The partner certificate of an established connection: 0, or the
 * library's code (-1 when not loaded or no secure socket). */
int ed_vtl_peer_cert_info(EdSslConn* conn, EdCertInfo* info);

/* ---- ciphers ---- */

/* Sets the codes of the target's cipher list in the connection's
 * environment (nothing without a list): 0 or the library's code. */
int map_ciphers(EdSslConn* conn, const EdVtlTarget* target);
/* Translations of `count` names into a new text of concatenated codes
 * (the caller frees it); unknown names are skipped, repeated codes kept
 * once. */
char* map_ssl_v2_ciphers(const char* const* names, int count);
char* map_ssl_v3_tls_v1_ciphers(const char* const* names, int count);
char* map_fips_approved_ciphers(const char* const* names, int count);
/* The code of one name, or null when the name is not in the table. */
const char* get_ssl_v2_cipher_id(const char* name);
const char* get_ssl_v3_tls_v1_cipher_id(const char* name);
const char* get_fips_approved_cipher_id(const char* name);
/* 1 for the AES codes "2F" and "35", else 0. */
int aes_for_tls_cipher(const char* code);
/* 1: the library offers AES (with GCM). */
int aes_for_tls_supported(void);
/* 1 for codes that the library never offers (all but the AES codes). */
int ed_vtl_weak_cipher(const char* code);

/* Fills `info` from the library's certificate elements (unknown
 * identifiers are ignored). */
void fill_cert_info(const vtl_cert_element* elements, int count, EdCertInfo* info);

#ifdef __cplusplus
}
#endif

#endif
