/* Secure connections through the SSL library: environment set-up from a
 * target's settings, handshake with the certificate validator, reading,
 * writing and release. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <qn/root_path.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_vtl.h"
#include "ed_vtl_internal.h"
#include "ed_vtl_msgs.h"
#include "eipc.h"

/* Runs a connection's SSL life through the function table that ed_vtl_functions returns.
   Preparation opens an environment and fills it from the target, or an accepted connection adopts
   the server's; the handshake then opens a secure socket in that environment, and reads and writes
   go through it until cleanup. The state between calls lives in EdSslConn, where a null soc means
   that there is no session. Library codes are passed back unchanged, and -1 stands for a missing
   library or argument. */
static int is_set(const char* text) { return text && *text; }

/* Sets a text attribute; a path is resolved under the root first. The
 * value is never traced (it may be the password). */
static int set_text(const EdVtlFunctions* f, vtl_handle env, int id, const char* value, int is_path) {
  char resolved[PATH_MAX];
  if (is_path) {
    if (cu_root_path(value, resolved, sizeof resolved) != 0) {
      /* The value can be shown here because it is a path; the password is passed with is_path 0
         and does not reach this branch. */
      ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_PATH_RESOLVE, value);
      return VTL_RC_BAD_VALUE;
    }
    value = resolved;
  }
  int rc = f->attribute_set_buffer(env, id, value, 0);
  if (rc != 0) ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_SET_FAILED, id, rc, f->strerror(rc));
  return rc;
}

static int set_enum(const EdVtlFunctions* f, vtl_handle env, int id, int value) {
  int rc = f->attribute_set_enum(env, id, value);
  if (rc != 0) ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_SET_FAILED, id, rc, f->strerror(rc));
  return rc;
}

int ed_vtl_prepare_eipc_handle(EdSslConn* conn, const EdVtlTarget* target, int server_role) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f) {
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_NOT_LOADED);
    return -1;
  }
  if (!conn || !target) return -1;
  vtl_handle env = NULL;
  int rc = f->environment_open(&env);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_ENV_OPEN_FAILED, rc, f->strerror(rc));
    return rc;
  }
  /* Stored before any setting is applied, so that cleanup can close the environment after a later
     failure. An environment already held here would be lost, so a connection must be cleaned up
     before it is prepared again. */
  conn->env = env;
  if (is_set(target->key_store)) rc = set_text(f, env, VTL_ATTR_KEYSTORE, target->key_store, 1);
  if (rc == 0) {
    /* A stash file takes precedence; the password is used only when no stash file is set. */
    if (is_set(target->key_store_stash_file))
      rc = set_text(f, env, VTL_ATTR_STASH_FILE, target->key_store_stash_file, 1);
    else if (is_set(target->key_store_pw))
      rc = set_text(f, env, VTL_ATTR_PASSWORD, target->key_store_pw, 0);
  }
  if (rc == 0 && is_set(target->key_label)) rc = set_text(f, env, VTL_ATTR_LABEL, target->key_label, 0);
  if (rc == 0 && server_role) {
    rc = set_enum(f, env, VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER);
    if (rc == 0)
      rc = set_enum(f, env, VTL_ATTR_CLIENT_AUTH,
                    target->req_client_aut ? VTL_CLIENT_AUTH_ON : VTL_CLIENT_AUTH_OFF);
  }
  if (rc == 0 && !server_role) {
    /* The host is only remembered here. It is an attribute of the secure socket, which does not
       exist until ed_vtl_do_ssl_handshake opens it. Freeing first keeps a repeated preparation
       from leaking the earlier copy. */
    free(conn->peer_host);
    conn->peer_host = is_set(target->host) ? ed_xstrdup(target->host) : NULL;
  }
  if (rc == 0 && target->fips_mode) rc = set_enum(f, env, VTL_ATTR_FIPS, VTL_FIPS_ON);
  if (rc == 0) rc = map_ciphers(conn, target);
  if (rc != 0) return rc;
  /* The settings above are all made before this call, which puts the environment into use. */
  rc = f->environment_init(env);
  if (rc == 0) return 0;
  /* Running without FIPS when FIPS was asked for would break the very
   * rule the setting exists for, so the failure stands. */
  if (rc == VTL_RC_FIPS_INIT) ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_FIPS_FAILED);
  ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_ENV_INIT_FAILED, rc, f->strerror(rc));
  return rc;
}

