/* Secure sockets: the handshake, reading and writing on a caller's
 * descriptor, the session and the partner certificate. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "vtl_internal.h"

/* Runs TLS over a descriptor that stays the caller's: a small BIO passes OpenSSL's traffic to send
   and recv and leaves closing to the caller. A socket is opened on an initialised environment,
   given its descriptor and, for a client, the partner's name; the handshake is then repeated until
   it stops asking to wait, after which data can flow. The established and failed flags guard each
   step, and a fatal error ends the session for good. Session ids and certificate details are
   handed out as pointers into the socket object, valid until the next such query or close. */
#define VTL_PEER_NAME_MAX 255

/* ---- descriptor BIO: send and recv with MSG_NOSIGNAL, never closes ---- */

static BIO_METHOD* bio_method;
/* One BIO method serves all sockets and is made on first use, even when several threads arrive at
   once. */
static pthread_once_t bio_once = PTHREAD_ONCE_INIT;

/* The descriptor number itself is stored in the data pointer, so there is nothing to allocate or
   free. */
static int bio_fd(BIO* bio) { return (int)(intptr_t)BIO_get_data(bio); }

/* MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could end
   the process. */
static int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = send(bio_fd(bio), data, (size_t)length, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    /* Without the retry flag OpenSSL would take a full socket buffer for a fatal error; with it
       SSL_get_error reports SSL_ERROR_WANT_WRITE. */
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

static int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = recv(bio_fd(bio), data, (size_t)size, 0);
    /* A 0 from recv is the end of the stream and is passed on without a retry flag, so OpenSSL
       sees an end and not a wait. */
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

static long bio_ctrl(BIO* bio, int command, long number, void* pointer) {
  (void)bio;
  (void)number;
  (void)pointer;
  /* OpenSSL flushes its BIO during the handshake and takes 0 for a failure, so flush has to
     succeed although nothing is buffered here. Other commands are answered as unsupported. */
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_create(BIO* bio) {
  /* BIO_read and BIO_write refuse a BIO that isn't marked as initialised. */
  BIO_set_init(bio, 1);
  return 1;
}

static int bio_destroy(BIO* bio) {
  (void)bio;
  /* Leaves the descriptor open, because it belongs to the caller. */
  return 1;
}

static void bio_method_make(void) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vtl descriptor");
  if (!method) return;
  if (!BIO_meth_set_write(method, bio_write) || !BIO_meth_set_read(method, bio_read) ||
      !BIO_meth_set_ctrl(method, bio_ctrl) || !BIO_meth_set_create(method, bio_create) ||
      !BIO_meth_set_destroy(method, bio_destroy)) {
    BIO_meth_free(method);
    return;
  }
  /* Published only when complete. If a step above failed it stays null, and since pthread_once
     doesn't run this again, bio_for then returns null each time. */
  bio_method = method;
}

static BIO* bio_for(int fd) {
  pthread_once(&bio_once, bio_method_make);
  if (!bio_method) return NULL;
  BIO* bio = BIO_new(bio_method);
  if (bio) BIO_set_data(bio, (void*)(intptr_t)fd);
  return bio;
}

/* ---- objects ---- */

static void clear_elements(vtl_soc* soc) {
  /* Goes through all slots, not just element_count; unused ones are null, which free accepts. The
     element values point at these texts, so both are cleared together. */
  for (int i = 0; i < VTL_CERT_ELEMENTS_MAX; ++i) {
    free(soc->element_texts[i]);
    soc->element_texts[i] = NULL;
  }
  memset(soc->elements, 0, sizeof soc->elements);
  soc->element_count = 0;
}

/* Needs an environment that has been through init, as the SSL object is made from its context. */
VTL_EXPORT int vtl_secure_soc_open(vtl_handle env_handle, vtl_handle* handle) {
  if (!handle) return VTL_RC_BAD_ARGUMENT;
  *handle = NULL;
  vtl_env* env = vtl_as_env(env_handle);
  if (!env) return VTL_RC_BAD_HANDLE;
  if (!env->initialised) return VTL_RC_BAD_STATE;
  vtl_soc* soc = calloc(1, sizeof *soc);
  if (!soc) return VTL_RC_NO_MEMORY;
  soc->ssl = SSL_new(env->ctx);
  if (!soc->ssl) {
    free(soc);
    ERR_clear_error();
    return VTL_RC_CRYPTO;
  }
  soc->kind = VTL_KIND_SOC;
  /* The pointer is borrowed and not counted. The handshake and the session type query read through
     it, so the environment must stay open as long as the socket. */
  soc->env = env;
  /* Means "no descriptor yet"; the zero left by calloc would be a valid descriptor. */
  soc->fd = -1;
  *handle = soc;
  return VTL_OK;
}

VTL_EXPORT int vtl_secure_soc_close(vtl_handle* handle) {
  if (!handle || !*handle) return VTL_OK;
  vtl_soc* soc = vtl_as_soc(*handle);
  if (!soc) return VTL_RC_BAD_HANDLE;
  /* OpenSSL forbids a shutdown after a fatal error, and before the handshake is done there is no
     session to end. */
  if (soc->established && !soc->failed) {
    /* One close notification, without waiting for the partner's. */
    (void)SSL_shutdown(soc->ssl);
  }
  /* Frees the BIO along with the SSL object, while the descriptor stays open. */
  SSL_free(soc->ssl);
  ERR_clear_error();
  clear_elements(soc);
  free(soc->peer_name);
  soc->kind = VTL_KIND_DEAD;
  free(soc);
  *handle = NULL;
  return VTL_OK;
}

int vtl_soc_set_buffer(vtl_soc* soc, int id, const char* buffer, int length) {
  if (id != VTL_ATTR_PEER_NAME) return VTL_RC_BAD_ATTRIBUTE;
  /* The name is copied into the SSL object when the handshake starts, so a later change would not
     be checked against the certificate. */
  if (soc->handshake_started) return VTL_RC_BAD_STATE;
  int rc;
  char* name = vtl_text_copy(buffer, length, &rc);
  if (!name) return rc;
  if (!*name || strlen(name) > VTL_PEER_NAME_MAX) {
    free(name);
    return VTL_RC_BAD_VALUE;
  }
  free(soc->peer_name);
  soc->peer_name = name;
  return VTL_OK;
}

/* The session counts as valid from a finished handshake until a fatal error or the partner's close
   notification. */
static int session_valid(const vtl_soc* soc) {
  return soc->established && !soc->failed && !(SSL_get_shutdown(soc->ssl) & SSL_RECEIVED_SHUTDOWN) &&
         SSL_get_session(soc->ssl) != NULL;
}

static int session_bytes(vtl_soc* soc, size_t* length) {
  if (!session_valid(soc)) return VTL_RC_SESSION_INVALID;
  unsigned int n = 0;
  const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(soc->ssl), &n);
  /* Keeps the copy within session_raw, and the hex form within session_text, which has two
     characters for each of the 64 bytes and a NUL. */
  if (n > sizeof soc->session_raw) n = sizeof soc->session_raw;
  memcpy(soc->session_raw, id, n);
  *length = n;
  return VTL_OK;
}

