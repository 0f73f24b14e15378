// Test certificates, keystore folders and a small TLS server on OpenSSL,
// for the tests of the SSL library and of the secure transport.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vtltest {

struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string certPem() const;
  // The key as PKCS#8, encrypted with AES-256 when `password` is not empty.
  std::string keyPem(const std::string& password = "") const;
};

enum class KeyType { kEc, kRsa };

// A self-signed authority.
Cert MakeAuthority(const std::string& commonName, KeyType type = KeyType::kEc);
// A certificate signed by `issuer` with the given DNS names and IP
// addresses as subject alternative names. `validDays` below 0 makes an
// expired certificate.
Cert MakeLeaf(const Cert& issuer, const std::string& commonName, const std::vector<std::string>& dnsNames,
              const std::vector<std::string>& ipAddresses, KeyType type = KeyType::kEc, int validDays = 30);

// Writes a keystore folder: "trusted.pem" with the authorities (none: no
// file) and "<label>.pem" with `own` (and its issuer as chain) when given.
void WriteKeystore(const std::string& folder, const std::vector<const Cert*>& trusted, const Cert* own,
                   const std::string& label = "default", const std::string& password = "",
                   const Cert* ownIssuer = nullptr);

void WriteFile(const std::string& path, const std::string& text, int mode = 0600);
std::string MakeTempDir();
void RemoveTree(const std::string& path);

// Options of the test server.
struct ServerOptions {
  const Cert* cert = nullptr;
  const Cert* chain = nullptr;  // sent after the certificate
  std::string cipherList;       // TLS 1.2 suites ("" = OpenSSL's default)
  std::string cipherSuites;     // TLS 1.3 suites ("" = default)
  int minVersion = 0;
  int maxVersion = 0;
  const Cert* requireClientCertFrom = nullptr;  // authority the client's certificate must chain to
};

// Listens on 127.0.0.1 at port 0; serves one connection at a time on its
// own thread: handshake, then collects what arrives until the client
// closes, writing back `reply` once after the handshake when set.
class TlsServer {
 public:
  explicit TlsServer(ServerOptions options, std::string reply = "");
  ~TlsServer();
  int port() const { return port_; }
  // Waits until the current connection has ended (handshake failed or the
  // client closed) and returns what it received.
  std::string WaitReceived();
  bool handshakeOk() const { return handshakeOk_.load(); }
  std::string lastError() const;

 private:
  void Serve();
  ServerOptions options_;
  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshakeOk_{false};
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Connects a TCP socket to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);

}  // namespace vtltest
