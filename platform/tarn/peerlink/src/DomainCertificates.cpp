/*
 * Makes and checks the X.509 certificates by which the nodes of a domain know each other, and
 * writes such credentials to disk. A self-signed authority comes first; its certificate and key
 * then sign a certificate with a fresh key for a node, and the result can be verified against the
 * authority and a node name. The public functions take and return PEM text and share no state of
 * their own, so the order is set only by what each needs from the one before.
 */
#include "tarn/DomainCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "PeerLinkTls.h"

namespace tarn {

namespace {

// OpenSSL limits both the CN and the O of a name to 64 characters. This prefix and the next have
// 17 each, so a cluster name longer than 47 makes setName fail.
constexpr char kCaNamePrefix[] = "Domain authority ";
constexpr char kOrganisation[] = "moxa peer domain ";
constexpr long kBackdateSeconds = 300;  // some slack for clocks a little behind

bool fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what + tls::sslErrorText();
  return false;
}

tls::PKeyPtr newKey() { return tls::PKeyPtr(EVP_EC_gen("P-256")); }

// An empty CN is refused by OpenSSL, so an empty node name ends in an error rather than in a
// nameless certificate.
bool setName(X509_NAME* name, const std::string& cn, const std::string& org) {
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1;
}

// "hash" reads the public key already in `cert`, and "keyid" copies the key identifier of
// `issuer`, so both must be in place before the extension is built.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A random positive 127-bit serial, so two authorities never collide by
// accident.
bool setSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // A clear top bit keeps the serial positive; the low bit keeps this byte from being zero. A
  // random 0x80 becomes 0x00, then 0x01, so the serial fills 16 bytes.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (serial == nullptr) return false;
  const bool ok = X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

bool setValidity(X509* cert, int days) {
  // Both times count from now: with days = 1 the certificate starts 300 s ago and ends 86,400 s
  // ahead, a span of 86,700 s.
  return X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 24 * 3600) != nullptr;
}

bool toPem(X509* cert, EVP_PKEY* key, PemCredentials* out) {
  tls::BioPtr certBio(BIO_new(BIO_s_mem()));
  tls::BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio) return false;
  if (PEM_write_bio_X509(certBio.get(), cert) != 1) return false;
  // No cipher is given, so the key comes out unencrypted and whoever stores it must protect it.
  if (PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  out->certificatePem = tls::bioText(certBio.get());
  out->privateKeyPem = tls::bioText(keyBio.get());
  return true;
}

bool makeFolders(const std::string& folder, std::string* error) {
  // Creates each prefix in turn: "a/b/private" gives "a", "a/b" and "a/b/private". `error` must
  // not be null here.
  std::size_t pos = 0;
  while (pos < folder.size()) {
    std::size_t next = folder.find('/', pos + 1);
    if (next == std::string::npos) next = folder.size();
    const std::string path = folder.substr(0, next);
    const std::string leaf = path.substr(path.rfind('/') + 1);
    // The mode, less the umask, counts only for a folder made here; one that exists already keeps
    // its own.
    const mode_t mode = leaf == "private" ? 0700 : 0755;
    if (!path.empty() && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + path + ": " + std::strerror(errno);
      return false;
    }
    pos = next;
  }
  return true;
}

}  // namespace

