/* Environments: the settings of one side of a connection and the TLS
 * context built from them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include "vtl_internal.h"

/* TLS 1.2 suites behind the AES codes: only AES-GCM with ephemeral key
 * exchange, whatever the code's historic name says. */
#define VTL_TLS12_AES128 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"
#define VTL_TLS12_AES256 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"
#define VTL_TLS13_AES128 "TLS_AES_128_GCM_SHA256"
#define VTL_TLS13_AES256 "TLS_AES_256_GCM_SHA384"
#define VTL_TLS12_DEFAULT "ECDHE+AESGCM:ECDHE+CHACHA20"
#define VTL_TLS13_DEFAULT "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"
#define VTL_CODE_AES128 0x2F
#define VTL_CODE_AES256 0x35
#define VTL_FIPS_PROPERTIES "fips=yes"

/* Hands back a zeroed environment with the client, no-client-authentication and non-FIPS defaults.
   Texts stay null until set, which later code reads as "not given". The handle is cleared first,
   so the caller holds null after a failed allocation. */
VTL_EXPORT int vtl_environment_open(vtl_handle* handle) {
  if (!handle) return VTL_RC_BAD_ARGUMENT;
  *handle = NULL;
  vtl_env* env = calloc(1, sizeof *env);
  if (!env) return VTL_RC_NO_MEMORY;
  env->kind = VTL_KIND_ENV;
  env->session_type = VTL_SESSION_CLIENT;
  env->client_auth = VTL_CLIENT_AUTH_OFF;
  env->fips = VTL_FIPS_OFF;
  *handle = env;
  return VTL_OK;
}

/* Shared by close and a failed init, so it has to cope with a half-built environment. The order
   matters: the TLS context was made from the library context and goes first, then the providers
   loaded into that library context, and the library context itself last. The fields are nulled so
   that a second call, or a later init, starts from nothing. */
static void release_crypto(vtl_env* env) {
  SSL_CTX_free(env->ctx);
  env->ctx = NULL;
  if (env->fips_provider) OSSL_PROVIDER_unload(env->fips_provider);
  if (env->base_provider) OSSL_PROVIDER_unload(env->base_provider);
  env->fips_provider = env->base_provider = NULL;
  OSSL_LIB_CTX_free(env->libctx);
  env->libctx = NULL;
}

/* Closing a null handle counts as success. The kind is checked before anything is freed, so a
   handle to a secure socket is refused and left untouched. */
VTL_EXPORT int vtl_environment_close(vtl_handle* handle) {
  if (!handle || !*handle) return VTL_OK;
  vtl_env* env = vtl_as_env(*handle);
  if (!env) return VTL_RC_BAD_HANDLE;
  release_crypto(env);
  free(env->keystore);
  free(env->label);
  free(env->stash_file);
  vtl_secret_free(env->password);
  free(env->ciphers_v2);
  free(env->ciphers_v3);
  free(env->ciphers_fips);
  env->kind = VTL_KIND_DEAD;
  free(env);
  *handle = NULL;
  return VTL_OK;
}

/* Returns 0 to 15, or -1 for a character that is no hex digit; 'b' gives 'b' - 'a' + 10 = 11. */
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static int codes_valid(int id, const char* codes) {
  size_t n = strlen(codes);
  /* This list is made of single digits 1 to 7, while the other two lists hold pairs of hex digits. */
  if (id == VTL_ATTR_CIPHERS_V2) {
    for (size_t i = 0; i < n; ++i)
      if (codes[i] < '1' || codes[i] > '7') return 0;
    return 1;
  }
  /* Pairs need an even length: "2F35" passes and "2F3" does not. An empty list passes too, but
     set_ciphers then finds no suite in it. */
  if (n % 2 != 0) return 0;
  for (size_t i = 0; i < n; ++i)
    if (hex_value(codes[i]) < 0) return 0;
  return 1;
}

