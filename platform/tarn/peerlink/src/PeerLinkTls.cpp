/*
 * Wraps the OpenSSL calls behind a mutually authenticated TLS link. makeLinkContext() builds the
 * context that holds the versions, suites, trusted authority and own credentials; an SSL made from
 * it goes onto a connected socket through attachSocket(), whose BIO sends without raising SIGPIPE.
 * The other functions turn PEM text into owned objects and compare a certificate with a node name.
 * OpenSSL reports reasons on a per-thread queue, so sslErrorText() has to run on the thread where
 * the call failed, before other OpenSSL work there.
 */
#include "PeerLinkTls.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace tarn::tls {

namespace {
// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 suites are all AEAD.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kCipherSuites[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
}  // namespace

namespace {

int writeNoSignal(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // BIO_sock_should_retry() consults errno for 0 as well as -1, and send() leaves errno alone when
  // it succeeds. Without the reset, an old EAGAIN could turn a return of 0 into a retry.
  errno = 0;
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // The retry flag is what makes SSL_get_error() report WANT_WRITE on a full non-blocking socket
  // instead of a fatal error.
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The socket BIO with its write replaced.
const BIO_METHOD* noSignalSocketMethod() {
  // Built once, on the first call, and kept for the life of the process, since BIOs keep pointing
  // at it. A failed allocation is remembered too: later calls return null again.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    // Keeping the socket type lets OpenSSL still find this BIO as a descriptor, as SSL_get_fd()
    // does.
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, writeNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

void initialise() { OPENSSL_init_ssl(0, nullptr); }

bool attachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = noSignalSocketMethod();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // Passing the same BIO for reading and writing hands over a single reference, so `ssl` now frees
  // it and it must not be freed here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

std::string sslErrorText() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Two queued errors a and b come out as ": a; b", ready to follow a message.
    text += text.empty() ? ": " : "; ";
    text += buf;
  }
  return text;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

X509Ptr readCertificate(const std::string& pem) {
  // The BIO reads `pem` in place without copying, so it must not outlive the string.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr readPrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return "";
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // Searching again from `index` finds a second CN. Two names would be ambiguous, so neither is
  // used.
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (data == nullptr) return "";
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  const int length = ASN1_STRING_length(data);
  if (bytes == nullptr || length <= 0) return "";
  std::string name(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  // An embedded NUL would let "n1\0evil" pass for "n1" in C comparisons.
  if (name.find('\0') != std::string::npos) return "";
  return name;
}

bool certificateNames(X509* cert, const std::string& name) {
  // commonName() returns "" for a missing or ambiguous CN, so an empty `name` would match such a
  // certificate if it got past here.
  if (cert == nullptr || name.empty()) return false;
  if (commonName(cert) == name) return true;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type != GEN_DNS) continue;
    const unsigned char* bytes = ASN1_STRING_get0_data(entry->d.dNSName);
    const int length = ASN1_STRING_length(entry->d.dNSName);
    // Lengths are compared first, which keeps memcmp() in bounds and stops a prefix or a longer
    // name from matching. Wildcards get no special meaning.
    found = bytes != nullptr && length == static_cast<int>(name.size()) &&
            std::memcmp(bytes, name.data(), name.size()) == 0;
  }
  GENERAL_NAMES_free(names);
  return found;
}

SslCtxPtr makeLinkContext(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                          std::string* error) {
  initialise();
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  auto failed = [&](const std::string& what) {
    *error = what + sslErrorText();
    return SslCtxPtr();
  };
  if (!ctx) return failed("cannot make a TLS context");
  // The cipher list governs TLS 1.2 and the ciphersuites TLS 1.3; neither call affects the other,
  // so both are needed.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kCipherSuites) != 1) {
    return failed("cannot set the TLS versions and suites");
  }
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Keeps a TLS 1.3 server end from sending session tickets after the handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return failed("cannot load the domain authority's certificate " + caFile);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return failed("cannot load this node's certificate " + certFile);
  }
  // With the certificate already loaded, OpenSSL compares the key with it here, so another
  // certificate's key fails at this step and the error names the key file.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failed("cannot load this node's key " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return failed("this node's key does not belong to its certificate");
  }
  // The second flag matters when this end is the server: with SSL_VERIFY_PEER alone, a client that
  // sends no certificate would be accepted. Only the chain is verified here; whether it names the
  // right node is a separate question for certificateNames().
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), 2);
  return ctx;
}

}  // namespace tarn::tls
