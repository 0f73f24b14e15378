/*
 * Carries frames between the nodes of a domain over TLS, with one thread per connection and one
 * that accepts. A frame given to send() is queued on the outbound connection to its node and
 * written by that connection's thread; frames arriving on an inbound connection become events,
 * which deliver() hands to the handler in order. A node has one slot per direction, and whether a
 * connection still holds its slot decides whether its end is reported. Locks nest one way: m_
 * first, then a connection's m or a node's eventsMutex; the handler is called with none held.
 */
#include "tarn/PeerLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "PeerLinkTls.h"
#include "qn/clock.h"
#include "qn/mutex.h"
#include "qn/node_log.h"
#include "qn/thread_annotations.h"
#include "qn/bytes.h"

namespace tarn {

void PeerLinkHandler::peerProblem(std::uint32_t nodeNumber, const std::string& reason) {
  // A peer that keeps failing (or an address that keeps connecting) logs
  // a burst, then a count: limited per node.
  qn::nodeLogFromf(LOG_WARNING, "peer link", "node " + std::to_string(nodeNumber), "(node %u): %s",
                   static_cast<unsigned>(nodeNumber), reason.c_str());
}

namespace {

using namespace std::chrono_literals;

// The hello each end sends after the handshake: magic, version, purpose.
constexpr std::uint32_t kHelloMagic = 0x514E504Cu;  // "QNPL" on the wire (big-endian)
constexpr std::uint32_t kLinkVersion = 1;
// Zero is left free for purposes, since readHelloPurpose returns 0 for a hello it refuses.
constexpr std::uint32_t kPurposeLink = 1;
constexpr std::uint32_t kPurposeProbe = 2;
constexpr std::size_t kHelloSize = 12;
static_assert(kHelloSize == 3 * sizeof(std::uint32_t), "the hello is three u32 words");
constexpr std::size_t kLengthSize = 4;
static_assert(kPeerLinkMaxFrame <= 0xffffffffu, "a frame length fits its u32 prefix");

// A peer that does not accept the connection within this is unreachable.
constexpr qn::Duration kConnectTimeout = 5s;
constexpr qn::Duration kHandshakeTimeout = 10s;
// Real-time slice of every poll; the deadlines themselves are on qn::clock().
constexpr int kPollSliceMs = 20;
// A frame that would queue more than this on its link is refused.
constexpr std::size_t kMaxQueuedBytes = 2 * kPeerLinkMaxFrame;
// A link whose peer takes no byte this long while frames wait is closed.
constexpr qn::Duration kStallLimit = 30s;
// Inbound connections still in their handshake, at most.
constexpr std::size_t kMaxPendingInbound = 64;
// ... and from one address, so that one host that opens connections and
// says nothing cannot keep the domain's nodes out.
constexpr std::size_t kMaxPendingPerAddress = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

// A frame's length prefix is big-endian.
void putU32(std::uint8_t* p, std::uint32_t v) { qn::bytes::storeBe32(p, v); }
std::uint32_t getU32(const std::uint8_t* p) { return qn::bytes::loadBe32(p); }

std::string errnoText(int err) { return std::strerror(err); }

// Waits until `fd` is ready for `events`, `deadline` passes or `stop` is set.
bool waitFd(int fd, short events, qn::MonoTime deadline, const std::atomic<bool>* stop, std::string* why) {
  // Each poll lasts at most 20 ms, so a stop or a passed deadline is noticed soon even when
  // nothing happens on the descriptor.
  for (;;) {
    if (stop != nullptr && stop->load()) {
      *why = "the link is stopping";
      return false;
    }
    if (qn::clock().now() >= deadline) {
      *why = "timed out";
      return false;
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, kPollSliceMs);
    // Also true for an error or hang-up on `fd`; the caller's next operation on it reports that.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *why = "poll: " + errnoText(errno);
      return false;
    }
  }
}

// Runs one nonblocking TLS operation to its end, waiting as it asks.
template <class Op>
bool runTls(SSL* ssl, int fd, qn::MonoTime deadline, const std::atomic<bool>* stop, Op op, std::string* why) {
  for (;;) {
    // SSL_get_error looks at this thread's error queue, so an entry left by an earlier call would
    // be taken for a failure of this one.
    ERR_clear_error();
    const int r = op();
    if (r > 0) return true;
    const int err = SSL_get_error(ssl, r);
    // TLS may have to read in order to write, and the reverse, so the wait follows what OpenSSL
    // asks for and not the kind of `op`.
    if (err == SSL_ERROR_WANT_READ) {
      if (!waitFd(fd, POLLIN, deadline, stop, why)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(fd, POLLOUT, deadline, stop, why)) return false;
    } else {
      std::string text = tls::sslErrorText();
      // The TLS error says only that verification failed; the verify result gives the ground, such
      // as an expired certificate.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        text += std::string(": certificate: ") + X509_verify_cert_error_string(verify);
      }
      // A close_notify, or a stream that ends with no error recorded, is told in plain words as a
      // close by the peer.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && text.empty())) {
        text = ": the peer closed the connection" + text;
      }
      *why = "TLS" + text;
      return false;
    }
  }
}

bool tlsWriteAll(SSL* ssl, int fd, const std::uint8_t* data, std::size_t size, qn::MonoTime deadline,
                 const std::atomic<bool>* stop, std::string* why) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t written = 0;
    if (!runTls(
            ssl, fd, deadline, stop, [&] { return SSL_write_ex(ssl, data + done, size - done, &written); },
            why)) {
      return false;
    }
    done += written;
  }
  return true;
}

