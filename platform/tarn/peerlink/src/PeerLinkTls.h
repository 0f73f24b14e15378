// OpenSSL helpers shared by the peer link and the domain certificates.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tarn::tls {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

void initialise();
// ": " and the reasons on this thread's OpenSSL error queue (emptied), or "".
std::string sslErrorText();
std::string bioText(BIO* bio);
X509Ptr readCertificate(const std::string& pem);
PKeyPtr readPrivateKey(const std::string& pem);
// Whether `cert` names `name` exactly, as subject CN or DNS alternative name.
bool certificateNames(X509* cert, const std::string& name);
// The subject CN of `cert` ("" when it has none or more than one, or it is
// not plain text).
std::string commonName(X509* cert);

// Puts `ssl` on the socket `fd` (which stays the caller's to close). Writes
// use send(MSG_NOSIGNAL): a peer that closed gives EPIPE, never SIGPIPE,
// whatever the program does with that signal.
bool attachSocket(SSL* ssl, int fd);

// The TLS context of a link end: TLS 1.2 or later, AEAD suites only, the
// peer's certificate required and verified against `caFile`, this node's
// `certFile` and `keyFile` loaded. Null with `*error` set on failure.
SslCtxPtr makeLinkContext(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                          std::string* error);

}  // namespace tarn::tls
