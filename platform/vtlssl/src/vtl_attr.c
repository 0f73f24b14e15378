/* The library's entry points for attributes and result texts: each one
 * checks the handle's kind and passes the call to the object's unit. */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "vtl_internal.h"

/* Returns null for a null handle and for an object of another kind. The kind word is read through
   the pointer, so a handle that is not null must still point to a live object. */
vtl_env* vtl_as_env(vtl_handle h) {
  vtl_env* env = h;
  return env && env->kind == VTL_KIND_ENV ? env : NULL;
}

/* Null does not tell a missing handle from an environment; callers that need the difference ask
   kind_of afterwards to choose between a bad attribute and a bad handle. */
vtl_soc* vtl_as_soc(vtl_handle h) {
  vtl_soc* soc = h;
  return soc && soc->kind == VTL_KIND_SOC ? soc : NULL;
}

/* Both object kinds begin with their kind word, so it can be read first. */
static uint32_t kind_of(vtl_handle h) { return h ? *(const uint32_t*)h : 0; }

/* Returns a NUL-terminated heap copy that the caller must free, or null with the reason in *rc. A
   positive length need not be followed by a NUL in the source, while length 0 measures the text
   itself: "ab" with 0 gives n = 2 and a 3-byte copy. */
char* vtl_text_copy(const char* buffer, int length, int* rc) {
  if (!buffer || length < 0) {
    *rc = VTL_RC_BAD_ARGUMENT;
    return NULL;
  }
  size_t n = length == 0 ? strlen(buffer) : (size_t)length;
  /* Only an explicit length can trip this, for example "ab" passed with length 3, which counts the
     terminator. A NUL inside would make later strlen calls see a shorter text, and vtl_secret_free
     would then wipe only the part before it. */
  if (memchr(buffer, '\0', n)) {
    *rc = VTL_RC_BAD_VALUE;
    return NULL;
  }
  char* copy = malloc(n + 1);
  if (!copy) {
    *rc = VTL_RC_NO_MEMORY;
    return NULL;
  }
  memcpy(copy, buffer, n);
  copy[n] = '\0';
  *rc = VTL_OK;
  return copy;
}

void vtl_secret_free(char* secret) {
  if (!secret) return;
  /* OPENSSL_cleanse is used because a plain memset just before free may be optimised away. The
     length comes from strlen, so the secret must still be terminated and must not have been cut
     short in place. */
  OPENSSL_cleanse(secret, strlen(secret));
  free(secret);
}

/* The buffer and length are passed on unchecked; the handle's kind decides which object's function
   receives them. */
VTL_EXPORT int vtl_attribute_set_buffer(vtl_handle h, int id, const char* buffer, int length) {
  switch (kind_of(h)) {
    case VTL_KIND_ENV:
      return vtl_env_set_buffer(h, id, buffer, length);
    case VTL_KIND_SOC:
      return vtl_soc_set_buffer(h, id, buffer, length);
    default:
      return VTL_RC_BAD_HANDLE;
  }
}

VTL_EXPORT int vtl_attribute_get_buffer(vtl_handle h, int id, const char** buffer, int* length) {
  /* Output pointers are tested before the handle, so a call with both wrong reports the bad
     argument. */
  if (!buffer || !length) return VTL_RC_BAD_ARGUMENT;
  switch (kind_of(h)) {
    case VTL_KIND_ENV:
      return vtl_env_get_buffer(h, id, buffer, length);
    case VTL_KIND_SOC:
      return vtl_soc_get_buffer(h, id, buffer, length);
    default:
      return VTL_RC_BAD_HANDLE;
  }
}

VTL_EXPORT int vtl_attribute_get_data(vtl_handle h, int id, const void** data, int* length) {
  if (!data || !length) return VTL_RC_BAD_ARGUMENT;
  switch (kind_of(h)) {
    case VTL_KIND_ENV:
      /* An environment is a valid handle but has no raw data to read, hence a bad attribute and
         not a bad handle. */
      return VTL_RC_BAD_ATTRIBUTE;
    case VTL_KIND_SOC:
      return vtl_soc_get_data(h, id, data, length);
    default:
      return VTL_RC_BAD_HANDLE;
  }
}

VTL_EXPORT int vtl_attribute_get_numeric_value(vtl_handle h, int id, int* value) {
  if (!value) return VTL_RC_BAD_ARGUMENT;
  vtl_soc* soc = vtl_as_soc(h);
  /* An environment reaches this line too, and gets the code that says the handle is good but the
     attribute does not apply. */
  if (!soc) return kind_of(h) == VTL_KIND_ENV ? VTL_RC_BAD_ATTRIBUTE : VTL_RC_BAD_HANDLE;
  if (id != VTL_ATTR_SOCKET_FD) return VTL_RC_BAD_ATTRIBUTE;
  *value = soc->fd;
  return VTL_OK;
}

VTL_EXPORT int vtl_attribute_set_numeric_value(vtl_handle h, int id, int value) {
  vtl_soc* soc = vtl_as_soc(h);
  if (!soc) return kind_of(h) == VTL_KIND_ENV ? VTL_RC_BAD_ATTRIBUTE : VTL_RC_BAD_HANDLE;
  if (id != VTL_ATTR_SOCKET_FD) return VTL_RC_BAD_ATTRIBUTE;
  /* The value is judged before the state, so a negative descriptor gives VTL_RC_BAD_VALUE even
     once the handshake has begun. */
  if (value < 0) return VTL_RC_BAD_VALUE;
  /* The handshake runs on the stored descriptor, so it cannot be exchanged from then on. */
  if (soc->handshake_started) return VTL_RC_BAD_STATE;
  soc->fd = value;
  return VTL_OK;
}

