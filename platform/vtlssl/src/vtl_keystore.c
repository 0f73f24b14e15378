/* Keystore folders and stash files (format: docs/formats/vtl-keystore.md). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vtl_internal.h"

/* Turns a keystore folder of PEM files into the trust and identity of a TLS context, and reads the
   password for the private key from a stash file. The stash is read first, so that its password is
   in the environment when vtl_keystore_load runs; that call loads the trusted certificates, then
   the own certificate, its chain and its key. Labels become file names, so they are limited to
   letters, digits, dot, underscore and hyphen, with no leading dot, which keeps a path inside the
   folder. A single certificate can also be fetched in DER form without a TLS context. */
int vtl_keystore_label_valid(const char* label) {
  size_t n = strlen(label);
  if (n == 0 || n > VTL_LABEL_MAX || label[0] == '.') return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = label[i];
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
             c == '_' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

int vtl_stash_read(const char* path, char** password) {
  *password = NULL;
  /* O_NOFOLLOW and fstat on the opened descriptor: the file checked is the
   * file read, and a link planted in its place is refused. */
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ELOOP ? VTL_RC_STASH_UNSAFE : VTL_RC_STASH_READ;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return VTL_RC_STASH_READ;
  }
  /* Only a regular file owned by root with no rights for group or others will do: mode 0600
     passes, while 0640 leaves 040 after the mask and is refused. */
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    close(fd);
    return VTL_RC_STASH_UNSAFE;
  }
  /* Room for the longest password, a CR LF and one byte more. A file that fills all 1026 bytes
     still has at least 1024 left after trimming, so it is refused as too long and not cut short. */
  char buffer[VTL_PASSWORD_MAX + 3];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return VTL_RC_STASH_READ;
    }
    /* Leaves at end of file or with a full buffer, so read is never asked for zero bytes. */
    if (n == 0 || (used += (size_t)n) == sizeof buffer) break;
  }
  close(fd);
  /* Drops one line ending, LF before CR: "abc" with CR LF goes from 5 bytes to 3. Further blank
     lines count as part of the password. */
  if (used > 0 && buffer[used - 1] == '\n') --used;
  if (used > 0 && buffer[used - 1] == '\r') --used;
  int rc = VTL_RC_STASH_READ;
  if (used > 0 && used <= VTL_PASSWORD_MAX && !memchr(buffer, '\0', used)) {
    *password = vtl_text_copy(buffer, (int)used, &rc);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return *password ? VTL_OK : (rc == VTL_OK ? VTL_RC_STASH_READ : rc);
}

/* Builds "folder/name" plus suffix in memory the caller frees. The two extra bytes are for the
   slash and the NUL. Null means too long or out of memory, and callers report both as
   VTL_RC_KEYSTORE_OPEN. */
static char* join(const char* folder, const char* name, const char* suffix) {
  size_t n = strlen(folder) + 1 + strlen(name) + strlen(suffix) + 1;
  if (n > PATH_MAX) return NULL;
  char* path = malloc(n);
  if (path) snprintf(path, n, "%s/%s%s", folder, name, suffix);
  return path;
}

typedef struct {
  const char* password;
  /* Tells a password problem from a damaged file: set once the decoder has met an encrypted key
     and asked. */
  int asked;
} password_request;

/* Answers the key decoder; with no password it refuses, so OpenSSL never
 * falls back to asking on a terminal. */
static int password_answer(char* buffer, int size, int rwflag, void* arg) {
  (void)rwflag;
  password_request* request = arg;
  request->asked = 1;
  if (!request->password) return -1;
  size_t n = strlen(request->password);
  /* Refuses a password that doesn't fit, since a truncated one would only look like a wrong one. */
  if (n > (size_t)size) return -1;
  memcpy(buffer, request->password, n);
  return (int)n;
}

static const char* own_label(const vtl_env* env) { return env->label ? env->label : VTL_DEFAULT_LABEL; }

static int load_trust(vtl_env* env, SSL_CTX* ctx, int required) {
  char* path = join(env->keystore, VTL_TRUSTED_FILE, "");
  if (!path) return VTL_RC_KEYSTORE_OPEN;
  struct stat st;
  int rc = VTL_OK;
  if (stat(path, &st) != 0) {
    /* Only a file that doesn't exist may be excused, and only when trust isn't required; any other
       stat error is reported. */
    rc = errno == ENOENT ? (required ? VTL_RC_NO_TRUSTED : VTL_OK) : VTL_RC_KEYSTORE_OPEN;
  } else if (!SSL_CTX_load_verify_file(ctx, path)) {
    rc = VTL_RC_KEYSTORE_OPEN;
  }
  free(path);
  return rc;
}