void ed_vtl_adopt_server_environment(EdSslConn* accepted, const EdSslConn* server) {
  if (!accepted || !server) return;
  accepted->secured = 1;
  /* Only the reference is copied. With owns_env 0, cleanup of the accepted connection drops it
     without closing the environment that the server and its other connections still use. */
  accepted->owns_env = 0;
  accepted->env = server->env;
}

int ed_vtl_check_ssl_connection(EdSslConn* conn) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!conn || !conn->soc || !f) {
    ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_NO_SESSION);
    return -1;
  }
  const char* sid = NULL;
  int length = 0;
  /* Reading the session identifier serves as the test: the library's result code decides, and the
     identifier itself is only traced. */
  int rc = f->attribute_get_buffer(conn->soc, VTL_ATTR_SESSION_ID, &sid, &length);
  if (rc == 0) {
    ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_SESSION, sid);
    return 0;
  }
  ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_SESSION_INVALID, rc, f->strerror(rc));
  return rc;
}

static void close_socket(const EdVtlFunctions* f, EdSslConn* conn) {
  if (conn->soc) f->secure_soc_close(&conn->soc);
  /* Clearing the reference makes a second close harmless and lets the other functions see that the
     session is gone. */
  conn->soc = NULL;
}

/* Maps each library element identifier to its place in EdCertInfo. A new field needs a row here,
   or it stays 0. */
static const struct {
  int id;
  size_t offset;
} cert_fields[] = {
    {VTL_CERT_VERSION, offsetof(EdCertInfo, version)},
    {VTL_CERT_SUBJECT_DN, offsetof(EdCertInfo, subject_dn)},
    {VTL_CERT_SUBJECT_CN, offsetof(EdCertInfo, subject_cn)},
    {VTL_CERT_SUBJECT_LOCALITY, offsetof(EdCertInfo, subject_locality)},
    {VTL_CERT_SUBJECT_STATE, offsetof(EdCertInfo, subject_state)},
    {VTL_CERT_SUBJECT_COUNTRY, offsetof(EdCertInfo, subject_country)},
    {VTL_CERT_SUBJECT_ORG, offsetof(EdCertInfo, subject_org)},
    {VTL_CERT_SUBJECT_ORG_UNIT, offsetof(EdCertInfo, subject_org_unit)},
    {VTL_CERT_SERIAL, offsetof(EdCertInfo, serial)},
    {VTL_CERT_SUBJECT_ALT_NAMES, offsetof(EdCertInfo, subject_alt_names)},
    {VTL_CERT_ISSUER_DN, offsetof(EdCertInfo, issuer_dn)},
    {VTL_CERT_ISSUER_CN, offsetof(EdCertInfo, issuer_cn)},
    {VTL_CERT_ISSUER_LOCALITY, offsetof(EdCertInfo, issuer_locality)},
    {VTL_CERT_ISSUER_STATE, offsetof(EdCertInfo, issuer_state)},
    {VTL_CERT_ISSUER_COUNTRY, offsetof(EdCertInfo, issuer_country)},
    {VTL_CERT_ISSUER_ORG, offsetof(EdCertInfo, issuer_org)},
    {VTL_CERT_ISSUER_ORG_UNIT, offsetof(EdCertInfo, issuer_org_unit)},
    {VTL_CERT_NOT_BEFORE, offsetof(EdCertInfo, not_before)},
    {VTL_CERT_NOT_AFTER, offsetof(EdCertInfo, not_after)},
};

