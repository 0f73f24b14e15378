/* The SSL library of the event-delivery client: "libvtl7ssl.so", secure
 * sockets over TLS on OpenSSL, driven through numbered attributes.
 *
 * The client loads it at run time by absolute path and looks the twenty
 * vtl_* entry points up by name, so their names, argument lists and the
 * numbers below are a binary interface: change none of them.
 *
 * Objects. An environment holds the settings of one side of a connection
 * (keystore, password or stash file, label, role, client authentication,
 * ciphers, FIPS mode); vtl_environment_init turns it into a ready TLS
 * context, after which its settings are fixed. A secure socket is opened
 * from an initialised environment, given a connected descriptor (attribute
 * 300) and, on the client side, the host name the server must prove
 * (attribute 230); vtl_secure_soc_init performs the handshake. Both kinds
 * are passed to the attribute functions as a vtl_handle.
 *
 * Security rules that no setting relaxes:
 *   - TLS 1.2 or later only;
 *   - only AES with GCM (or, with the default list, ChaCha20-Poly1305) and
 *     ephemeral key exchange; the cipher codes of SSLv2, SSLv3, NULL,
 *     export, RC4 and DES suites are accepted as input but never offered,
 *     and a list that leaves nothing else fails vtl_environment_init;
 *   - a client always verifies the server's certificate against the trusted
 *     authorities and checks the server's host name or address (230);
 *   - a server that requires client authentication (402 = 509) verifies the
 *     client's certificate against the trusted authorities;
 *   - FIPS mode (415 = 544) that cannot start fails with 207; the library
 *     never falls back by itself;
 *   - passwords are never returned by an attribute read and are wiped from
 *     memory when no longer needed.
 *
 * Keystore (attribute 201; format document docs/formats/vtl-keystore.md).
 * A folder holding PEM files:
 *   "trusted.pem"   the certificates of the authorities this side trusts;
 *   "<label>.pem"   this side's certificate, then its intermediate
 *                   authorities, and its private key, which may be encrypted
 *                   ("ENCRYPTED PRIVATE KEY"); the password (202, or the
 *                   stash file 204) unlocks it. The label is attribute 203,
 *                   "default" when not set; letters, digits, '.', '_' and
 *                   '-', not starting with '.', at most 128 characters.
 * A client needs "trusted.pem" (without a keystore it trusts the system's
 * default authorities); its own certificate is optional unless an explicit
 * label names one. A server needs its own certificate, and "trusted.pem"
 * when it requires client authentication.
 *
 * Stash file (204): a regular file holding the keystore password as its
 * whole content (one trailing newline is dropped; at most 1023 bytes). It is
 * read only when it is owned by root and gives no permission to group or
 * others (mode 0600 or 0400); otherwise vtl_environment_init fails with 213.
 * A stash file takes precedence over a password.
 *
 * Results: 0 (VTL_OK) or one of the codes below; vtl_strerror gives the text
 * of each. A failed call leaves the object as it was, except that a failed
 * vtl_secure_soc_init leaves a socket that can only be closed.
 *
 * Ownership and lifetime: vtl_environment_open and vtl_secure_soc_open hand
 * out objects that the caller releases with vtl_environment_close and
 * vtl_secure_soc_close (which also clear the caller's handle). An
 * environment must outlive the secure sockets opened from it. A secure
 * socket never closes its descriptor; the caller does. Texts and element
 * arrays that the library hands out belong to the object they were read
 * from and stay valid until it is closed (or the same attribute is read
 * again).
 *
 * Thread safety: an object is used by one thread at a time, except that
 * many threads may open secure sockets from one initialised environment at
 * once. Writes never raise SIGPIPE.
 */
#ifndef VTL_VTLSSL_H
#define VTL_VTLSSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version in the library's file name "libvtl%dssl.so". */
#define VTL_LIBRARY_VERSION 7

typedef void* vtl_handle;