VTL_EXPORT int vtl_attribute_get_cert_info(vtl_handle h, int id, const vtl_cert_element** elements,
                                           int* count) {
  if (!elements || !count) return VTL_RC_BAD_ARGUMENT;
  vtl_soc* soc = vtl_as_soc(h);
  if (!soc) return kind_of(h) == VTL_KIND_ENV ? VTL_RC_BAD_ATTRIBUTE : VTL_RC_BAD_HANDLE;
  if (id != VTL_ATTR_CERT_INFO) return VTL_RC_BAD_ATTRIBUTE;
  return vtl_soc_get_cert_info(soc, elements, count);
}

VTL_EXPORT int vtl_attribute_get_enum(vtl_handle h, int id, int* value) {
  if (!value) return VTL_RC_BAD_ARGUMENT;
  switch (kind_of(h)) {
    case VTL_KIND_ENV:
      return vtl_env_get_enum(h, id, value);
    case VTL_KIND_SOC:
      return vtl_soc_get_enum(h, id, value);
    default:
      return VTL_RC_BAD_HANDLE;
  }
}

VTL_EXPORT int vtl_attribute_set_enum(vtl_handle h, int id, int value) {
  switch (kind_of(h)) {
    case VTL_KIND_ENV:
      return vtl_env_set_enum(h, id, value);
    case VTL_KIND_SOC:
      /* Sockets have enum attributes that can be read through vtl_attribute_get_enum, but none
         that can be set. */
      return VTL_RC_BAD_ATTRIBUTE;
    default:
      return VTL_RC_BAD_HANDLE;
  }
}

VTL_EXPORT int vtl_attribute_set_callback(vtl_handle h, int id, void (*callback)(void), void* argument) {
  (void)id;
  (void)callback;
  (void)argument;
  /* The handle is still examined, so a caller learns whether the handle or the attribute was
     refused. */
  uint32_t kind = kind_of(h);
  return kind == VTL_KIND_ENV || kind == VTL_KIND_SOC ? VTL_RC_BAD_ATTRIBUTE : VTL_RC_BAD_HANDLE;
}

/* Rows are matched by code and not by position, because the codes have gaps (106 is followed by
   201). Their order is therefore free, but a new result code needs a row here or it gets the
   fallback text. */
static const struct {
  int rc;
  const char* text;
} vtl_error_texts[] = {
    {VTL_OK, "success"},
    {VTL_RC_NO_MEMORY, "out of memory"},
    {VTL_RC_BAD_HANDLE, "not a valid environment or secure socket handle"},
    {VTL_RC_BAD_ATTRIBUTE, "the attribute is not available for this object or operation"},
    {VTL_RC_BAD_VALUE, "the attribute value is not valid"},
    {VTL_RC_BAD_STATE, "the operation is not allowed in the object's current state"},
    {VTL_RC_BAD_ARGUMENT, "a required argument is missing"},
    {VTL_RC_KEYSTORE_OPEN, "the keystore or one of its files cannot be read"},
    {VTL_RC_KEYSTORE_PASSWORD, "the private key cannot be unlocked: the password is wrong or missing"},
    {VTL_RC_LABEL_NOT_FOUND, "the keystore has no certificate with this label"},
    {VTL_RC_NO_TRUSTED, "the keystore has no trusted authority (trusted.pem)"},
    {VTL_RC_NO_CIPHERS, "the cipher list names no permitted cipher suite"},
    {VTL_RC_NO_CERTIFICATE, "a server needs a certificate and private key in its keystore"},
    {VTL_RC_FIPS_INIT, "the cryptographic module cannot be started in FIPS mode"},
    {VTL_RC_KEY_MISMATCH, "the private key does not belong to the certificate"},
    {VTL_RC_CRYPTO, "the cryptographic library failed"},
    {VTL_RC_STASH_UNSAFE, "the stash file is not a regular file owned by root with mode 0600"},
    {VTL_RC_STASH_READ, "the stash file cannot be read or does not hold a password"},
    {VTL_RC_HANDSHAKE, "the TLS handshake failed"},
    {VTL_RC_PEER_UNTRUSTED, "the partner certificate is not signed by a trusted authority or is not valid"},
    {VTL_RC_PEER_NAME_MISMATCH, "the partner certificate does not match the partner's host name or address"},
    {VTL_RC_PROTOCOL_REFUSED, "no permitted protocol version or cipher suite is shared with the partner"},
    {VTL_RC_NO_PEER_NAME, "the partner's host name is not set"},
    {VTL_RC_NO_PEER_CERTIFICATE, "the partner presented no certificate"},
    {VTL_RC_CLOSED, "the partner closed the connection"},
    {VTL_RC_WOULD_BLOCK, "the operation would block: repeat it"},
    {VTL_RC_IO, "reading or writing the connection failed"},
    {VTL_RC_SESSION_INVALID, "there is no valid session on this secure socket"},
};

VTL_EXPORT const char* vtl_strerror(int rc) {
  /* The bound follows the table's size, so added rows are searched without a change here. Code 303
     finds its row, while 999 runs off the end to the fallback. The texts are string literals and
     must not be freed. */
  for (size_t i = 0; i < sizeof vtl_error_texts / sizeof vtl_error_texts[0]; ++i)
    if (vtl_error_texts[i].rc == rc) return vtl_error_texts[i].text;
  return "unknown result code";
}