bool makeDomainAuthority(const std::string& clusterName, int days, PemCredentials* out, std::string* error) {
  tls::initialise();
  tls::PKeyPtr key = newKey();
  tls::X509Ptr cert(X509_new());
  if (!key || !cert) return fail(error, "cannot make the authority's key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 is how X.509 encodes v3, which extensions need. With pathlen:0 the authority can
  // sign node certificates but no further authority. The key goes in before its identifier is
  // hashed, and signing comes last because the signature covers everything set before it.
  if (X509_set_version(cert.get(), 2) != 1 || !setSerial(cert.get()) || !setValidity(cert.get(), days) ||
      !setName(name, kCaNamePrefix + clusterName, kOrganisation + clusterName) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 || !toPem(cert.get(), key.get(), out)) {
    return fail(error, "cannot make the authority's certificate");
  }
  return true;
}

bool issueNodeCertificate(const PemCredentials& authority, const std::string& clusterName,
                          const std::string& nodeName, int days, PemCredentials* out, std::string* error) {
  tls::initialise();
  tls::X509Ptr caCert = tls::readCertificate(authority.certificatePem);
  tls::PKeyPtr caKey = tls::readPrivateKey(authority.privateKeyPem);
  if (!caCert || !caKey) return fail(error, "cannot read the authority's certificate or key");
  // A foreign key would still sign without complaint, and the result would fail only when somebody
  // verifies it.
  if (X509_check_private_key(caCert.get(), caKey.get()) != 1) {
    return fail(error, "the authority's key does not belong to its certificate");
  }
  tls::PKeyPtr key = newKey();
  tls::X509Ptr cert(X509_new());
  if (!key || !cert) return fail(error, "cannot make the key of node " + nodeName);
  // A DNS name must not carry a comma, which would start another entry.
  const std::string san = nodeName.find(',') == std::string::npos ? "DNS:" + nodeName : "";
  // Both serverAuth and clientAuth are needed, as one certificate serves a node at the accepting
  // and at the connecting end of its links.
  if (X509_set_version(cert.get(), 2) != 1 || !setSerial(cert.get()) || !setValidity(cert.get(), days) ||
      !setName(X509_get_subject_name(cert.get()), nodeName, kOrganisation + clusterName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str())) ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0 || !toPem(cert.get(), key.get(), out)) {
    return fail(error, "cannot make the certificate of node " + nodeName);
  }
  return true;
}

bool verifyNodeCertificate(const std::string& caPem, const std::string& certificatePem,
                           const std::string& nodeName, std::string* error) {
  tls::initialise();
  tls::X509Ptr ca = tls::readCertificate(caPem);
  tls::X509Ptr cert = tls::readCertificate(certificatePem);
  if (!ca || !cert) return fail(error, "cannot read the certificates");
  // The store holds just this authority and no intermediates are passed below, so the authority
  // must have signed the certificate directly.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return fail(error, "cannot verify the certificate");
  }
  // Set after the init, which resets the context. The purpose refuses a certificate whose extended
  // key usage lacks clientAuth.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    if (error != nullptr) {
      *error = std::string("the certificate does not verify: ") +
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
    return false;
  }
  // The authority signs for every node, so a good signature does not tell which one this is.
  if (!tls::certificateNames(cert.get(), nodeName)) {
    if (error != nullptr) *error = "the certificate does not name node " + nodeName;
    return false;
  }
  return true;
}

bool keyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem) {
  tls::initialise();
  tls::X509Ptr cert = tls::readCertificate(certificatePem);
  tls::PKeyPtr key = tls::readPrivateKey(keyPem);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // A failed read leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

bool writeCredentialFile(const std::string& path, const std::string& text, unsigned mode,
                         std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  // The temporary file lies in the target's folder, so the rename stays on one file system and
  // replaces the target in one step.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder, error)) return false;
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  // Made new with the final mode from the start: a key is never readable
  // by others, not even for a moment, and never written into a file (or
  // through a link) found at the temporary name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + temp + ": " + std::strerror(errno);
    return false;
  }
  int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  // open() cuts the mode by the umask: 0644 under umask 077 gives 0600. fchmod sets the mode asked
  // for.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data goes to disk before the rename, so that a crash does not leave a half-written file
  // under the final name.
  if (ok) ok = ::fsync(fd) == 0;
  // Saved because close() and unlink() may change errno before the message is made.
  const int writeErrno = errno;
  ::close(fd);
  if (!ok) {
    *error = "cannot write " + temp + ": " + std::strerror(writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace tarn