int vtl_soc_get_buffer(vtl_soc* soc, int id, const char** buffer, int* length) {
  if (id == VTL_ATTR_PEER_NAME) {
    *buffer = soc->peer_name ? soc->peer_name : "";
    *length = (int)strlen(*buffer);
    return VTL_OK;
  }
  if (id != VTL_ATTR_SESSION_ID) return VTL_RC_BAD_ATTRIBUTE;
  size_t n;
  int rc = session_bytes(soc, &n);
  if (rc != VTL_OK) return rc;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    /* High half first: the byte 0xA7 becomes "A7". An id of length 0 gives an empty text. */
    soc->session_text[2 * i] = digits[soc->session_raw[i] >> 4];
    soc->session_text[2 * i + 1] = digits[soc->session_raw[i] & 15];
  }
  soc->session_text[2 * n] = '\0';
  *buffer = soc->session_text;
  *length = (int)(2 * n);
  return VTL_OK;
}

/* Gives the same id as the buffer query, as raw bytes. The pointer leads into the socket, and the
   next session id query writes over it. */
int vtl_soc_get_data(vtl_soc* soc, int id, const void** data, int* length) {
  if (id != VTL_ATTR_SESSION_ID) return VTL_RC_BAD_ATTRIBUTE;
  size_t n;
  int rc = session_bytes(soc, &n);
  if (rc != VTL_OK) return rc;
  *data = soc->session_raw;
  *length = (int)n;
  return VTL_OK;
}