/* Attribute identifiers. E: environment, S: secure socket. */
enum {
  VTL_ATTR_KEYSTORE = 201,       /* E set buffer: keystore folder */
  VTL_ATTR_PASSWORD = 202,       /* E set buffer: keystore password (never read back) */
  VTL_ATTR_LABEL = 203,          /* E set/get buffer: own certificate's label */
  VTL_ATTR_STASH_FILE = 204,     /* E set/get buffer: file holding the password */
  VTL_ATTR_CIPHERS_V2 = 205,     /* E set/get buffer: SSLv2 codes, one digit each (never offered) */
  VTL_ATTR_CIPHERS_V3_TLS = 206, /* E set/get buffer: SSLv3/TLS codes, two hex digits each */
  VTL_ATTR_SESSION_ID = 212,     /* S get buffer: session id in hex; get data: raw bytes */
  VTL_ATTR_CIPHERS_FIPS = 218,   /* E set/get buffer: FIPS-approved codes, two hex digits each */
  VTL_ATTR_PEER_NAME = 230,      /* S set/get buffer: host name or address the server must prove */
  VTL_ATTR_SOCKET_FD = 300,      /* S set/get numeric: connected descriptor */
  VTL_ATTR_SESSION_TYPE = 401,   /* E set/get enum: VTL_SESSION_CLIENT (default) or _SERVER */
  VTL_ATTR_CLIENT_AUTH = 402,    /* E set/get enum: VTL_CLIENT_AUTH_OFF (default) or _ON; S get enum:
                                    _ON when the partner presented a certificate */
  VTL_ATTR_PROTOCOL = 405,       /* S get enum after the handshake */
  VTL_ATTR_FIPS = 415,           /* E set/get enum: VTL_FIPS_ON or _OFF (default) */
  VTL_ATTR_CRYPTO_MODULE = 420,  /* E set enum: VTL_CRYPTO_MODULE_DEFAULT (the same as FIPS off) */
  VTL_ATTR_CERT_INFO = 700       /* S get cert info: the partner certificate's elements */
};

/* Enumerated values. */
enum {
  VTL_SESSION_CLIENT = 506,
  VTL_SESSION_SERVER = 507,
  VTL_CLIENT_AUTH_OFF = 508,
  VTL_CLIENT_AUTH_ON = 509,
  VTL_PROTOCOL_SSLV2 = 514, /* never negotiated */
  VTL_PROTOCOL_SSLV3 = 515, /* never negotiated */
  VTL_PROTOCOL_TLS = 520,   /* TLS 1.2 or 1.3 */
  VTL_FIPS_ON = 544,
  VTL_FIPS_OFF = 545,
  VTL_CRYPTO_MODULE_DEFAULT = 573
};

/* Certificate elements (attribute 700). Numbers are values; texts are
 * NUL-terminated UTF-8 owned by the secure socket. */
enum {
  VTL_CERT_VERSION = 602,    /* number: X.509 version, 1 to 3 */
  VTL_CERT_SUBJECT_DN = 610, /* text, one line, RFC 2253 order */
  VTL_CERT_SUBJECT_CN = 611,
  VTL_CERT_SUBJECT_LOCALITY = 612,
  VTL_CERT_SUBJECT_STATE = 613,
  VTL_CERT_SUBJECT_COUNTRY = 614,
  VTL_CERT_SUBJECT_ORG = 615,
  VTL_CERT_SUBJECT_ORG_UNIT = 616,
  VTL_CERT_SERIAL = 618,            /* text: serial number in upper-case hex */
  VTL_CERT_SUBJECT_ALT_NAMES = 619, /* text: "DNS:a,IP:1.2.3.4" */
  VTL_CERT_ISSUER_DN = 650,
  VTL_CERT_ISSUER_CN = 651,
  VTL_CERT_ISSUER_LOCALITY = 652,
  VTL_CERT_ISSUER_STATE = 653,
  VTL_CERT_ISSUER_COUNTRY = 654,
  VTL_CERT_ISSUER_ORG = 655,
  VTL_CERT_ISSUER_ORG_UNIT = 656,
  VTL_CERT_NOT_BEFORE = 658, /* text: "YYYYMMDDHHMMSSZ" */
  VTL_CERT_NOT_AFTER = 659
};

/* One certificate element: identifier, value (a number, or the address of
 * a text) and the text's length (0 for numbers). Only elements the
 * certificate has are listed. */
typedef struct vtl_cert_element {
  intptr_t id;
  intptr_t value;
  intptr_t length;
} vtl_cert_element;
#ifdef __cplusplus
static_assert(sizeof(vtl_cert_element) == 3 * sizeof(intptr_t), "three words per element");
#else
_Static_assert(sizeof(vtl_cert_element) == 3 * sizeof(intptr_t), "three words per element");
#endif

/* Most elements a certificate reports. */
#define VTL_CERT_ELEMENTS_MAX 19

/* Result codes. */
enum {
  VTL_OK = 0,
  VTL_RC_NO_MEMORY = 101,
  VTL_RC_BAD_HANDLE = 102,
  VTL_RC_BAD_ATTRIBUTE = 103, /* not an attribute of this object or operation */
  VTL_RC_BAD_VALUE = 104,
  VTL_RC_BAD_STATE = 105, /* e.g. a setting changed after init, init before the socket is set */
  VTL_RC_BAD_ARGUMENT = 106,
  VTL_RC_KEYSTORE_OPEN = 201, /* keystore folder or one of its files cannot be read */
  VTL_RC_KEYSTORE_PASSWORD = 202,
  VTL_RC_LABEL_NOT_FOUND = 203,
  VTL_RC_NO_TRUSTED = 204,
  VTL_RC_NO_CIPHERS = 205,
  VTL_RC_NO_CERTIFICATE = 206,
  VTL_RC_FIPS_INIT = 207,
  VTL_RC_KEY_MISMATCH = 208,
  VTL_RC_CRYPTO = 209,
  VTL_RC_STASH_UNSAFE = 213,
  VTL_RC_STASH_READ = 214,
  VTL_RC_HANDSHAKE = 301,
  VTL_RC_PEER_UNTRUSTED = 302,
  VTL_RC_PEER_NAME_MISMATCH = 303,
  VTL_RC_PROTOCOL_REFUSED = 304, /* no common protocol version or cipher suite */
  VTL_RC_NO_PEER_NAME = 305,
  VTL_RC_NO_PEER_CERTIFICATE = 306,
  VTL_RC_CLOSED = 501,      /* the partner closed the connection */
  VTL_RC_WOULD_BLOCK = 502, /* nothing moved now: repeat the call */
  VTL_RC_IO = 503,
  VTL_RC_SESSION_INVALID = 504
};