/* Takes ownership of the new text and frees the old one. It returns VTL_OK so that the setter can
   end with this call. */
static int replace(char** field, char* value) {
  free(*field);
  *field = value;
  return VTL_OK;
}

/* Checks the attribute id before the state, so an unknown id is reported as such even after init.
   The text is copied first and validated on the copy; a refused value leaves the old setting in
   place. */
int vtl_env_set_buffer(vtl_env* env, int id, const char* buffer, int length) {
  switch (id) {
    case VTL_ATTR_KEYSTORE:
    case VTL_ATTR_PASSWORD:
    case VTL_ATTR_LABEL:
    case VTL_ATTR_STASH_FILE:
    case VTL_ATTR_CIPHERS_V2:
    case VTL_ATTR_CIPHERS_V3_TLS:
    case VTL_ATTR_CIPHERS_FIPS:
      break;
    default:
      return VTL_RC_BAD_ATTRIBUTE;
  }
  /* The TLS context has already been built from these settings, so a later change would have no
     effect on it. */
  if (env->initialised) return VTL_RC_BAD_STATE;
  int rc;
  char* text = vtl_text_copy(buffer, length, &rc);
  if (!text) return rc;
  switch (id) {
    case VTL_ATTR_PASSWORD:
      if (strlen(text) > VTL_PASSWORD_MAX) {
        vtl_secret_free(text);
        return VTL_RC_BAD_VALUE;
      }
      /* The password goes through vtl_secret_free here, not through replace, because replace would
         free the old one without wiping it. */
      vtl_secret_free(env->password);
      env->password = text;
      return VTL_OK;
    case VTL_ATTR_LABEL:
      if (!vtl_keystore_label_valid(text)) {
        free(text);
        return VTL_RC_BAD_VALUE;
      }
      return replace(&env->label, text);
    case VTL_ATTR_KEYSTORE:
    case VTL_ATTR_STASH_FILE:
      if (!*text) {
        free(text);
        return VTL_RC_BAD_VALUE;
      }
      return replace(id == VTL_ATTR_KEYSTORE ? &env->keystore : &env->stash_file, text);
    default:
      if (!codes_valid(id, text)) {
        free(text);
        return VTL_RC_BAD_VALUE;
      }
      return replace(id == VTL_ATTR_CIPHERS_V2       ? &env->ciphers_v2
                     : id == VTL_ATTR_CIPHERS_V3_TLS ? &env->ciphers_v3
                                                     : &env->ciphers_fips,
                     text);
  }
}

/* Lends a pointer to the environment's own text, which stays valid until that attribute is set
   again or the environment is closed. An unset text reads as an empty one of length 0. */
int vtl_env_get_buffer(vtl_env* env, int id, const char** buffer, int* length) {
  const char* value;
  switch (id) {
    case VTL_ATTR_KEYSTORE:
      value = env->keystore;
      break;
    case VTL_ATTR_LABEL:
      value = env->label;
      break;
    case VTL_ATTR_STASH_FILE:
      value = env->stash_file;
      break;
    case VTL_ATTR_CIPHERS_V2:
      value = env->ciphers_v2;
      break;
    case VTL_ATTR_CIPHERS_V3_TLS:
      value = env->ciphers_v3;
      break;
    case VTL_ATTR_CIPHERS_FIPS:
      value = env->ciphers_fips;
      break;
    default:
      return VTL_RC_BAD_ATTRIBUTE; /* the password among them: never read back */
  }
  *buffer = value ? value : "";
  *length = (int)strlen(*buffer);
  return VTL_OK;
}

/* First finds the field and tests the value, and only then looks at the state. A bad value is
   therefore reported as VTL_RC_BAD_VALUE even on an initialised environment. */