int vtl_soc_get_enum(vtl_soc* soc, int id, int* value) {
  switch (id) {
    case VTL_ATTR_PROTOCOL:
      if (!soc->established) return VTL_RC_SESSION_INVALID;
      *value = VTL_PROTOCOL_TLS;
      return VTL_OK;
    case VTL_ATTR_CLIENT_AUTH:
      if (!soc->established) return VTL_RC_SESSION_INVALID;
      *value = SSL_get0_peer_certificate(soc->ssl) ? VTL_CLIENT_AUTH_ON : VTL_CLIENT_AUTH_OFF;
      return VTL_OK;
    case VTL_ATTR_SESSION_TYPE:
      *value = soc->env->session_type;
      return VTL_OK;
    default:
      return VTL_RC_BAD_ATTRIBUTE;
  }
}

/* ---- handshake ---- */

static int is_address(const char* name) {
  unsigned char buffer[sizeof(struct in6_addr)];
  /* inet_pton returns 1 only for a complete address, so a host name that merely starts with digits
     isn't taken for one. The buffer has the size of the longer IPv6 form. */
  return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

static int expect_peer(vtl_soc* soc) {
  /* A client must name its partner: without a name, any certificate from a trusted issuer would be
     accepted. */
  if (!soc->peer_name) return VTL_RC_NO_PEER_NAME;
  X509_VERIFY_PARAM* param = SSL_get0_param(soc->ssl);
  /* An address is compared with the certificate's IP entries and no server name is sent, as that
     extension carries host names only. */
  if (is_address(soc->peer_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, soc->peer_name) != 1) return VTL_RC_BAD_VALUE;
    return VTL_OK;
  }
  /* A wildcard has to be a whole label: "*.example.com" can match, "w*.example.com" can't. */
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(soc->ssl, soc->peer_name) != 1) return VTL_RC_BAD_VALUE;
  /* Sends the name to the server as well, so that one serving several hosts can pick the right
     certificate. */
  if (SSL_set_tlsext_host_name(soc->ssl, soc->peer_name) != 1) return VTL_RC_BAD_VALUE;
  return VTL_OK;
}

/* The most telling code for a failed handshake, from the verification
 * result and the reasons on the error queue. */
static int handshake_failure(vtl_soc* soc) {
  long verify = SSL_get_verify_result(soc->ssl);
  int rc = VTL_RC_HANDSHAKE;
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
    rc = VTL_RC_PEER_NAME_MISMATCH;
  else if (verify != X509_V_OK)
    rc = VTL_RC_PEER_UNTRUSTED;
  unsigned long error;
  while ((error = ERR_get_error()) != 0) {
    /* Goes on reading after a code is chosen, which empties the queue. A verification result
       outranks the queue, and otherwise the first matching reason wins. */
    if (rc != VTL_RC_HANDSHAKE || ERR_GET_LIB(error) != ERR_LIB_SSL) continue;
    switch (ERR_GET_REASON(error)) {
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_WRONG_CIPHER_RETURNED:
        rc = VTL_RC_PROTOCOL_REFUSED;
        break;
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        rc = VTL_RC_NO_PEER_CERTIFICATE;
        break;
      default:
        break;
    }
  }
  return rc;
}

/* Meant to be called again after VTL_RC_WOULD_BLOCK. The setup runs once and later calls only
   continue the handshake; after success or a fatal error a further call is refused. */
