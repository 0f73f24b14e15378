/* Objects of the SSL library and the helpers its units share. */
#ifndef VTL_INTERNAL_H
#define VTL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>

#include "vtl/vtlssl.h"

#define VTL_EXPORT __attribute__((visibility("default")))

/* Object kinds, the first word of every object, so a handle of the wrong
 * kind (or a released one) is refused instead of misread. */
enum { VTL_KIND_ENV = 0x564e5645, VTL_KIND_SOC = 0x434f5356, VTL_KIND_DEAD = 0x44414544 };

#define VTL_PASSWORD_MAX 1023
#define VTL_LABEL_MAX 128
#define VTL_DEFAULT_LABEL "default"
#define VTL_TRUSTED_FILE "trusted.pem"
#define VTL_PEM_SUFFIX ".pem"

typedef struct vtl_env {
  uint32_t kind;
  int initialised;
  char* keystore;
  char* label; /* null: VTL_DEFAULT_LABEL, own certificate optional for a client */
  char* stash_file;
  char* password; /* wiped before it is freed */
  char* ciphers_v2;
  char* ciphers_v3;
  char* ciphers_fips;
  int session_type;
  int client_auth;
  int fips;
  OSSL_LIB_CTX* libctx; /* own context in FIPS mode, else null (the default) */
  OSSL_PROVIDER* fips_provider;
  OSSL_PROVIDER* base_provider;
  SSL_CTX* ctx;
} vtl_env;

typedef struct vtl_soc {
  uint32_t kind;
  vtl_env* env;
  int fd;
  char* peer_name;
  SSL* ssl;
  int handshake_started;
  int established;
  int failed; /* a fatal error ended the session */
  char session_text[2 * 64 + 1];
  unsigned char session_raw[64];
  vtl_cert_element elements[VTL_CERT_ELEMENTS_MAX];
  char* element_texts[VTL_CERT_ELEMENTS_MAX];
  int element_count;
} vtl_soc;

vtl_env* vtl_as_env(vtl_handle h);
vtl_soc* vtl_as_soc(vtl_handle h);

/* Copies `length` bytes (0: strlen) into a new NUL-terminated text; null
 * when the text holds a NUL or memory runs out. */
char* vtl_text_copy(const char* buffer, int length, int* rc);
/* Wipes and frees a secret text. */
void vtl_secret_free(char* secret);

/* Environment attributes (vtl_env.c). */
int vtl_env_set_buffer(vtl_env* env, int id, const char* buffer, int length);
int vtl_env_get_buffer(vtl_env* env, int id, const char** buffer, int* length);
int vtl_env_set_enum(vtl_env* env, int id, int value);
int vtl_env_get_enum(vtl_env* env, int id, int* value);

/* Secure socket attributes (vtl_soc.c). */
int vtl_soc_set_buffer(vtl_soc* soc, int id, const char* buffer, int length);
int vtl_soc_get_buffer(vtl_soc* soc, int id, const char** buffer, int* length);
int vtl_soc_get_data(vtl_soc* soc, int id, const void** data, int* length);
int vtl_soc_get_enum(vtl_soc* soc, int id, int* value);
int vtl_soc_get_cert_info(vtl_soc* soc, const vtl_cert_element** elements, int* count);

/* Keystore (vtl_keystore.c). */
int vtl_keystore_label_valid(const char* label);
/* Reads the stash file into a new secret text. */
int vtl_stash_read(const char* path, char** password);
/* Loads trust and own certificate and key into the context. */
int vtl_keystore_load(vtl_env* env, SSL_CTX* ctx);
/* The DER form of the first certificate in "<keystore>/<label>.pem". */
int vtl_keystore_cert_der(vtl_env* env, const char* label, unsigned char** der, int* length);

#endif
