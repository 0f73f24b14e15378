// The peer link as a moxad reads it from another node: after a verified TLS
// handshake, any bytes as the hello and the frame stream (a u32 big-endian
// length, then that many bytes). One listening link end serves the whole
// run; each input is one connection from a node of the domain, closed after
// its bytes, and the input ends when the link end has let the connection
// go (its count of inbound connections ended: a refusal like the one before
// it is counted, not told, so waiting for a handler event would wait in
// vain). The first input byte chooses whether a valid hello goes first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "tarn/DomainCertificates.h"
#include "tarn/PeerLink.h"

namespace {

using namespace std::chrono_literals;

class Counter : public tarn::PeerLinkHandler {
 public:
  void peerFrame(std::uint32_t, std::vector<std::uint8_t> frame) override {
    if (frame.empty() || frame.size() > tarn::kPeerLinkMaxFrame) std::abort();
  }
  void peerDown(std::uint32_t) override { bump(); }
  void peerProblem(std::uint32_t, const std::string&) override { bump(); }
  // Waits until `link` has ended more than `seen` inbound connections. The
  // count moves without a word to the handler, so it is looked at every
  // slice; an event (most endings tell one) wakes the wait at once. A link
  // end that keeps a connection this long has left it open: a fault.
  void waitEnded(const tarn::PeerLink& link, std::uint64_t seen) {
    std::unique_lock<std::mutex> l(m_);
    const qn::MonoTime deadline = qn::clock().now() + 8s;
    while (link.inboundEnded() <= seen) {
      const qn::MonoTime now = qn::clock().now();
      if (now >= deadline) {
        std::fprintf(stderr, "peerlink_fuzz: the link end kept the connection open\n");
        std::abort();
      }
      qn::clock().waitUntil(cv_, l, std::min(deadline, now + 1ms));
    }
  }

 private:
  void bump() {
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
};

struct Domain {
  std::string dir;
  Counter handler;
  std::unique_ptr<tarn::PeerLink> link;
  SSL_CTX* client = nullptr;

  std::string path(const std::string& n) const { return dir + "/" + n; }
  void write(const std::string& n, const std::string& text) {
    std::string error;
    if (!tarn::writeCredentialFile(path(n), text, 0600, &error)) std::abort();
  }
  Domain() {
    char pattern[] = "/tmp/qn-peerlink-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::string error;
    tarn::PemCredentials ca;
    if (!tarn::makeDomainAuthority("Alpha", 30, &ca, &error)) std::abort();
    write("ca.pem", ca.certificatePem);
    for (const char* name : {"n1", "n2"}) {
      tarn::PemCredentials node;
      if (!tarn::issueNodeCertificate(ca, "Alpha", name, 30, &node, &error)) std::abort();
      write(std::string(name) + ".pem", node.certificatePem);
      write(std::string(name) + ".key", node.privateKeyPem);
    }
    tarn::PeerLinkConfig c;
    c.localNodeNumber = 1;
    c.localNodeName = "n1";
    c.listenAddress = "127.0.0.1";
    c.caFile = path("ca.pem");
    c.certFile = path("n1.pem");
    c.keyFile = path("n1.key");
    c.peers.push_back({2, "n2", "127.0.0.1", 1});
    link = tarn::makePeerLink(c, &handler);
    if (!link->start(&error)) std::abort();
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client, path("ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_file(client, path("n2.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(client, path("n2.key").c_str(), SSL_FILETYPE_PEM);
  }
  ~Domain() {
    link.reset();
    SSL_CTX_free(client);
    std::filesystem::remove_all(dir);
  }
};

Domain& domain() {
  static Domain d;
  return d;
}

// connect() on a blocking socket, finished when a signal cut it short:
// libFuzzer's timeout alarm (-timeout) can land while the handshake waits,
// and the connection then goes on by itself.
bool connectWhole(int fd, const sockaddr_in& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

bool writeAll(SSL* ssl, const std::uint8_t* p, std::size_t n) {
  return n == 0 || SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Domain& d = domain();
  const std::uint64_t before = d.link->inboundEnded();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As the link end's own sockets: else the hello, a small write after the
  // handshake's, waits for a delayed acknowledgement (tens of ms an input).
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(d.link->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connectWhole(fd, a)) {
    std::perror("peerlink_fuzz: connect to the link");
    std::abort();
  }
  SSL* ssl = SSL_new(d.client);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    bool ok = true;
    if ((data[0] & 1) != 0) {
      static const std::uint8_t hello[] = {'Q', 'N', 'P', 'L', 0, 0, 0, 1, 0, 0, 0, 1};
      std::uint8_t reply[sizeof hello];
      ok = writeAll(ssl, hello, sizeof hello) && SSL_read(ssl, reply, sizeof reply) > 0;
    }
    if (ok) writeAll(ssl, data + 1, size - 1);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  // Whatever the bytes did, the link end lets the connection go before the
  // next input comes.
  d.handler.waitEnded(*d.link, before);
  return 0;
}