VTL_EXPORT int vtl_secure_soc_init(vtl_handle handle) {
  vtl_soc* soc = vtl_as_soc(handle);
  if (!soc) return VTL_RC_BAD_HANDLE;
  if (soc->established || soc->failed) return VTL_RC_BAD_STATE;
  if (!soc->handshake_started) {
    if (soc->fd < 0) return VTL_RC_BAD_STATE;
    int server = soc->env->session_type == VTL_SESSION_SERVER;
    if (!server) {
      int rc = expect_peer(soc);
      if (rc != VTL_OK) {
        ERR_clear_error();
        /* Returns before handshake_started is set, so the caller can set another name and try
           again. */
        return rc;
      }
    }
    BIO* bio = bio_for(soc->fd);
    if (!bio) return VTL_RC_NO_MEMORY;
    /* Passing the same BIO for both directions hands over a single reference; from here the SSL
       object owns it. */
    SSL_set_bio(soc->ssl, bio, bio);
    if (server)
      SSL_set_accept_state(soc->ssl);
    else
      SSL_set_connect_state(soc->ssl);
    soc->handshake_started = 1;
  }
  /* SSL_get_error looks at the thread's error queue, so leftovers from earlier calls would turn a
     simple wait into an error. */
  ERR_clear_error();
  int r = SSL_do_handshake(soc->ssl);
  if (r == 1) {
    soc->established = 1;
    return VTL_OK;
  }
  int error = SSL_get_error(soc->ssl, r);
  /* Not a failure: the flags stay as they are, and VTL_MISC_WANT tells which direction to wait
     for. */
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return VTL_RC_WOULD_BLOCK;
  soc->failed = 1;
  return handshake_failure(soc);
}

/* ---- reading and writing ---- */

static int io_failure(vtl_soc* soc, int r) {
  int error = SSL_get_error(soc->ssl, r);
  /* Saved before the ERR calls below, which might change it. */
  int saved = errno;
  int rc;
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return VTL_RC_WOULD_BLOCK;
    case SSL_ERROR_ZERO_RETURN:
      rc = VTL_RC_CLOSED;
      break;
    case SSL_ERROR_SYSCALL:
      /* Read and write set errno to 0 beforehand, so 0 here means that the connection ended
         without a system error. A reset or broken pipe likewise counts as closed by the partner. */
      rc = saved == 0 || saved == ECONNRESET || saved == EPIPE ? VTL_RC_CLOSED : VTL_RC_IO;
      break;
    default: {
      /* OpenSSL 3 reports a connection cut without a close notification as a protocol error with
         this reason; it is treated as a close too. */
      unsigned long last = ERR_peek_last_error();
      rc = ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING
               ? VTL_RC_CLOSED
               : VTL_RC_IO;
      break;
    }
  }
  /* Reached for all outcomes but a wait, an orderly close included; later reads and writes then
     get VTL_RC_SESSION_INVALID. */
  soc->failed = 1;
  ERR_clear_error();
  return rc;
}

/* One call delivers at most what SSL_read returns, so fewer than size bytes is normal. The count
   is 0 unless the result is VTL_OK. */
VTL_EXPORT int vtl_secure_soc_read(vtl_handle handle, void* buffer, int size, int* got) {
  if (!buffer || !got || size <= 0) return VTL_RC_BAD_ARGUMENT;
  *got = 0;
  vtl_soc* soc = vtl_as_soc(handle);
  if (!soc) return VTL_RC_BAD_HANDLE;
  if (!soc->established || soc->failed) return VTL_RC_SESSION_INVALID;
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(soc->ssl, buffer, size);
  if (r > 0) {
    *got = r;
    return VTL_OK;
  }
  return io_failure(soc, r);
}

/* May take only part of the data, so the caller goes on from the written count: of 40000 bytes the
   first call can take one record of 16384. After VTL_RC_WOULD_BLOCK the same data must be offered
   again. */
VTL_EXPORT int vtl_secure_soc_write(vtl_handle handle, const void* buffer, int length, int* written) {
  if (!buffer || !written || length <= 0) return VTL_RC_BAD_ARGUMENT;
  *written = 0;
  vtl_soc* soc = vtl_as_soc(handle);
  if (!soc) return VTL_RC_BAD_HANDLE;
  if (!soc->established || soc->failed) return VTL_RC_SESSION_INVALID;
  ERR_clear_error();
  errno = 0;
  int r = SSL_write(soc->ssl, buffer, length);
  if (r > 0) {
    *written = r;
    return VTL_OK;
  }
  return io_failure(soc, r);
}