int vtl_env_set_enum(vtl_env* env, int id, int value) {
  int* field;
  int allowed;
  switch (id) {
    case VTL_ATTR_SESSION_TYPE:
      field = &env->session_type;
      allowed = value == VTL_SESSION_CLIENT || value == VTL_SESSION_SERVER;
      break;
    case VTL_ATTR_CLIENT_AUTH:
      field = &env->client_auth;
      allowed = value == VTL_CLIENT_AUTH_OFF || value == VTL_CLIENT_AUTH_ON;
      break;
    case VTL_ATTR_FIPS:
      field = &env->fips;
      allowed = value == VTL_FIPS_ON || value == VTL_FIPS_OFF;
      break;
    case VTL_ATTR_CRYPTO_MODULE:
      field = &env->fips;
      allowed = value == VTL_CRYPTO_MODULE_DEFAULT;
      /* The value was tested the line before; what gets stored is the FIPS switch, since this
         attribute has no field of its own. Choosing the default module therefore undoes an earlier
         VTL_FIPS_ON, and the attribute can't be read back. */
      value = VTL_FIPS_OFF;
      break;
    default:
      return VTL_RC_BAD_ATTRIBUTE;
  }
  if (!allowed) return VTL_RC_BAD_VALUE;
  if (env->initialised) return VTL_RC_BAD_STATE;
  *field = value;
  return VTL_OK;
}

int vtl_env_get_enum(vtl_env* env, int id, int* value) {
  switch (id) {
    case VTL_ATTR_SESSION_TYPE:
      *value = env->session_type;
      return VTL_OK;
    case VTL_ATTR_CLIENT_AUTH:
      *value = env->client_auth;
      return VTL_OK;
    case VTL_ATTR_FIPS:
      *value = env->fips;
      return VTL_OK;
    default:
      return VTL_RC_BAD_ATTRIBUTE;
  }
}

/* Adds the AES codes of a two-hex-digit code list to the wanted set; every
 * other code names a weak suite and is never offered. */
static void want_codes(const char* codes, int* aes128, int* aes256) {
  if (!codes) return;
  /* Steps by pairs: "2F0A35" yields 2F, 0A and 35, of which the first and last set a flag. The
     digits aren't checked again, because codes_valid has refused all others at set time. */
  for (size_t i = 0; codes[i] && codes[i + 1]; i += 2) {
    int code = hex_value(codes[i]) * 16 + hex_value(codes[i + 1]);
    if (code == VTL_CODE_AES128) *aes128 = 1;
    if (code == VTL_CODE_AES256) *aes256 = 1;
  }
}

static int set_ciphers(vtl_env* env, SSL_CTX* ctx) {
  /* Tests the pointers, not the contents, so even an empty list switches the defaults off. The v2
     list counts as a list but contributes no suite; on its own it ends in VTL_RC_NO_CIPHERS
     instead of falling back to the defaults. */
  int listed = env->ciphers_v2 || env->ciphers_v3 || env->ciphers_fips;
  const char* tls12 = VTL_TLS12_DEFAULT;
  const char* tls13 = VTL_TLS13_DEFAULT;
  /* Each sizeof counts a terminating NUL, so there is room for both texts, the colon between them
     and the final NUL. */
  char list12[sizeof VTL_TLS12_AES128 + sizeof VTL_TLS12_AES256 + 1];
  char list13[sizeof VTL_TLS13_AES128 + sizeof VTL_TLS13_AES256 + 1];
  if (listed) {
    int aes128 = 0, aes256 = 0;
    want_codes(env->ciphers_v3, &aes128, &aes256);
    want_codes(env->ciphers_fips, &aes128, &aes256);
    if (!aes128 && !aes256) return VTL_RC_NO_CIPHERS;
    /* AES-256 is put first when both are wanted, whatever the order of the codes. With one of them
       the separator and the other text are empty, so no stray colon appears. */
    snprintf(list12, sizeof list12, "%s%s%s", aes256 ? VTL_TLS12_AES256 : "", aes128 && aes256 ? ":" : "",
             aes128 ? VTL_TLS12_AES128 : "");
    snprintf(list13, sizeof list13, "%s%s%s", aes256 ? VTL_TLS13_AES256 : "", aes128 && aes256 ? ":" : "",
             aes128 ? VTL_TLS13_AES128 : "");
    tls12 = list12;
    tls13 = list13;
  }
  if (SSL_CTX_set_cipher_list(ctx, tls12) != 1 || SSL_CTX_set_ciphersuites(ctx, tls13) != 1)
    return VTL_RC_NO_CIPHERS;
  return VTL_OK;
}