/* Environments. */
int vtl_environment_open(vtl_handle* env);
/* Loads keystore, password and ciphers into a TLS context; afterwards the
 * settings are fixed (a second init gives VTL_RC_BAD_STATE). The password
 * is wiped at the end, whether init succeeded or not. */
int vtl_environment_init(vtl_handle env);
/* Releases the environment (null or cleared handles are ignored) and
 * clears *env. Secure sockets opened from it must be closed first. */
int vtl_environment_close(vtl_handle* env);

/* Copies the DER form of the keystore certificate of `label` (the own
 * certificate of that label; null or empty: the environment's label) into
 * `out` (bound `size`) and sets *length to its full size. A too small buffer
 * gives VTL_RC_BAD_VALUE with *length set, so the caller can retry. */
int vtl_get_cert_by_label(vtl_handle env, const char* label, unsigned char* out, int size, int* length);

/* Attributes. A set_buffer length of 0 means a NUL-terminated text. */
int vtl_attribute_set_buffer(vtl_handle h, int id, const char* buffer, int length);
int vtl_attribute_get_buffer(vtl_handle h, int id, const char** buffer, int* length);
int vtl_attribute_get_data(vtl_handle h, int id, const void** data, int* length);
int vtl_attribute_get_numeric_value(vtl_handle h, int id, int* value);
int vtl_attribute_set_numeric_value(vtl_handle h, int id, int value);
int vtl_attribute_get_cert_info(vtl_handle h, int id, const vtl_cert_element** elements, int* count);
int vtl_attribute_get_enum(vtl_handle h, int id, int* value);
int vtl_attribute_set_enum(vtl_handle h, int id, int value);
/* No callback attributes are defined in this version: every identifier
 * gives VTL_RC_BAD_ATTRIBUTE. */
int vtl_attribute_set_callback(vtl_handle h, int id, void (*callback)(void), void* argument);

/* Secure sockets. */
int vtl_secure_soc_open(vtl_handle env, vtl_handle* soc);
/* The handshake, on the descriptor of attribute 300 in the environment's
 * role. On a non-blocking descriptor it may give VTL_RC_WOULD_BLOCK; call
 * it again when the descriptor is ready. */
int vtl_secure_soc_init(vtl_handle soc);
/* Sends a close notification when a session is up, then releases the
 * socket (not its descriptor) and clears *soc. */
int vtl_secure_soc_close(vtl_handle* soc);
/* Reads at most `size` bytes: VTL_OK with *got > 0, VTL_RC_CLOSED when the
 * partner closed, VTL_RC_WOULD_BLOCK when nothing is there yet on a
 * non-blocking descriptor (or after a receive time-out), else an error. */
int vtl_secure_soc_read(vtl_handle soc, void* buffer, int size, int* got);
/* Writes up to `length` bytes: VTL_OK with *written > 0 (all of them on a
 * blocking descriptor), VTL_RC_WOULD_BLOCK when nothing could be written
 * now (repeat the call with the same bytes), else an error. */
int vtl_secure_soc_write(vtl_handle soc, const void* buffer, int length, int* written);
/* Miscellaneous requests. VTL_MISC_SHUTDOWN sends a close notification and
 * leaves the socket open for reading; VTL_MISC_PENDING sets *value to the
 * decrypted bytes that can be read without blocking; VTL_MISC_WANT sets
 * *value to what a call that gave VTL_RC_WOULD_BLOCK waits for
 * (VTL_WANT_READ, VTL_WANT_WRITE, or 0). */
enum { VTL_MISC_SHUTDOWN = 1, VTL_MISC_PENDING = 2, VTL_MISC_WANT = 3 };
enum { VTL_WANT_READ = 1, VTL_WANT_WRITE = 2 };
int vtl_secure_soc_misc(vtl_handle soc, int request, int* value);

/* Text of a result code (never null; "unknown result code" for others). */
const char* vtl_strerror(int rc);

#ifdef __cplusplus
}
#endif

#endif