VTL_EXPORT int vtl_secure_soc_misc(vtl_handle handle, int request, int* value) {
  vtl_soc* soc = vtl_as_soc(handle);
  if (!soc) return VTL_RC_BAD_HANDLE;
  switch (request) {
    case VTL_MISC_SHUTDOWN:
      if (!soc->established || soc->failed) return VTL_RC_SESSION_INVALID;
      ERR_clear_error();
      /* A result of 0 means that the own notification is sent and the partner's hasn't come yet,
         which counts as success. */
      if (SSL_shutdown(soc->ssl) < 0) return io_failure(soc, -1);
      return VTL_OK;
    case VTL_MISC_PENDING:
      if (!value) return VTL_RC_BAD_ARGUMENT;
      *value = soc->established ? SSL_pending(soc->ssl) : 0;
      return VTL_OK;
    case VTL_MISC_WANT:
      if (!value) return VTL_RC_BAD_ARGUMENT;
      *value = SSL_want_read(soc->ssl) ? VTL_WANT_READ : SSL_want_write(soc->ssl) ? VTL_WANT_WRITE : 0;
      return VTL_OK;
    default:
      return VTL_RC_BAD_ATTRIBUTE;
  }
}

/* ---- partner certificate ---- */

static char* bio_text(BIO* bio) {
  char* data = NULL;
  long n = BIO_get_mem_data(bio, &data);
  /* The data belongs to the BIO and has no NUL at its end, so it is copied before the caller frees
     the BIO. */
  char* text = malloc((size_t)n + 1);
  if (text) {
    memcpy(text, data, (size_t)n);
    text[n] = '\0';
  }
  return text;
}

static char* name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return NULL;
  char* text = NULL;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) text = bio_text(bio);
  BIO_free(bio);
  return text;
}

/* Returns the first entry of the given kind as UTF-8, or null when the name has none; further
   entries of the same kind are left out. */
static char* name_entry(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return NULL;
  unsigned char* utf8 = NULL;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (n < 0) return NULL;
  char* text = malloc((size_t)n + 1);
  if (text) {
    memcpy(text, utf8, (size_t)n);
    text[n] = '\0';
  }
  OPENSSL_free(utf8);
  return text;
}

static char* serial_text(const X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), NULL);
  if (!bn) return NULL;
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return NULL;
  /* Copied into malloc memory because the texts are later released with free, while OpenSSL's own
     must go to OPENSSL_free. */
  char* text = strdup(hex);
  OPENSSL_free(hex);
  return text;
}

/* Joins DNS and IP entries with commas, so two DNS names a and b give "DNS:a,DNS:b". Other entry
   types are skipped, and a certificate with none of these gives an empty text, which add_text
   drops. */
static char* alt_names_text(const X509* cert) {
  GENERAL_NAMES* names = X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL);
  if (!names) return NULL;
  BIO* bio = BIO_new(BIO_s_mem());
  char* text = NULL;
  if (bio) {
    int written = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
      if (entry->type == GEN_DNS) {
        BIO_printf(bio, "%sDNS:%.*s", written++ ? "," : "", ASN1_STRING_length(entry->d.dNSName),
                   (const char*)ASN1_STRING_get0_data(entry->d.dNSName));
      } else if (entry->type == GEN_IPADD) {
        char address[INET6_ADDRSTRLEN] = "";
        int n = ASN1_STRING_length(entry->d.iPAddress);
        const unsigned char* bytes = ASN1_STRING_get0_data(entry->d.iPAddress);
        if (n == 4)
          inet_ntop(AF_INET, bytes, address, sizeof address);
        else if (n == 16)
          inet_ntop(AF_INET6, bytes, address, sizeof address);
        /* An address that is neither 4 nor 16 bytes long leaves the text empty and is skipped
           before the comma counter moves. */
        if (*address) BIO_printf(bio, "%sIP:%s", written++ ? "," : "", address);
      }
    }
    text = bio_text(bio);
    BIO_free(bio);
  }
  GENERAL_NAMES_free(names);
  return text;
}