bool tlsReadAll(SSL* ssl, int fd, std::uint8_t* data, std::size_t size, qn::MonoTime deadline,
                const std::atomic<bool>* stop, std::string* why) {
  std::size_t done = 0;
  // Asks for no more than the missing bytes, so whatever follows the hello stays in the SSL object
  // for runLink.
  while (done < size) {
    std::size_t got = 0;
    if (!runTls(
            ssl, fd, deadline, stop, [&] { return SSL_read_ex(ssl, data + done, size - done, &got); }, why)) {
      return false;
    }
    done += got;
  }
  return true;
}

// Three big-endian words at offsets 0, 4 and 8: a link hello ends in the bytes 00 00 00 01 00 00
// 00 01.
void makeHello(std::uint8_t* out, std::uint32_t purpose) {
  putU32(out, kHelloMagic);
  putU32(out + 4, kLinkVersion);
  putU32(out + 8, purpose);
}

// The purpose of a hello, or 0 with `*why` set when it is not one of ours.
std::uint32_t readHelloPurpose(const std::uint8_t* in, std::string* why) {
  // The order matters: the version means something only after the right magic, and the purpose
  // only in a known version.
  if (getU32(in) != kHelloMagic) {
    *why = "the peer's hello is not a peer-link hello";
    return 0;
  }
  if (getU32(in + 4) != kLinkVersion) {
    *why = "the peer speaks link version " + std::to_string(getU32(in + 4));
    return 0;
  }
  const std::uint32_t purpose = getU32(in + 8);
  if (purpose != kPurposeLink && purpose != kPurposeProbe) {
    *why = "the peer's hello has an unknown purpose";
    return 0;
  }
  return purpose;
}