/* Fills the environment step by step and returns at the first failure without undoing anything;
   vtl_environment_init then calls release_crypto. */
static int build_context(vtl_env* env) {
  const char* properties = NULL;
  if (env->fips == VTL_FIPS_ON) {
    env->libctx = OSSL_LIB_CTX_new();
    if (!env->libctx) return VTL_RC_NO_MEMORY;
    env->fips_provider = OSSL_PROVIDER_load(env->libctx, "fips");
    if (!env->fips_provider) return VTL_RC_FIPS_INIT;
    /* The FIPS provider holds algorithms but no decoders for key files; the base provider supplies
       them, and without it the private key could not be read. */
    env->base_provider = OSSL_PROVIDER_load(env->libctx, "base");
    if (!env->base_provider) return VTL_RC_FIPS_INIT;
    properties = VTL_FIPS_PROPERTIES;
  }
  int server = env->session_type == VTL_SESSION_SERVER;
  env->ctx = SSL_CTX_new_ex(env->libctx, properties, server ? TLS_server_method() : TLS_client_method());
  if (!env->ctx) return env->fips == VTL_FIPS_ON ? VTL_RC_FIPS_INIT : VTL_RC_CRYPTO;
  SSL_CTX* ctx = env->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return VTL_RC_CRYPTO;
  /* Raises the level to 2 but leaves a stricter system setting alone. */
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  /* A write may finish after part of the data, and a write that would block may be repeated from
     another buffer address holding the same data. vtl_secure_soc_write relies on both. */
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int rc = set_ciphers(env, ctx);
  if (rc != VTL_OK) return rc;
  if (!server) {
    /* A client checks the server's certificate in every case; client_auth only matters on the
       server side. */
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  } else if (env->client_auth == VTL_CLIENT_AUTH_ON) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  }
  if (server) {
    static const unsigned char context_id[] = "vtl7ssl";
    /* OpenSSL wants a session id context on a server that verifies client certificates, or
       resuming a session fails. The length leaves out the NUL. */
    SSL_CTX_set_session_id_context(ctx, context_id, sizeof context_id - 1);
  }
  return vtl_keystore_load(env, ctx);
}

/* Builds the context once. After a failure the environment is back to uninitialised and its
   settings can be changed for another try, but a password set by the caller is gone and must be
   set again. */
VTL_EXPORT int vtl_environment_init(vtl_handle handle) {
  vtl_env* env = vtl_as_env(handle);
  if (!env) return VTL_RC_BAD_HANDLE;
  if (env->initialised) return VTL_RC_BAD_STATE;
  ERR_clear_error();
  int rc = VTL_OK;
  if (env->stash_file) {
    char* stashed = NULL;
    rc = vtl_stash_read(env->stash_file, &stashed);
    if (rc == VTL_OK) {
      /* A password from the stash file takes precedence over one set as an attribute. */
      vtl_secret_free(env->password);
      env->password = stashed;
    }
  }
  if (rc == VTL_OK) rc = build_context(env);
  /* The key is loaded (or failed); the password is not needed again. */
  vtl_secret_free(env->password);
  env->password = NULL;
  if (rc != VTL_OK) {
    release_crypto(env);
    ERR_clear_error();
    return rc;
  }
  /* Set last: from here on the setters refuse changes and vtl_secure_soc_open accepts the
     environment. */
  env->initialised = 1;
  return VTL_OK;
}