static char* time_text(const ASN1_TIME* time) {
  /* Certificates hold times with two-digit or four-digit years; converting gives callers the
     four-digit form in both cases. */
  ASN1_GENERALIZEDTIME* general = ASN1_TIME_to_generalizedtime(time, NULL);
  if (!general) return NULL;
  char* text = strndup((const char*)ASN1_STRING_get0_data(general), (size_t)ASN1_STRING_length(general));
  ASN1_GENERALIZEDTIME_free(general);
  return text;
}

/* Takes ownership of the text in every case: it is kept in the socket or freed. A null or empty
   text adds no element, so callers find elements by id and not by position. */
static void add_text(vtl_soc* soc, int id, char* text) {
  if (!text) return;
  if (!*text || soc->element_count >= VTL_CERT_ELEMENTS_MAX) {
    free(text);
    return;
  }
  int i = soc->element_count++;
  soc->element_texts[i] = text;
  soc->elements[i].id = id;
  soc->elements[i].value = (intptr_t)text;
  soc->elements[i].length = (intptr_t)strlen(text);
}

int vtl_soc_get_cert_info(vtl_soc* soc, const vtl_cert_element** elements, int* count) {
  if (!soc->established) return VTL_RC_SESSION_INVALID;
  X509* cert = SSL_get0_peer_certificate(soc->ssl);
  if (!cert) return VTL_RC_NO_PEER_CERTIFICATE;
  /* Texts from an earlier call are freed here, so pointers the caller kept from it are no longer
     valid. */
  clear_elements(soc);
  soc->elements[0].id = VTL_CERT_VERSION;
  /* The encoded version counts from 0, so a version 3 certificate holds 2. The number goes
     straight into value, with no text behind it. */
  soc->elements[0].value = (intptr_t)X509_get_version(cert) + 1;
  soc->element_count = 1;
  static const int name_nids[] = {NID_commonName,  NID_localityName,     NID_stateOrProvinceName,
                                  NID_countryName, NID_organizationName, NID_organizationalUnitName};
  const X509_NAME* subject = X509_get_subject_name(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  add_text(soc, VTL_CERT_SUBJECT_DN, name_text(subject));
  /* Relies on the ids after VTL_CERT_SUBJECT_CN running in the order of name_nids; the issuer loop
     does the same from VTL_CERT_ISSUER_CN. */
  for (int i = 0; i < 6; ++i) add_text(soc, VTL_CERT_SUBJECT_CN + i, name_entry(subject, name_nids[i]));
  add_text(soc, VTL_CERT_SERIAL, serial_text(cert));
  add_text(soc, VTL_CERT_SUBJECT_ALT_NAMES, alt_names_text(cert));
  add_text(soc, VTL_CERT_ISSUER_DN, name_text(issuer));
  for (int i = 0; i < 6; ++i) add_text(soc, VTL_CERT_ISSUER_CN + i, name_entry(issuer, name_nids[i]));
  add_text(soc, VTL_CERT_NOT_BEFORE, time_text(X509_get0_notBefore(cert)));
  add_text(soc, VTL_CERT_NOT_AFTER, time_text(X509_get0_notAfter(cert)));
  ERR_clear_error();
  *elements = soc->elements;
  *count = soc->element_count;
  return VTL_OK;
}

/* Needs only an environment with a keystore, not an initialised one. The length is stored before
   the size is compared, so a call with size 0 returns VTL_RC_BAD_VALUE together with the size
   needed, and a second call can fetch the bytes. */
VTL_EXPORT int vtl_get_cert_by_label(vtl_handle env_handle, const char* label, unsigned char* out, int size,
                                     int* length) {
  if (!length || (size > 0 && !out) || size < 0) return VTL_RC_BAD_ARGUMENT;
  vtl_env* env = vtl_as_env(env_handle);
  if (!env) return VTL_RC_BAD_HANDLE;
  unsigned char* der = NULL;
  int n = 0;
  int rc = vtl_keystore_cert_der(env, label, &der, &n);
  if (rc != VTL_OK) return rc;
  *length = n;
  if (n > size)
    rc = VTL_RC_BAD_VALUE;
  else
    memcpy(out, der, (size_t)n);
  OPENSSL_free(der);
  return rc;
}