void fill_cert_info(const vtl_cert_element* elements, int count, EdCertInfo* info) {
  memset(info, 0, sizeof *info);
  if (!elements) return;
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < sizeof cert_fields / sizeof cert_fields[0]; ++k) {
      if (cert_fields[k].id == elements[i].id) {
        /* The word is copied as raw bytes, so the version number and text addresses take the same
           path. Texts are not duplicated, and if an identifier occurs twice the later element
           wins. */
        memcpy((char*)info + cert_fields[k].offset, &elements[i].value, sizeof(intptr_t));
        break;
      }
    }
  }
}

int ed_vtl_peer_cert_info(EdSslConn* conn, EdCertInfo* info) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn || !conn->soc || !info) return -1;
  const vtl_cert_element* elements = NULL;
  int count = 0;
  int rc = f->attribute_get_cert_info(conn->soc, VTL_ATTR_CERT_INFO, &elements, &count);
  if (rc != 0) return rc;
  fill_cert_info(elements, count, info);
  return 0;
}

/* The handshake; on a non-blocking descriptor it waits for the descriptor
 * as the library asks, but never without limit: a partner that accepted
 * the connection and then stays silent would hold the caller for good. On
 * a blocking one "would block" means its receive time-out ran out, which
 * ends the handshake. */
static int run_handshake(const EdVtlFunctions* f, EdSslConn* conn) {
  int flags = fcntl(conn->fd, F_GETFL);
  /* If the flags cannot be read, the descriptor is treated as blocking and the first result is
     final. */
  int nonblocking = flags >= 0 && (flags & O_NONBLOCK);
  for (;;) {
    int rc = f->secure_soc_init(conn->soc);
    if (rc != VTL_RC_WOULD_BLOCK || !nonblocking) return rc;
    int want = 0;
    f->secure_soc_misc(conn->soc, VTL_MISC_WANT, &want);
    /* The direction follows the library's wish, not the handshake step, since either side may have
       to send next. Anything but a wish to write waits for input. */
    struct pollfd p = {conn->fd, (short)(want == VTL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready;
    do {
      /* The limit applies to each wait, not to the whole handshake: two waits of 4000 ms each
         pass, though together they exceed 5000 ms. An interrupted wait starts again with the full
         time. */
      ready = eipc_poll(&p, 1, ED_VTL_HANDSHAKE_WAIT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_HANDSHAKE_SILENT, ED_VTL_HANDSHAKE_WAIT_MS);
      return VTL_RC_HANDSHAKE;
    }
    /* A hang-up or error on the descriptor is not handled here; the next secure_soc_init call
       meets it and supplies the result. */
    if (ready < 0 || (p.revents & POLLNVAL)) return VTL_RC_IO;
  }
}

int ed_vtl_do_ssl_handshake(EdSslConn* conn, EdCertValidator validator) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f) {
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_NOT_LOADED);
    return -1;
  }
  if (!conn || !conn->env) return -1;
  /* A socket whose session ended is replaced, not leaked. */
  close_socket(f, conn);
  int rc = f->secure_soc_open(conn->env, &conn->soc);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_SOC_OPEN_FAILED, rc, f->strerror(rc));
    conn->soc = NULL;
    return rc;
  }
  /* The descriptor and the expected host must be in place before the handshake starts, since it
     runs over the one and checks the other. */
  rc = f->attribute_set_numeric_value(conn->soc, VTL_ATTR_SOCKET_FD, conn->fd);
  if (rc == 0 && conn->peer_host)
    rc = f->attribute_set_buffer(conn->soc, VTL_ATTR_PEER_NAME, conn->peer_host, 0);
  if (rc == 0) rc = run_handshake(f, conn);
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_SOC_INIT_FAILED, rc, f->strerror(rc));
    close_socket(f, conn);
    return rc;
  }
  /* The protocol is read for the trace only; failing to read it does not change the result. */
  int protocol = 0;
  if (f->attribute_get_enum(conn->soc, VTL_ATTR_PROTOCOL, &protocol) == 0) {
    if (protocol == VTL_PROTOCOL_SSLV2)
      ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_SSLV2);
    else if (protocol == VTL_PROTOCOL_SSLV3)
      ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_SSLV3);
    else if (protocol == VTL_PROTOCOL_TLS)
      ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_TLSV1);
  }
  if (!validator) return 0;
  int authenticated = 0;
  if (f->attribute_get_enum(conn->soc, VTL_ATTR_CLIENT_AUTH, &authenticated) != 0 ||
      authenticated == VTL_CLIENT_AUTH_OFF)
    return 0;
  EdCertInfo info;
  if (ed_vtl_peer_cert_info(conn, &info) != 0) return 0;
  ED_DIAG(ED_DIAG_TRACE2, ED_VTL_MODULE, VTL_MSG_CALLING_VALIDATOR);
  /* The structure is passed by value, but its text fields still point into library storage. A
     validator that wants to keep a text must copy it, because a rejection closes the socket just
     below. */
  int verdict = validator(info);
  if (verdict == 0) return 0;
  ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_REJECTED);
  close_socket(f, conn);
  return verdict;
}

