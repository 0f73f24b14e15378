/*
 * Builds throwaway certificates, keys and keystore folders with OpenSSL, and runs a loopback TLS
 * server that tests connect to. Certificates are made in a fixed order: key, unsigned certificate,
 * extensions, then the signature, which covers all that came before. The server sets up its
 * context and listening socket in the constructor, then hands both to one thread. That thread
 * publishes the outcome of each finished connection under a mutex, and a test picks it up by
 * waiting on a condition variable.
 */
#include "vtl_test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vtltest {
namespace {

// Takes ownership of `bio`. The data pointer refers to the BIO's own memory, so the text is copied
// before the BIO is freed.
std::string BioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// The deleter makes copies of a Cert share one key, released with the last copy.
std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::kRsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the public key of `cert`, so NewCert must have set it already. There is no configuration
// database, so `value` has to be complete in itself. X509_add_ext stores a copy, hence the free
// afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, so that callers can still add extensions. A null `issuer`
// makes it name itself as issuer.
std::shared_ptr<X509> NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, int validDays) {
  static long serial = 1000;
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Incremented before use, so the first certificate of the process gets 1001 and later ones
  // differ from it.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // With 30 the certificate is valid from one hour ago until 2,592,000 seconds from now; the hour
  // tolerates small clock differences. Any negative value gives the same window, from ten days ago
  // to one day ago.
  if (validDays >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * validDays);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400L * 10);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400L);
  }
  X509_set_pubkey(cert, key);
  // Points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Org"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Copies the name, so for a self-signed certificate this must follow the last subject entry.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return std::shared_ptr<X509>(cert, X509_free);
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
}

}  // namespace

std::string Cert::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return BioString(bio);
}

std::string Cert::keyPem(const std::string& password) const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (password.empty()) {
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    // Passing the password with its length means OpenSSL does not need to call back or prompt for
    // it.
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), password.data(),
                                  static_cast<int>(password.size()), nullptr, nullptr);
  }
  return BioString(bio);
}

Cert MakeAuthority(const std::string& commonName, KeyType type) {
  Cert ca;
  ca.key = NewKey(type);
  ca.cert = NewCert(commonName, ca.key.get(), nullptr, 30);
  AddExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  Sign(ca.cert.get(), ca.key.get());
  return ca;
}

// The issuer's certificate supplies the issuer name and its key makes the signature, so `issuer`
// needs both.
Cert MakeLeaf(const Cert& issuer, const std::string& commonName, const std::vector<std::string>& dnsNames,
              const std::vector<std::string>& ipAddresses, KeyType type, int validDays) {
  Cert leaf;
  leaf.key = NewKey(type);
  leaf.cert = NewCert(commonName, leaf.key.get(), issuer.cert.get(), validDays);
  AddExtension(leaf.cert.get(), issuer.cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(leaf.cert.get(), issuer.cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(leaf.cert.get(), issuer.cert.get(), NID_subject_alt_name, san);
  Sign(leaf.cert.get(), issuer.key.get());
  return leaf;
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Runs after the inner block has flushed and closed the stream. Unlike a mode given at creation,
  // chmod is not reduced by the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void WriteKeystore(const std::string& folder, const std::vector<const Cert*>& trusted, const Cert* own,
                   const std::string& label, const std::string& password, const Cert* ownIssuer) {
  std::filesystem::create_directories(folder);
  if (!trusted.empty()) {
    std::string text;
    for (const Cert* ca : trusted) text += ca->certPem();
    WriteFile(folder + "/trusted.pem", text);
  }
  if (own) {
    // The order is own certificate, then its issuer, then the key. Only the key is encrypted by
    // `password`.
    std::string text = own->certPem();
    if (ownIssuer) text += ownIssuer->certPem();
    text += own->keyPem(password);
    WriteFile(folder + "/" + label + ".pem", text);
  }
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vtltest.XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

void RemoveTree(const std::string& path) {
  // Selects the overload that reports errors instead of throwing, so cleanup of a missing path
  // passes silently.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// On success the caller owns the descriptor and must close it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct TlsServer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // A flag, not a count: Serve sets it when a connection ends and WaitReceived clears it. `mu`
  // guards it together with both texts.
  bool done = false;
  std::string received;
  std::string error;
};

// OpenSSL takes its own references to the certificates and keys, and Serve does not read
// `options_`, so the Cert objects need only outlive this call.
TlsServer::TlsServer(ServerOptions options, std::string reply)
    : options_(std::move(options)), reply_(std::move(reply)), shared_(new Shared) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!options_.cipherList.empty()) SSL_CTX_set_cipher_list(ctx_, options_.cipherList.c_str());
  if (!options_.cipherSuites.empty()) SSL_CTX_set_ciphersuites(ctx_, options_.cipherSuites.c_str());
  if (options_.minVersion) SSL_CTX_set_min_proto_version(ctx_, options_.minVersion);
  if (options_.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options_.maxVersion);
  if (options_.cert) {
    SSL_CTX_use_certificate(ctx_, options_.cert->cert.get());
    SSL_CTX_use_PrivateKey(ctx_, options_.cert->key.get());
  }
  if (options_.chain) SSL_CTX_add1_chain_cert(ctx_, options_.chain->cert.get());
  if (options_.requireClientCertFrom) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), options_.requireClientCertFrom->cert.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A server that does not listen would make every test against it fail
  // on a refused or stray port instead of saying why.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Built before close, which could overwrite errno. The destructor does not run when a
    // constructor throws, so socket and context are released here.
    const std::string why = std::string("test TLS server cannot listen on loopback: ") + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error(why);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, so that the loop sees it once accept fails. The join comes before the
  // socket and context are released because the thread uses both; it also waits for a connected
  // client to finish.
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
  SSL_CTX_free(ctx_);
}

void TlsServer::Serve() {
  // A client that leaves early must not end the test with SIGPIPE; the
  // signal goes to the writing thread, so blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    // The destructor shuts the listening socket down, which ends accept.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string received;
    std::string error;
    // The error queue belongs to the thread, so leftovers could be taken for errors of this
    // connection.
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      // Not reset for later connections: it tells whether some handshake has succeeded so far.
      handshakeOk_ = true;
      if (!reply_.empty()) SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      char buffer[4096];
      // Zero or a negative result ends the loop, so an orderly close and a broken connection both
      // count as the end of input.
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
      SSL_shutdown(ssl);
    } else {
      char text[256];
      ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
      error = text;
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    close(fd);
    // Locked only after the network work, so lastError does not block while a client is connected.
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->received = received;
    shared_->error = error;
    shared_->done = true;
    shared_->cv.notify_all();
  }
}

std::string TlsServer::WaitReceived() {
  std::unique_lock<std::mutex> lock(shared_->mu);
  // Returns at once if a connection ended before the call. Clearing the flag makes the next call
  // wait for another one.
  shared_->cv.wait(lock, [&] { return shared_->done; });
  shared_->done = false;
  return shared_->received;
}

// Describes the connection that ended last, and is empty if its handshake succeeded; call
// WaitReceived first to be sure the result is in.
std::string TlsServer::lastError() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->error;
}

}  // namespace vtltest