static int load_own(vtl_env* env, SSL_CTX* ctx, int required) {
  char* path = join(env->keystore, own_label(env), VTL_PEM_SUFFIX);
  if (!path) return VTL_RC_KEYSTORE_OPEN;
  struct stat st;
  if (stat(path, &st) != 0) {
    int missing = errno == ENOENT;
    free(path);
    if (!missing) return VTL_RC_KEYSTORE_OPEN;
    /* A label the caller chose must exist. The default label may be absent, which is an error only
       for a server. */
    if (env->label) return VTL_RC_LABEL_NOT_FOUND;
    return required ? VTL_RC_NO_CERTIFICATE : VTL_OK;
  }
  BIO* bio = BIO_new_file(path, "r");
  free(path);
  if (!bio) return VTL_RC_KEYSTORE_OPEN;
  int rc = VTL_OK;
  /* The first certificate in the file is the own one; all that follow are sent as its chain. It
     has to be loaded before the key, which is checked against it. */
  X509* leaf = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) rc = VTL_RC_KEYSTORE_OPEN;
  X509_free(leaf);
  while (rc == VTL_OK) {
    X509* chain = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    if (!chain) break;
    /* On success the context owns the certificate, so it is freed here only on failure. */
    if (SSL_CTX_add0_chain_cert(ctx, chain) != 1) {
      X509_free(chain);
      rc = VTL_RC_CRYPTO;
    }
  }
  ERR_clear_error();
  /* The certificate pass has read to the end, so the key is searched for from the start again. For
     a file BIO a successful reset returns 0, not 1. */
  if (rc == VTL_OK && BIO_reset(bio) != 0) rc = VTL_RC_KEYSTORE_OPEN;
  if (rc == VTL_OK) {
    password_request request = {env->password, 0};
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, NULL, password_answer, &request, env->libctx,
                                               env->fips == VTL_FIPS_ON ? "fips=yes" : NULL);
    if (!key) {
      rc = request.asked ? VTL_RC_KEYSTORE_PASSWORD : VTL_RC_KEYSTORE_OPEN;
    } else {
      if (SSL_CTX_use_PrivateKey(ctx, key) != 1)
        rc = VTL_RC_KEY_MISMATCH;
      else if (SSL_CTX_check_private_key(ctx) != 1)
        rc = VTL_RC_KEY_MISMATCH;
      EVP_PKEY_free(key);
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  return rc;
}

int vtl_keystore_load(vtl_env* env, SSL_CTX* ctx) {
  int server = env->session_type == VTL_SESSION_SERVER;
  if (!env->keystore) {
    if (server) return VTL_RC_NO_CERTIFICATE;
    return SSL_CTX_set_default_verify_paths(ctx) == 1 ? VTL_OK : VTL_RC_NO_TRUSTED;
  }
  struct stat st;
  if (stat(env->keystore, &st) != 0 || !S_ISDIR(st.st_mode)) return VTL_RC_KEYSTORE_OPEN;
  /* A client has to verify the server; a server needs trusted certificates only when it asks
     clients for theirs. */
  int need_trust = !server || env->client_auth == VTL_CLIENT_AUTH_ON;
  int rc = load_trust(env, ctx, need_trust);
  if (rc == VTL_OK) rc = load_own(env, ctx, server);
  return rc;
}

int vtl_keystore_cert_der(vtl_env* env, const char* label, unsigned char** der, int* length) {
  *der = NULL;
  *length = 0;
  if (!env->keystore) return VTL_RC_KEYSTORE_OPEN;
  /* A null or empty label means the environment's own. Either way the label is checked before it
     becomes part of a path. */
  if (!label || !*label) label = own_label(env);
  if (!vtl_keystore_label_valid(label)) return VTL_RC_BAD_VALUE;
  char* path = join(env->keystore, label, VTL_PEM_SUFFIX);
  if (!path) return VTL_RC_KEYSTORE_OPEN;
  BIO* bio = BIO_new_file(path, "r");
  /* Taken before free and the OpenSSL calls below, which may change errno. */
  int missing = !bio && errno == ENOENT;
  free(path);
  if (!bio) {
    ERR_clear_error();
    return missing ? VTL_RC_LABEL_NOT_FOUND : VTL_RC_KEYSTORE_OPEN;
  }
  X509* cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  BIO_free(bio);
  int rc = VTL_RC_KEYSTORE_OPEN;
  if (cert) {
    /* With a null target i2d_X509 allocates the buffer itself; the caller releases it with
       OPENSSL_free. */
    int n = i2d_X509(cert, der);
    if (n > 0) {
      *length = n;
      rc = VTL_OK;
    } else {
      rc = VTL_RC_CRYPTO;
    }
    X509_free(cert);
  }
  ERR_clear_error();
  return rc;
}