int ed_vtl_write(EdSslConn* conn, const void* buffer, int length, int* written) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn) return -1;
  int rc = conn->soc ? f->secure_soc_write(conn->soc, buffer, length, written) : VTL_RC_SESSION_INVALID;
  /* Would-block is an ordinary result on a non-blocking descriptor, so it is returned without an
     error trace. Without a secure socket the caller gets VTL_RC_SESSION_INVALID and *written is
     left untouched. */
  if (rc != 0 && rc != VTL_RC_WOULD_BLOCK)
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_WRITE_FAILED, rc, f->strerror(rc));
  return rc;
}

int ed_vtl_read(EdSslConn* conn, void* buffer, int size, int* got) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn) return -1;
  int rc = conn->soc ? f->secure_soc_read(conn->soc, buffer, size, got) : VTL_RC_SESSION_INVALID;
  if (rc != 0 && rc != VTL_RC_WOULD_BLOCK)
    ED_DIAG(ED_DIAG_ERROR, ED_VTL_MODULE, VTL_MSG_READ_FAILED, rc, f->strerror(rc));
  return rc;
}

int ed_vtl_pending(EdSslConn* conn) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn || !conn->soc) return 0;
  /* Bytes the library has already decrypted no longer show up when the descriptor is polled, so a
     caller should ask here before waiting for input. */
  int pending = 0;
  if (f->secure_soc_misc(conn->soc, VTL_MISC_PENDING, &pending) != 0) return 0;
  return pending;
}

int ed_vtl_wants_read(EdSslConn* conn) {
  const EdVtlFunctions* f = ed_vtl_functions();
  if (!f || !conn || !conn->soc) return 0;
  int want = 0;
  if (f->secure_soc_misc(conn->soc, VTL_MISC_WANT, &want) != 0) return 0;
  /* After a would-block result this tells the caller which way to poll; a write may need input
     first, and a read may need room to send. */
  return want == VTL_WANT_READ;
}

void ed_vtl_cleanup_eipc_handle(EdSslConn* conn) {
  if (!conn) return;
  const EdVtlFunctions* f = ed_vtl_functions();
  if (f) {
    close_socket(f, conn);
    /* The socket was opened from the environment, so it is closed first. A borrowed environment is
       only forgotten. The descriptor is not closed here, and the cleared fields make a repeated
       cleanup harmless. */
    if (conn->owns_env && conn->env) f->environment_close(&conn->env);
  }
  conn->soc = NULL;
  conn->env = NULL;
  free(conn->peer_host);
  conn->peer_host = NULL;
}