void setSocketOptions(int fd) {
  // TCP_NODELAY sends small frames without waiting for earlier ones to be acknowledged. Keepalive
  // lets the kernel notice a vanished peer on an idle link, where runLink polls without a time
  // limit. Both only tune the link, so a failure is ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

// A TCP connection to `peer`, nonblocking, or -1 with `*why`.
int connectTcp(const PeerAddress& peer, qn::MonoTime deadline, const std::atomic<bool>* stop,
               std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(peer.port);
  int rc = ::getaddrinfo(peer.address.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *why = "cannot resolve " + peer.address + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // The addresses are tried in the resolver's order until one connects. They share one deadline,
  // so time spent on a silent first address is lost to the next; when all fail, `*why` tells of
  // the last.
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *why = "socket: " + errnoText(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      int err = errno;
      // A nonblocking connect goes on in the background. The socket turns writable when it ends
      // either way, and SO_ERROR then says how: 0 means connected, and the socket is kept.
      if (err == EINPROGRESS && waitFd(fd, POLLOUT, deadline, stop, why)) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (err == EINPROGRESS) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (err != 0) {
        *why = "cannot connect to " + peer.address + " port " + port + ": " + errnoText(err);
        ::close(fd);
        fd = -1;
        continue;
      }
    }
  }
  ::freeaddrinfo(list);
  if (fd >= 0) setSocketOptions(fd);
  return fd;
}

// One connected and verified TLS link end, before or after its I/O thread
// starts.
struct Connection {
  explicit Connection(bool out) : outbound(out) {}
  // The TLS object goes before the descriptor it was attached to. `thread` must have been joined
  // by now, since destroying a joinable std::thread ends the process.
  ~Connection() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  void wakeUp() const {
    // Adds to the eventfd's counter. Several wake-ups may merge into one, which is enough because
    // runLink looks at `closed` and the queue in each round.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  const bool outbound;
  std::uint32_t node = 0;  // set before the I/O thread starts, then fixed
  std::string source;      // an inbound peer's address (raw bytes), fixed
  std::string remote;      // the same as text, with its port, for log lines
  // Closed only by the destructor. Until then a link is ended with shutdown(), so the number
  // cannot be reused while the thread still polls it.
  int fd = -1;
  int wake = -1;
  // An SSL object must not be used by two threads at once, so only the connection's own thread
  // touches it (for a probe, the caller's). That is why send() just queues and wakes.
  tls::SslPtr ssl;

  qn::Mutex m;
  std::deque<std::vector<std::uint8_t>> queue QN_GUARDED_BY(m);  // encoded frames
  // Counts each frame's 4-byte prefix too, and the unwritten rest of the frame that runLink has
  // already taken out of the queue.
  std::size_t queuedBytes QN_GUARDED_BY(m) = 0;
  bool closed QN_GUARDED_BY(m) = false;

  std::thread thread;
  // Once this is set the thread must not lock m_ again: reapLocked joins it while holding m_, and
  // the two would wait for each other.
  std::atomic<bool> done{false};
};

// The client half of a link on `c` (an outbound connection not yet
// connected): TCP, TLS, the peer's name, the hellos.
bool connectInto(Connection& conn, SSL_CTX* ctx, const PeerAddress& peer, std::uint32_t purpose,
                 qn::MonoTime connectDeadline, qn::MonoTime handshakeDeadline, const std::atomic<bool>* stop,
                 std::string* why) {
  // Runs on the connection's thread for a link and on the caller's for a probe. On failure the
  // descriptor and the SSL object are left to the destructor of `conn`.
  Connection* c = &conn;
  c->node = peer.nodeNumber;
  c->fd = connectTcp(peer, connectDeadline, stop, why);
  if (c->fd < 0) return false;
  c->ssl.reset(SSL_new(ctx));
  if (!c->ssl || !tls::attachSocket(c->ssl.get(), c->fd)) {
    *why = "cannot make a TLS connection" + tls::sslErrorText();
    return false;
  }
  // Partial writes let SSL_write_ex return after part of a frame, so runLink sees progress while a
  // 16 MiB frame goes out; without them a slow peer would look stalled. The other mode allows a
  // retry from a different buffer address.
  SSL_set_mode(c->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL* ssl = c->ssl.get();
  if (!runTls(
          ssl, c->fd, handshakeDeadline, stop, [&] { return SSL_connect(ssl); }, why)) {
    *why = "handshake with node " + peer.nodeName + " failed: " + *why;
    return false;
  }
  tls::X509Ptr cert(SSL_get1_peer_certificate(ssl));
  // Every node's certificate comes from the same authority, so only the name ties this link to the
  // node that was asked for.
  if (!tls::certificateNames(cert.get(), peer.nodeName)) {
    *why = "the certificate of " + peer.address + " port " + std::to_string(peer.port) +
           " does not name node " + peer.nodeName;
    return false;
  }
  std::uint8_t hello[kHelloSize];
  makeHello(hello, purpose);
  if (!tlsWriteAll(ssl, c->fd, hello, sizeof hello, handshakeDeadline, stop, why)) {
    *why = "node " + peer.nodeName + " did not take the hello: " + *why;
    return false;
  }
  // The server checks this node's certificate after the TLS 1.3 handshake
  // has ended on this side: its hello is the proof it accepted it.
  std::uint8_t reply[kHelloSize];
  if (!tlsReadAll(ssl, c->fd, reply, sizeof reply, handshakeDeadline, stop, why)) {
    *why = "node " + peer.nodeName + " refused the link: " + *why;
    return false;
  }
  // serveInbound answers with the purpose it was sent, so a different one means the two ends do
  // not agree on what this connection is.
  if (readHelloPurpose(reply, why) != purpose) {
    if (why->empty()) *why = "the peer's hello does not match";
    return false;
  }
  return true;
}

class PeerLinkImpl final : public PeerLink {
 public:
  PeerLinkImpl(const PeerLinkConfig& config, PeerLinkHandler* handler) : config_(config), handler_(handler) {
    // A node number given twice keeps the later address. After this loop the map gets no new
    // entries, so NodeState pointers stay valid and findNode needs no lock.
    for (const PeerAddress& p : config_.peers) nodes_[p.nodeNumber].address = p;
  }
  ~PeerLinkImpl() override { stop(); }

  bool start(std::string* error) override;
  void stop() override;
  std::uint16_t port() const override { return port_.load(); }
  std::uint64_t inboundEnded() const override { return inboundEnded_.load(); }
  bool send(std::uint32_t nodeNumber, const void* frame, std::size_t length, std::string* error) override;

 private:
  enum class EventKind { Frame, Up, Down };
  struct Event {
    EventKind kind;
    std::vector<std::uint8_t> frame;
  };
  // What is kept for one peer. `outbound` carries only frames this node sends and `inbound` only
  // frames it receives, so the two come and go independently.
  struct NodeState {
    PeerAddress address;
    std::shared_ptr<Connection> outbound;  // guarded by m_
    std::shared_ptr<Connection> inbound;   // guarded by m_
    // Failed attempts to reach the node since it was last reached (or the
    // reason changed), and that reason: guarded by m_. A node that stays
    // down is said once, not at every attempt.
    unsigned long unreachable = 0;
    std::string unreachableWhy;
    qn::Mutex eventsMutex;
    std::deque<Event> events QN_GUARDED_BY(eventsMutex);
    // True while some thread makes this node's handler calls, which keeps them one at a time.
    bool delivering QN_GUARDED_BY(eventsMutex) = false;
  };

  NodeState* findNode(std::uint32_t number) {
    auto it = nodes_.find(number);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  // Only queues. Callers hold m_, so the events line up in the order the slots change; they must
  // call deliver() after releasing it, or the event waits for the next delivery.
  void pushEvent(NodeState& n, EventKind kind, std::vector<std::uint8_t> frame = {}) {
    qn::MutexLock l(n.eventsMutex);
    n.events.push_back(Event{kind, std::move(frame)});
  }
  void deliver(std::uint32_t number, NodeState& n);
  // Call it without m_: the handler may call send(), which locks it. Once the link is stopping,
  // nothing more is told.
  void problem(std::uint32_t node, const std::string& reason) {
    if (!stopping_.load()) handler_->peerProblem(node, reason);
  }
  // Takes `c` out of its node's links (if it is still there) and queues the
  // node's peerDown; true when it did.
  bool unregisterLocked(const std::shared_ptr<Connection>& c) QN_REQUIRES(m_);
  void closeConnection(Connection& c);
  bool startThread(const std::shared_ptr<Connection>& c) QN_REQUIRES(m_);
  void reapLocked() QN_REQUIRES(m_);
  // An inbound connection's handshake is over (or never began).
  void endPendingLocked(const Connection& c) QN_REQUIRES(m_) {
    // Done once for each connection that acceptLoop counted. Dropping an address at zero limits
    // the map to those with a handshake under way.
    --pendingInbound_;
    auto it = pendingByAddress_.find(c.source);
    if (it != pendingByAddress_.end() && --it->second == 0) pendingByAddress_.erase(it);
  }
  void acceptLoop();
  void serveInbound(std::shared_ptr<Connection> c);
  // Connects `c` to its node (frames sent meanwhile wait in its queue),
  // then carries it until it closes.
  void runOutbound(const std::shared_ptr<Connection>& c);
  // Reads and writes `c` until it closes; returns why it closed.
  std::string runLink(Connection& c);
  void endLink(const std::shared_ptr<Connection>& c, const std::string& why);

  const PeerLinkConfig config_;
  PeerLinkHandler* const handler_;
  std::map<std::uint32_t, NodeState> nodes_;  // fixed after construction
  tls::SslCtxPtr ctx_;
  int listenFd_ = -1;
  // Written by stop() to end the acceptor's poll, which has no time limit.
  int wakeFd_ = -1;
  std::atomic<std::uint16_t> port_{0};
  // Set together with stopped_, but readable without m_, so a handshake can look at it between its
  // waits.
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> inboundEnded_{0};
  std::thread acceptor_;

  qn::Mutex m_;
  bool started_ QN_GUARDED_BY(m_) = false;
  bool stopped_ QN_GUARDED_BY(m_) = false;
  // Each connection whose thread was started, until that thread is joined. This reference outlasts
  // the thread's own, so a Connection is not destroyed on the thread it contains.
  std::vector<std::shared_ptr<Connection>> connections_ QN_GUARDED_BY(m_);
  std::size_t pendingInbound_ QN_GUARDED_BY(m_) = 0;
  std::map<std::string, std::size_t> pendingByAddress_ QN_GUARDED_BY(m_);
  // Inbound links refused, by the peer's address: a refusal is said once
  // per address and reason (a node of another authority retries every few
  // seconds), and the count when that address is accepted again or the
  // reason changes. At most kMaxRefusedSources addresses are followed.
  struct Refusals {
    std::string why;
    unsigned long count = 0;
  };
  std::map<std::string, Refusals> refusedFrom_ QN_GUARDED_BY(m_);
  static constexpr std::size_t kMaxRefusedSources = 256;
};

// The certificates, the socket and the eventfd come first, and the acceptor starts only when all
// are in place. Descriptors left by a failed start are closed by stop().
bool PeerLinkImpl::start(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  {
    qn::MutexLock l(m_);
    if (started_ || stopped_) {
      *error = "the peer link was already started";
      return false;
    }
  }
  ctx_ = tls::makeLinkContext(config_.caFile, config_.certFile, config_.keyFile, error);
  if (!ctx_) return false;

  addrinfo hints{};
  // With no listen address, one IPv6 socket with V6ONLY turned off serves IPv4 as well; an IPv4
  // peer then shows up under a mapped IPv6 address.
  hints.ai_family = config_.listenAddress.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(config_.listenPort);
  int rc = ::getaddrinfo(config_.listenAddress.empty() ? nullptr : config_.listenAddress.c_str(),
                         port.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve the listen address \"" + config_.listenAddress + "\": " + ::gai_strerror(rc);
    return false;
  }
  std::string why;
  for (addrinfo* a = list; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Lets a restarted process bind the port while connections of its last run are still in
    // TIME_WAIT.
    int one = 1;
    int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && config_.listenAddress.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      why = errnoText(errno);
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  ::freeaddrinfo(list);
  if (listenFd_ < 0) {
    *error = "cannot listen on port " + port + ": " + why;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = "eventfd: " + errnoText(errno);
    return false;
  }
  qn::MutexLock l(m_);
  started_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The order is fixed: refuse new work, end the acceptor, close and join the connections, and only
// then release the descriptors. Because it joins the link threads, a handler running on one of
// them must not call it.
void PeerLinkImpl::stop() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    qn::MutexLock l(m_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    all = connections_;
  }
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  // Only the acceptor and send() add connections, and send() refuses once stopped_ is set. After
  // this join the list can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The acceptor may have added connections until it ended.
    qn::MutexLock l(m_);
    all = connections_;
  }
  // All are told to close before the first join, so they wind down at the same time.
  for (auto& c : all) closeConnection(*c);
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    qn::MutexLock l(m_);
    connections_.clear();
    for (auto& [number, n] : nodes_) {
      n.outbound.reset();
      n.inbound.reset();
    }
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

// Only marks and wakes: the connection's own thread then leaves runLink and does the rest in
// endLink. It may be repeated, and may be called with m_ held.
void PeerLinkImpl::closeConnection(Connection& c) {
  {
    qn::MutexLock l(c.m);
    c.closed = true;
  }
  c.wakeUp();
}

// Hands over the node's events until none are left, whichever thread queued them. When a handler
// calls send() and that comes back here for the same node, it returns at once and its event
// follows the current call.
void PeerLinkImpl::deliver(std::uint32_t number, NodeState& n) {
  {
    qn::MutexLock l(n.eventsMutex);
    if (n.delivering) return;  // the thread delivering takes ours too, in order
    n.delivering = true;
  }
  for (;;) {
    Event e;
    {
      qn::MutexLock l(n.eventsMutex);
      // The test for an empty queue and the reset of `delivering` share one lock. If they were
      // apart, an event pushed between them would be left by its pusher to a thread that is just
      // leaving.
      if (n.events.empty() || stopping_.load()) {
        if (stopping_.load()) n.events.clear();
        n.delivering = false;
        return;
      }
      e = std::move(n.events.front());
      n.events.pop_front();
    }
    switch (e.kind) {
      case EventKind::Frame:
        handler_->peerFrame(number, std::move(e.frame));
        break;
      case EventKind::Up:
        handler_->peerUp(number);
        break;
      case EventKind::Down:
        handler_->peerDown(number);
        break;
    }
  }
}

bool PeerLinkImpl::unregisterLocked(const std::shared_ptr<Connection>& c) {
  NodeState* n = findNode(c->node);
  if (n == nullptr) return false;
  std::shared_ptr<Connection>& slot = c->outbound ? n->outbound : n->inbound;
  // The link was already taken out or replaced, and its Down was queued then; a second one must
  // not follow.
  if (slot != c) return false;
  // send() passes the slot itself as `c`, so `c` may be empty after this line and must not be read
  // any more.
  slot.reset();
  pushEvent(*n, EventKind::Down);
  return true;
}

bool PeerLinkImpl::startThread(const std::shared_ptr<Connection>& c) {
  // The thread started below stops at its first use of m_ until the caller releases it. send()
  // relies on this, as it stores the connection in the node's slot only after the start.
  if (c->wake < 0) c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return false;
  try {
    if (c->outbound) {
      c->thread = std::thread([this, c] { runOutbound(c); });
    } else {
      c->thread = std::thread([this, c] { serveInbound(c); });
    }
  } catch (const std::system_error&) {
    return false;
  }
  connections_.push_back(c);
  return true;
}

// Called from send() and the acceptor, so an ended connection keeps its descriptors until one of
// them runs again or stop() does. A thread cannot join itself, hence the check of the id.
void PeerLinkImpl::reapLocked() {
  const auto self = std::this_thread::get_id();
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (c.done.load() && c.thread.get_id() != self) {
      if (c.thread.joinable()) c.thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PeerLinkImpl::send(std::uint32_t nodeNumber, const void* frame, std::size_t length, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  NodeState* n = findNode(nodeNumber);
  if (n == nullptr) {
    *error = "node " + std::to_string(nodeNumber) + " is not a peer of this node";
    return false;
  }
  if (length == 0 || length > kPeerLinkMaxFrame) {
    *error = "a frame of " + std::to_string(length) + " bytes cannot be sent (1 to " +
             std::to_string(kPeerLinkMaxFrame) + ")";
    return false;
  }
  // Encoded before any lock is taken: a 5-byte frame becomes 9 bytes, 00 00 00 05 and then the
  // payload.
  std::vector<std::uint8_t> encoded(kLengthSize + length);
  putU32(encoded.data(), static_cast<std::uint32_t>(length));
  std::memcpy(encoded.data() + kLengthSize, frame, length);

  std::shared_ptr<Connection> c;
  bool changed = false;  // events of this node to deliver
  {
    qn::MutexLock l(m_);
    if (!started_ || stopped_) {
      *error = "the peer link is not running";
      return false;
    }
    reapLocked();
    // A closed link can sit in the slot until its thread reaches endLink. Frames queued on it
    // would be lost, so it is passed over.
    c = n->outbound;
    if (c) {
      qn::MutexLock cl(c->m);
      if (c->closed) c.reset();
    }
    // The old link's Down is queued here, ahead of anything the link made below can report.
    if (!c && n->outbound) changed = unregisterLocked(n->outbound);
    if (!c) {
      // A new link connects on its own thread, never on the sender's: a
      // peer that does not answer costs the sender nothing, and a link that
      // cannot be made ends with peerDown.
      auto made = std::make_shared<Connection>(true);
      made->node = nodeNumber;
      if (!startThread(made)) {
        *error = "cannot start the link's thread";
        // The connection never reached the slot, so unregisterLocked would find nothing to report;
        // the Down is queued directly.
        pushEvent(*n, EventKind::Down);
        changed = true;
      } else {
        n->outbound = c = made;
      }
    }
  }
  // Delivered with no lock held: a handler may send again.
  if (changed) deliver(nodeNumber, *n);
  if (!c) {
    problem(nodeNumber, *error);
    return false;
  }
  // m_ has been released since the link was chosen, so it may have closed meanwhile and `closed`
  // is looked at again.
  bool queued = false;
  {
    qn::MutexLock cl(c->m);
    // A sender never waits for a peer: one link that takes nothing (a
    // machine cut off, a stopped moxad whose kernel still acknowledges)
    // must not hold a thread that serves the other nodes. A full queue
    // refuses the frame; the link's own thread closes a link whose peer
    // takes nothing while frames wait.
    if (c->closed) {
      *error = "the link to node " + n->address.nodeName + " closed";
    } else if (c->queuedBytes > 0 && c->queuedBytes + encoded.size() > kMaxQueuedBytes) {
      *error = "the link to node " + n->address.nodeName + " is full (" + std::to_string(c->queuedBytes) +
               " bytes wait for it)";
    } else {
      // The limit is 33,554,432 bytes and the prefixes count: two largest frames need 2 x
      // 16,777,220 = 33,554,440, so the second is refused until part of the first is written. An
      // empty queue takes any valid frame.
      c->queuedBytes += encoded.size();
      c->queue.push_back(std::move(encoded));
      queued = true;
    }
  }
  // If the link is still connecting, the frame simply waits in the queue until runLink starts.
  if (queued) c->wakeUp();
  return queued;
}

void PeerLinkImpl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (stopping_.load()) return;
    if (rc < 0) {
      if (errno == EINTR) continue;
      problem(0, "poll on the listening socket: " + errnoText(errno));
      return;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These come from a connection that was gone before it was accepted, or from a signal; the
      // next poll carries on.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        problem(0, "accept: " + errnoText(errno));
      }
      continue;
    }
    setSocketOptions(fd);
    auto c = std::make_shared<Connection>(false);
    // From here `c` owns the descriptor, and each path that drops `c` closes it.
    c->fd = fd;
    char text[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
      // The key for the limits is the address without the port, so connections of one host count
      // together.
      c->source.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      c->remote = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    } else if (from.ss_family == AF_INET) {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(from);
      c->source.assign(reinterpret_cast<const char*>(&in4.sin_addr), sizeof in4.sin_addr);
      ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
      c->remote = std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
    } else {
      c->remote = "an address of family " + std::to_string(from.ss_family);
    }
    bool refused = false;
    bool unserved = false;
    {
      qn::MutexLock l(m_);
      reapLocked();
      if (stopped_) continue;  // `c` closes the socket
      auto fromThere = pendingByAddress_.find(c->source);
      // With 16 handshakes open from one address, its 17th is refused while 48 of the 64 places
      // remain for others.
      refused = pendingInbound_ >= kMaxPendingInbound ||
                (fromThere != pendingByAddress_.end() && fromThere->second >= kMaxPendingPerAddress);
      if (!refused) {
        ++pendingInbound_;
        ++pendingByAddress_[c->source];
        if (!startThread(c)) {
          endPendingLocked(*c);
          unserved = true;
        }
      }
    }
    // Told with no lock held: the handler may send.
    if (refused) {
      problem(0, "too many connections in their handshake; the one from " + c->remote + " refused");
      ++inboundEnded_;
    } else if (unserved) {
      problem(0, "no thread to serve the connection from " + c->remote + "; it is closed");
      ++inboundEnded_;
    }
  }
}

// The accepting half, on the connection's own thread. A refusal or a probe ends here; a link is
// registered, carried by runLink and closed by endLink. The node is found from the certificate, as
// the hello holds no node number that a peer could claim.
void PeerLinkImpl::serveInbound(std::shared_ptr<Connection> c) {
  const qn::MonoTime deadline = qn::clock().now() + kHandshakeTimeout;
  std::string why;
  NodeState* node = nullptr;
  std::uint32_t purpose = 0;
  std::string peerName;
  auto handshake = [&]() -> bool {
    c->ssl.reset(SSL_new(ctx_.get()));
    if (!c->ssl || !tls::attachSocket(c->ssl.get(), c->fd)) {
      why = "cannot make a TLS connection" + tls::sslErrorText();
      return false;
    }
    SSL* ssl = c->ssl.get();
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!runTls(
            ssl, c->fd, deadline, &stopping_, [&] { return SSL_accept(ssl); }, &why)) {
      why = "handshake failed: " + why;
      return false;
    }
    tls::X509Ptr cert(SSL_get1_peer_certificate(ssl));
    peerName = tls::commonName(cert.get());
    for (auto& [number, n] : nodes_) {
      if (n.address.nodeName == peerName) node = &n;
    }
    if (node == nullptr) {
      why = "the certificate names \"" + peerName + "\", which is no other node of the domain";
      return false;
    }
    std::uint8_t hello[kHelloSize];
    if (!tlsReadAll(ssl, c->fd, hello, sizeof hello, deadline, &stopping_, &why)) {
      why = "no hello from node " + peerName + ": " + why;
      return false;
    }
    purpose = readHelloPurpose(hello, &why);
    if (purpose == 0) return false;
    std::uint8_t reply[kHelloSize];
    // Sent last, because the connecting end takes it as the sign that its certificate was
    // accepted.
    makeHello(reply, purpose);
    if (!tlsWriteAll(ssl, c->fd, reply, sizeof reply, deadline, &stopping_, &why)) {
      why = "cannot answer the hello of node " + peerName + ": " + why;
      return false;
    }
    return true;
  };
  const bool ok = handshake();
  {
    qn::MutexLock l(m_);
    // Given back whatever the outcome, so links that are up do not use places meant for
    // handshakes.
    endPendingLocked(*c);
  }
  if (!ok || purpose == kPurposeProbe) {
    if (!ok) {
      std::string line;
      {
        qn::MutexLock l(m_);
        // A new address when 256 are followed clears the whole table. That bounds the memory, and
        // costs only the counts and one more line for each refusal already told.
        if (refusedFrom_.size() >= kMaxRefusedSources && refusedFrom_.count(c->source) == 0)
          refusedFrom_.clear();
        Refusals& r = refusedFrom_[c->source];
        // Five refusals for one reason give one line and a count of 5. A sixth for another reason
        // gives a line that ends with the 5 and the old reason, and the count starts again at 1.
        if (r.count == 0 || r.why != why) {
          line = "inbound link from " + c->remote + " refused: " + why;
          if (r.count != 0) line += " (" + std::to_string(r.count) + " refused before: " + r.why + ")";
          r.why = why;
          r.count = 0;
        }
        ++r.count;
      }
      if (!line.empty()) problem(node != nullptr ? node->address.nodeNumber : 0, line);
    }
    // Only after a good handshake: SSL_shutdown must not be called once the connection has had a
    // fatal TLS error.
    if (ok) SSL_shutdown(c->ssl.get());
    // The peer learns at once; the descriptor goes when the thread is reaped.
    ::shutdown(c->fd, SHUT_RDWR);
    ++inboundEnded_;
    c->done = true;
    return;
  }
  const std::uint32_t number = node->address.nodeNumber;
  c->node = number;
  std::string displaced;
  std::string accepted;
  {
    qn::MutexLock l(m_);
    if (stopped_) {
      ++inboundEnded_;
      c->done = true;
      return;
    }
    if (auto r = refusedFrom_.find(c->source); r != refusedFrom_.end()) {
      accepted = "inbound link from " + c->remote + " accepted (node " + peerName + ") after " +
                 std::to_string(r->second.count) + " refused (" + r->second.why + ")";
      refusedFrom_.erase(r);
    }
    // The peer opened a new link: its older one is dead to it. Said, with
    // both addresses: a second host holding the node's key looks the same.
    if (node->inbound) {
      // A reference of its own, as unregisterLocked empties the slot. That call also queues the
      // old link's Down before the Up below, and the old thread, no longer in the slot, reports
      // nothing more in endLink.
      std::shared_ptr<Connection> old = node->inbound;
      displaced = "a new link from " + c->remote + " presents the certificate of node " + peerName +
                  "; its link from " + old->remote + " is closed";
      unregisterLocked(old);
      closeConnection(*old);
    }
    node->inbound = c;
    pushEvent(*node, EventKind::Up);
  }
  if (!accepted.empty()) problem(number, accepted);
  if (!displaced.empty()) problem(number, displaced);
  deliver(number, *node);
  endLink(c, runLink(*c));
}

void PeerLinkImpl::runOutbound(const std::shared_ptr<Connection>& c) {
  NodeState* n = findNode(c->node);
  const qn::MonoTime now = qn::clock().now();
  std::string why;
  if (n == nullptr) {
    endLink(c, "cannot reach node " + std::to_string(c->node) + ": it is no peer");
    return;
  }
  // Both limits start at the same `now`: if TCP takes 4 s, 6 s are left for TLS and the hellos.
  if (!connectInto(*c, ctx_.get(), n->address, kPurposeLink, now + kConnectTimeout, now + kHandshakeTimeout,
                   &stopping_, &why)) {
    // Once when the node becomes unreachable (or the reason changes, with
    // the attempts so far), not at every attempt while it stays down.
    std::string line;
    {
      qn::MutexLock l(m_);
      if (n->unreachable == 0 || n->unreachableWhy != why) {
        line = "cannot reach node " + n->address.nodeName + ": " + why;
        if (n->unreachable != 0) {
          line +=
              " (" + std::to_string(n->unreachable) + " failed attempts before: " + n->unreachableWhy + ")";
        }
        n->unreachableWhy = why;
        n->unreachable = 0;
      }
      ++n->unreachable;
    }
    // `line` is empty for a repeated failure; endLink then tells no problem but still reports the
    // Down.
    endLink(c, line);
    return;
  }
  std::string reached;
  {
    qn::MutexLock l(m_);
    if (n->unreachable != 0) {
      reached = "node " + n->address.nodeName + " is reachable again after " +
                std::to_string(n->unreachable) + " failed attempts (" + n->unreachableWhy + ")";
      n->unreachable = 0;
      n->unreachableWhy.clear();
    }
    // The slot is tested and the Up queued under one hold of m_, so an Up cannot follow this
    // link's own Down.
    if (n->outbound == c && !stopped_) pushEvent(*n, EventKind::Up);
  }
  if (!reached.empty()) problem(c->node, reached);
  deliver(c->node, *n);
  endLink(c, runLink(*c));
}

void PeerLinkImpl::endLink(const std::shared_ptr<Connection>& c, const std::string& why) {
  // Closed first, so send() refuses the link and no frame joins a queue that nobody empties. The
  // problem is told before the Down is delivered, and only if this call took the link out of its
  // slot.
  closeConnection(*c);
  if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  NodeState* n = findNode(c->node);
  bool reported = false;
  {
    qn::MutexLock l(m_);
    reported = unregisterLocked(c);
  }
  if (reported && !why.empty()) problem(c->node, why);
  if (n != nullptr) deliver(c->node, *n);
  if (!c->outbound) ++inboundEnded_;
  c->done = true;
}

std::string PeerLinkImpl::runLink(Connection& c) {
  // Each round writes until the queue is empty or TLS takes no more, reads until TLS has no more,
  // then sleeps in poll. c.m is held just to look at or change the queue, not during TLS calls, so
  // senders do not wait for the network. An empty result means there is no problem to tell.
  SSL* ssl = c.ssl.get();
  std::vector<std::uint8_t> in;
  // Where the bytes not yet cut into frames begin; moving it on saves an erase for each frame.
  std::size_t inStart = 0;
  std::vector<std::uint8_t> current;  // the frame being written
  std::size_t currentDone = 0;
  NodeState* node = findNode(c.node);
  const std::string peer = "node " + (node != nullptr ? node->address.nodeName : std::to_string(c.node));
  std::uint8_t chunk[kReadChunk];
  // Since when frames wait and the peer has taken no byte of them.
  std::optional<qn::MonoTime> waitingSince;
  for (;;) {
    bool wantWrite = false;
    bool wrote = false;
    {
      qn::MutexLock l(c.m);
      // Frames still queued are dropped with the connection.
      if (c.closed) return "";
    }
    // Writes.
    for (;;) {
      // An encoded frame has at least 5 bytes, so an empty `current` can stand for "no frame in
      // hand".
      if (current.empty()) {
        qn::MutexLock l(c.m);
        if (c.queue.empty()) break;
        current = std::move(c.queue.front());
        c.queue.pop_front();
        currentDone = 0;
      }
      std::size_t written = 0;
      ERR_clear_error();
      // After a WANT result OpenSSL expects the same data again, so `current` and currentDone are
      // kept from round to round.
      int r = SSL_write_ex(ssl, current.data() + currentDone, current.size() - currentDone, &written);
      if (r > 0) {
        currentDone += written;
        wrote = written > 0;
        {
          qn::MutexLock l(c.m);
          c.queuedBytes -= written;
        }
        if (currentDone == current.size()) current.clear();
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        wantWrite = err == SSL_ERROR_WANT_WRITE;
        break;
      }
      return "cannot write to " + peer + tls::sslErrorText();
    }
    // Reads, until TLS has nothing more.
    for (;;) {
      // Reading must go on until TLS wants more: bytes already decrypted inside the SSL object do
      // not make the socket readable, and poll would sleep over them.
      std::size_t got = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl, chunk, sizeof chunk, &got);
      if (r > 0) {
        // An outbound link is read only to notice its end and to let TLS handle its own records;
        // frames travel the other way.
        if (c.outbound) return peer + " sent data on this node's own link";
        in.insert(in.end(), chunk, chunk + got);
        while (in.size() - inStart >= kLengthSize) {
          const std::uint32_t length = getU32(in.data() + inStart);
          // Tested as soon as the prefix is there and before the rest is awaited, so a huge length
          // cannot make `in` grow without bound.
          if (length == 0 || length > kPeerLinkMaxFrame) {
            return peer + " sent a frame of length " + std::to_string(length) + ", not 1 to " +
                   std::to_string(kPeerLinkMaxFrame) + "; link closed";
          }
          if (in.size() - inStart < kLengthSize + length) break;
          std::vector<std::uint8_t> frame(
              in.begin() + static_cast<std::ptrdiff_t>(inStart + kLengthSize),
              in.begin() + static_cast<std::ptrdiff_t>(inStart + kLengthSize + length));
          inStart += kLengthSize + length;
          bool registered = false;
          {
            // The slot test and the push happen under the lock that serveInbound holds when it
            // replaces a link, so a frame of the old link cannot be queued behind the Up of the
            // new one.
            qn::MutexLock l(m_);
            registered = node != nullptr && node->inbound.get() == &c;
            if (registered) pushEvent(*node, EventKind::Frame, std::move(frame));
          }
          if (!registered) return "";
          // The handler normally runs on this thread, so a slow one slows the reading and TCP
          // holds the peer back.
          deliver(c.node, *node);
        }
        // With 12 bytes in `in`, a 9-byte frame leaves inStart at 9 and 3 bytes over. As 9 is more
        // than 6, those 3 move to the front. Waiting until more than half is used keeps each move
        // smaller than what was consumed.
        if (inStart == in.size()) {
          in.clear();
          inStart = 0;
        } else if (inStart > in.size() / 2) {
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inStart));
          inStart = 0;
        }
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_WANT_WRITE) {
        wantWrite = true;
        break;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return peer + " closed the link";
      std::string text = tls::sslErrorText();
      return text.empty() ? peer + " closed the link" : "cannot read from " + peer + text;
    }
    bool pending = !current.empty();
    {
      qn::MutexLock l(c.m);
      pending = pending || !c.queue.empty();
    }
    if (pending) wantWrite = true;
    const qn::MonoTime now = qn::clock().now();
    // The time starts when frames begin to wait and starts anew after a round that wrote
    // something. A peer that takes bytes after 29 s gets another 30 s, but more frames from send()
    // do not extend it.
    if (!pending || wrote || !waitingSince) {
      waitingSince = pending ? std::optional<qn::MonoTime>(now) : std::nullopt;
    } else if (now - *waitingSince >= kStallLimit) {
      return peer + " took nothing from its link for " + std::to_string(kStallLimit / 1s) + " s; link closed";
    }
    // POLLOUT is asked for only when something waits to be written: an idle socket is nearly
    // always writable, and poll would return at once.
    pollfd p[2] = {{c.fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {c.wake, POLLIN, 0}};
    // While frames wait, the stall limit is looked at every slice.
    int rc = ::poll(p, 2, pending ? kPollSliceMs : -1);
    if (rc < 0 && errno != EINTR) return "poll: " + errnoText(errno);
    if (p[1].revents & POLLIN) {
      // Resets the counter; left as it is, it would make each later poll return at once.
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(c.wake, &v, sizeof v);
    }
  }
}

}  // namespace

std::unique_ptr<PeerLink> makePeerLink(const PeerLinkConfig& config, PeerLinkHandler* handler) {
  return std::make_unique<PeerLinkImpl>(config, handler);
}

// Runs wholly on the caller's thread, with no stop flag and no PeerLinkImpl. One deadline covers
// both the TCP and the TLS part, and the connection is closed when `c` goes out of scope.
bool probePeer(const PeerLinkConfig& config, const PeerAddress& peer, std::uint32_t timeoutMs,
               std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  tls::SslCtxPtr ctx = tls::makeLinkContext(config.caFile, config.certFile, config.keyFile, error);
  if (!ctx) return false;
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(timeoutMs);
  Connection c(true);
  if (!connectInto(c, ctx.get(), peer, kPurposeProbe, deadline, deadline, nullptr, error)) return false;
  SSL_shutdown(c.ssl.get());
  return true;
}

}  // namespace tarn
