#include "tarn/PeerLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "PeerLinkTls.h"
#include "qn/clock.h"
#include "tarn/DomainCertificates.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Collects what a link end reports; waits are bounded on qn::clock().
class Recorder : public PeerLinkHandler {
 public:
  void peerFrame(std::uint32_t node, std::vector<std::uint8_t> frame) override {
    std::lock_guard<std::mutex> l(m_);
    frames_[node].emplace_back(frame.begin(), frame.end());
    cv_.notify_all();
  }
  void peerUp(std::uint32_t node) override {
    std::lock_guard<std::mutex> l(m_);
    ++ups_[node];
    cv_.notify_all();
  }
  void peerDown(std::uint32_t node) override {
    std::lock_guard<std::mutex> l(m_);
    ++downs_[node];
    cv_.notify_all();
  }
  void peerProblem(std::uint32_t, const std::string& reason) override {
    std::lock_guard<std::mutex> l(m_);
    problems_.push_back(reason);
    cv_.notify_all();
  }

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> l(m_);
    const qn::MonoTime deadline = qn::clock().now() + 20s;
    while (!pred()) {
      if (qn::clock().waitUntil(cv_, l, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  bool waitFrames(std::uint32_t node, std::size_t n) {
    return waitFor([&] { return frames_[node].size() >= n; });
  }
  bool waitDowns(std::uint32_t node, int n) {
    return waitFor([&] { return downs_[node] >= n; });
  }
  bool waitUps(std::uint32_t node, int n) {
    return waitFor([&] { return ups_[node] >= n; });
  }
  bool waitProblem(const std::string& part) {
    return waitFor([&] {
      for (const auto& p : problems_) {
        if (p.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> frames(std::uint32_t node) {
    std::lock_guard<std::mutex> l(m_);
    return frames_[node];
  }
  int ups(std::uint32_t node) {
    std::lock_guard<std::mutex> l(m_);
    return ups_[node];
  }
  int downs(std::uint32_t node) {
    std::lock_guard<std::mutex> l(m_);
    return downs_[node];
  }
  std::string problems() {
    std::lock_guard<std::mutex> l(m_);
    std::string all;
    for (const auto& p : problems_) all += p + "\n";
    return all;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::vector<std::string>> frames_;
  std::map<std::uint32_t, int> ups_;
  std::map<std::uint32_t, int> downs_;
  std::vector<std::string> problems_;
};

class PeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qn-peerlink-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(makeDomainAuthority("Alpha", 30, &ca_, &error)) << error;
    write("ca.pem", ca_.certificatePem);
    for (const char* name : {"n1", "n2", "n3", "stranger"}) issue(ca_, name, name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    std::string error;
    ASSERT_TRUE(writeCredentialFile(path(name), text, 0600, &error)) << error;
  }
  // Credentials for `nodeName` under file stem `stem`, signed by `authority`.
  void issue(const PemCredentials& authority, const std::string& stem, const std::string& nodeName) {
    PemCredentials node;
    std::string error;
    ASSERT_TRUE(issueNodeCertificate(authority, "Alpha", nodeName, 30, &node, &error)) << error;
    write(stem + ".pem", node.certificatePem);
    write(stem + ".key", node.privateKeyPem);
  }

  // The configuration of node `number` of a three-node domain, presenting
  // the credentials `stem`; peers' ports from `ports`.
  PeerLinkConfig config(std::uint32_t number, const std::string& stem) {
    PeerLinkConfig c;
    c.localNodeNumber = number;
    c.localNodeName = "n" + std::to_string(number);
    c.listenAddress = "127.0.0.1";
    c.listenPort = bound_[number];  // a restarted end keeps its port
    c.caFile = path("ca.pem");
    c.certFile = path(stem + ".pem");
    c.keyFile = path(stem + ".key");
    for (std::uint32_t n = 1; n <= 3; ++n) {
      if (n == number) continue;
      c.peers.push_back({n, "n" + std::to_string(n), "127.0.0.1", ports_[n]});
    }
    return c;
  }
  std::unique_ptr<PeerLink> startLink(std::uint32_t number, Recorder* r, const std::string& stem = "") {
    auto link = makePeerLink(config(number, stem.empty() ? "n" + std::to_string(number) : stem), r);
    std::string error;
    EXPECT_TRUE(link->start(&error)) << error;
    ports_[number] = bound_[number] = link->port();
    return link;
  }
  // Nodes 1 and 2 up, each knowing the other's port.
  void startPair(Recorder* r1, Recorder* r2, std::unique_ptr<PeerLink>* l1, std::unique_ptr<PeerLink>* l2) {
    *l1 = startLink(1, r1);
    *l2 = startLink(2, r2);
    l1->reset();
    *l1 = startLink(1, r1);
  }
  static bool sendText(PeerLink& link, std::uint32_t node, const std::string& text,
                       std::string* error = nullptr) {
    std::string scratch;
    return link.send(node, text.data(), text.size(), error ? error : &scratch);
  }

  std::string dir_;
  PemCredentials ca_;
  // Peers' ports (1, refused, until a node has started) and listen ports.
  std::map<std::uint32_t, std::uint16_t> ports_{{1, 1}, {2, 1}, {3, 1}};
  std::map<std::uint32_t, std::uint16_t> bound_;
};

TEST_F(PeerLinkTest, FramesTravelBothWaysInOrder) {
  Recorder r1, r2;
  std::unique_ptr<PeerLink> l1, l2;
  startPair(&r1, &r2, &l1, &l2);
  std::string error;

  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(sendText(*l2, 1, "to1-" + std::to_string(i), &error)) << error;
    ASSERT_TRUE(sendText(*l1, 2, "to2-" + std::to_string(i), &error)) << error;
  }
  const std::string big(kPeerLinkMaxFrame, 'x');
  ASSERT_TRUE(sendText(*l1, 2, big, &error)) << error;
  ASSERT_TRUE(r1.waitFrames(2, kFrames));
  ASSERT_TRUE(r2.waitFrames(1, kFrames + 1));
  const auto at1 = r1.frames(2);
  const auto at2 = r2.frames(1);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(at1[i], "to1-" + std::to_string(i));
    EXPECT_EQ(at2[i], "to2-" + std::to_string(i));
  }
  EXPECT_EQ(at2.back().size(), kPeerLinkMaxFrame);
  EXPECT_GE(r1.ups(2), 1);

  EXPECT_FALSE(l1->send(2, big.data(), big.size() + 1, &error));
  EXPECT_FALSE(l1->send(7, "x", 1, &error));
  EXPECT_NE(error.find("not a peer"), std::string::npos) << error;
}

TEST_F(PeerLinkTest, BrokenLinkIsReportedAndTheNextSendReconnects) {
  Recorder r1, r2;
  std::unique_ptr<PeerLink> l1, l2;
  startPair(&r1, &r2, &l1, &l2);
  std::string error;
  ASSERT_TRUE(sendText(*l1, 2, "first", &error)) << error;
  ASSERT_TRUE(r2.waitFrames(1, 1));

  l2.reset();
  ASSERT_TRUE(r1.waitDowns(2, 1));
  sendText(*l1, 2, "lost", &error);  // queued, or refused when the new link has already failed
  ASSERT_TRUE(r1.waitDowns(2, 2));
  EXPECT_TRUE(r1.waitProblem("cannot reach node n2")) << r1.problems();

  Recorder r2b;
  auto again = startLink(2, &r2b);  // on its old port
  ASSERT_TRUE(sendText(*l1, 2, "second", &error)) << error;
  ASSERT_TRUE(r2b.waitFrames(1, 1));
  EXPECT_EQ(r2b.frames(1)[0], "second");
}

TEST_F(PeerLinkTest, PeerOfAnotherAuthorityIsRefused) {
  PemCredentials other;
  std::string error;
  ASSERT_TRUE(makeDomainAuthority("Alpha", 30, &other, &error)) << error;
  issue(other, "foreign2", "n2");  // right name, wrong issuer
  Recorder r1, r2;
  auto l1 = startLink(1, &r1);
  auto l2 = startLink(2, &r2, "foreign2");
  // Queued, or refused when the refused link has already closed.
  sendText(*l2, 1, "hello", &error);
  EXPECT_TRUE(r2.waitProblem("refused")) << r2.problems();
  EXPECT_TRUE(r2.waitDowns(1, 1));
  EXPECT_TRUE(r1.waitProblem("inbound link from 127.0.0.1:")) << r1.problems();
  EXPECT_TRUE(r1.waitProblem(" refused: handshake failed")) << r1.problems();
  EXPECT_TRUE(r1.frames(2).empty());
  EXPECT_EQ(r1.ups(2), 0);
}

// A node of another authority tries again and again: its refusal is said
// once, and the count when that address is accepted again.
TEST_F(PeerLinkTest, RefusalsFromOneAddressAreSaidOnceWithACount) {
  PemCredentials other;
  std::string error;
  ASSERT_TRUE(makeDomainAuthority("Alpha", 30, &other, &error)) << error;
  issue(other, "foreign2", "n2");
  Recorder r1, r2, r2b;  // outlive the links that report to them
  auto l1 = startLink(1, &r1);
  auto l2 = startLink(2, &r2, "foreign2");
  constexpr int kAttempts = 4;
  for (int i = 1; i <= kAttempts; ++i) {
    sendText(*l2, 1, "hello", &error);
    ASSERT_TRUE(r2.waitDowns(1, i)) << r2.problems();
  }
  l2.reset();
  l2 = startLink(2, &r2b);  // the domain's own node 2, from the same address
  ASSERT_TRUE(sendText(*l2, 1, "through", &error)) << error;
  ASSERT_TRUE(r1.waitFrames(2, 1)) << r1.problems();
  EXPECT_TRUE(
      r1.waitProblem("accepted (node n2) after " + std::to_string(kAttempts) + " refused (handshake failed"))
      << r1.problems();
  const std::string all = r1.problems();
  std::size_t said = 0;
  for (std::size_t at = 0; (at = all.find(" refused: handshake failed", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 1u) << all;
}

TEST_F(PeerLinkTest, CertificateNamingAnotherNodeIsRefused) {
  Recorder r1, r2;
  // Node 1 listens with node 3's certificate: node 2 expects "n1".
  auto l1 = startLink(1, &r1, "n3");
  auto l2 = startLink(2, &r2);
  std::string error;
  // Queued, or refused when the refused link has already closed.
  sendText(*l2, 1, "hello", &error);
  EXPECT_TRUE(r2.waitProblem("does not name node n1")) << r2.problems();
  EXPECT_TRUE(r2.waitDowns(1, 1));

  // A certificate of the domain's authority for a name that is no node.
  l1.reset();
  auto l1b = startLink(1, &r1);
  auto l3 = startLink(3, &r2, "stranger");
  EXPECT_TRUE(sendText(*l3, 1, "hello", &error)) << error;
  EXPECT_TRUE(r1.waitProblem("\"stranger\", which is no other node")) << r1.problems();
}

// A TLS client written here, speaking the link by hand.
class RawClient {
 public:
  RawClient(const std::string& ca, const std::string& cert, const std::string& key, int maxVersion)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
  }
  ~RawClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_connect(ssl_.get()) == 1;
  }
  bool write(const std::vector<std::uint8_t>& bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  bool read(std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    std::size_t done = 0;
    while (done < n) {
      int r = SSL_read(ssl_.get(), buf.data() + done, static_cast<int>(n - done));
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
  // The client's own port (the server sees it as the link's address).
  std::uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The link hello: "QNPL", version 1, purpose 1 (a link).
  static std::vector<std::uint8_t> hello() { return {'Q', 'N', 'P', 'L', 0, 0, 0, 1, 0, 0, 0, 1}; }

 private:
  tls::SslCtxPtr ctx_;
  tls::SslPtr ssl_;
  int fd_ = -1;
};

TEST_F(PeerLinkTest, FrameOfWrongLengthClosesThatLinkOnly) {
  Recorder r1, r2;
  auto l1 = startLink(1, &r1);
  auto l2 = startLink(2, &r2);
  std::string error;
  ASSERT_TRUE(sendText(*l2, 1, "before", &error)) << error;
  ASSERT_TRUE(r1.waitFrames(2, 1));

  RawClient raw(path("ca.pem"), path("n3.pem"), path("n3.key"), 0);
  ASSERT_TRUE(raw.connect(l1->port()));
  ASSERT_TRUE(raw.write(RawClient::hello()));
  ASSERT_TRUE(raw.read(12)) << r1.problems();
  ASSERT_TRUE(raw.write({0, 0, 0, 2, 'o', 'k'}));
  ASSERT_TRUE(r1.waitFrames(3, 1));
  ASSERT_TRUE(raw.write({0xff, 0xff, 0xff, 0xff, 'x'}));
  ASSERT_TRUE(r1.waitDowns(3, 1));
  EXPECT_TRUE(r1.waitProblem("sent a frame of length 4294967295")) << r1.problems();
  EXPECT_FALSE(raw.read(1));  // closed

  ASSERT_TRUE(sendText(*l2, 1, "after", &error)) << error;
  ASSERT_TRUE(r1.waitFrames(2, 2));
  EXPECT_EQ(r1.frames(2)[1], "after");
  EXPECT_EQ(r1.frames(3).size(), 1u);
}

// Waits until `link` has ended `n` inbound connections. The count moves
// without a word to any handler, so it is looked at in short slices.
bool waitInboundEnded(const PeerLink& link, std::uint64_t n) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  const qn::MonoTime deadline = qn::clock().now() + 20s;
  while (link.inboundEnded() < n) {
    const qn::MonoTime now = qn::clock().now();
    if (now >= deadline) return false;
    qn::clock().waitUntil(cv, l, std::min(deadline, now + 1ms));
  }
  return true;
}

// A refusal like the one before it from that address is not told again,
// yet its connection is counted as ended, as is a link that closes.
TEST_F(PeerLinkTest, EveryInboundConnectionEndedIsCountedThoughARepeatedRefusalIsNotTold) {
  Recorder r1;
  auto l1 = startLink(1, &r1);
  EXPECT_EQ(l1->inboundEnded(), 0u);
  constexpr int kAttempts = 3;
  for (int i = 1; i <= kAttempts; ++i) {
    RawClient raw(path("ca.pem"), path("n3.pem"), path("n3.key"), 0);
    ASSERT_TRUE(raw.connect(l1->port()));
    ASSERT_TRUE(raw.write({'Q', 'N', 'P', 'L', 0, 0, 0, 1, 0, 0, 0, 0x12}));
    EXPECT_FALSE(raw.read(1));  // refused: closed by the link end
    ASSERT_TRUE(waitInboundEnded(*l1, static_cast<std::uint64_t>(i))) << l1->inboundEnded();
  }
  const std::string all = r1.problems();
  std::size_t said = 0;
  for (std::size_t at = 0; (at = all.find("unknown purpose", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << all;

  {
    RawClient raw(path("ca.pem"), path("n3.pem"), path("n3.key"), 0);
    ASSERT_TRUE(raw.connect(l1->port()));
    ASSERT_TRUE(raw.write(RawClient::hello()));
    ASSERT_TRUE(raw.read(12)) << r1.problems();
  }
  ASSERT_TRUE(r1.waitDowns(3, 1)) << r1.problems();
  EXPECT_TRUE(waitInboundEnded(*l1, kAttempts + 1)) << l1->inboundEnded();
}

// A peer that closes while frames are still written to it ends the link,
// and never the process (SIGPIPE keeps its default action here).
TEST_F(PeerLinkTest, PeerClosingUnderWritesEndsTheLinkOnly) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ports_[2] = ntohs(a.sin_port);
  // Node 2 by hand: the handshake and the hellos, then it hangs up.
  std::thread peer([&] {
    tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_file(ctx.get(), path("n2.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), path("n2.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx.get(), path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);  // a reconnection is refused at once
    tls::SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    std::uint8_t hello[12];
    if (SSL_accept(ssl.get()) == 1 && SSL_read(ssl.get(), hello, sizeof hello) == 12) {
      SSL_write(ssl.get(), hello, sizeof hello);
    }
    ssl.reset();
    ::close(fd);
  });
  Recorder r1;
  auto l1 = startLink(1, &r1);
  const std::string frame(64 * 1024, 'x');
  std::string error;
  for (int i = 0; i < 200; ++i) sendText(*l1, 2, frame, &error);
  peer.join();
  EXPECT_TRUE(r1.waitDowns(2, 1)) << r1.problems();
}

// A peer that takes the connection and never answers costs the sender
// nothing: send() returns at once with the frame queued, and the link ends
// with peerDown once its handshake time is over.
TEST_F(PeerLinkTest, SilentPeerNeverHoldsTheSender) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ports_[2] = ntohs(a.sin_port);
  Recorder r1;
  auto l1 = startLink(1, &r1);
  qn::ScopedVirtualClock clock;
  std::string error;
  auto sent = std::async(std::launch::async, [&] { return sendText(*l1, 2, "hello", &error); });
  // Only a guard: a send that waited for the peer would wait for ever here.
  const bool returned = sent.wait_for(10s) == std::future_status::ready;
  if (!returned) clock->advance(60s);
  ASSERT_TRUE(returned);
  EXPECT_TRUE(sent.get()) << error;
  const int silent = ::accept(listener, nullptr, nullptr);  // the link's thread has connected
  ASSERT_GE(silent, 0);
  EXPECT_EQ(r1.ups(2), 0);
  clock->advance(11s);  // past the handshake limit
  EXPECT_TRUE(r1.waitDowns(2, 1));
  EXPECT_TRUE(r1.waitProblem("cannot reach node n2")) << r1.problems();
  ::close(silent);
  ::close(listener);
}

// A peer that is connected but takes nothing (its machine cut off, or its
// moxad stopped while its kernel still acknowledges) never holds a sender:
// once its queue is full a send to it fails at once, a send to another node
// goes out meanwhile, and the link's own thread closes the link once the
// peer took nothing for 30 s.
TEST_F(PeerLinkTest, APeerThatTakesNothingNeverHoldsASender) {
  struct Stuck : Recorder {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    void peerFrame(std::uint32_t, std::vector<std::uint8_t>) override { gate.wait(); }
  };
  Recorder r1, r3;
  Stuck r2;
  auto l2 = startLink(2, &r2);
  auto l3 = startLink(3, &r3);
  auto l1 = startLink(1, &r1);
  qn::ScopedVirtualClock clock;
  std::string error;
  ASSERT_TRUE(sendText(*l1, 2, "first", &error)) << error;  // node 2 now reads no more
  ASSERT_TRUE(r1.waitUps(2, 1));
  const std::string big(kPeerLinkMaxFrame, 'x');
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 16; ++i) {
      if (!sendText(*l1, 2, big, &error)) return true;
    }
    return false;
  });
  // Time does not move: a sender that waited for room would wait here.
  const bool returned = sender.wait_for(60s) == std::future_status::ready;
  if (!returned) clock->advance(60s);
  ASSERT_TRUE(returned) << "the sender waits for a peer that takes nothing";
  EXPECT_TRUE(sender.get());
  EXPECT_NE(error.find("the link to node n2 is full"), std::string::npos) << error;
  ASSERT_TRUE(sendText(*l1, 3, "meanwhile", &error)) << error;
  EXPECT_TRUE(r3.waitFrames(1, 1));
  EXPECT_EQ(r3.frames(1), std::vector<std::string>{"meanwhile"});
  for (int i = 0; i < 100 && r1.downs(2) == 0; ++i) {
    clock->advance(5s);
    std::this_thread::sleep_for(50ms);
  }
  r2.release.set_value();
  EXPECT_TRUE(r1.waitDowns(2, 1));
  EXPECT_TRUE(r1.waitProblem("node n2 took nothing from its link for 30 s; link closed")) << r1.problems();
}

// One host filling the handshake slots with connections that say nothing
// keeps no node of the domain out.
TEST_F(PeerLinkTest, SilentConnectionsFromOneAddressLeaveRoomForPeers) {
  // Node 2's handler sends from peerProblem, as a handler may.
  struct Sending : Recorder {
    std::atomic<PeerLink*> link{nullptr};
    void peerProblem(std::uint32_t node, const std::string& reason) override {
      Recorder::peerProblem(node, reason);
      std::string error;
      if (PeerLink* l = link.load()) l->send(1, "?", 1, &error);
    }
  };
  Recorder r1;
  Sending r2;
  std::unique_ptr<PeerLink> l1, l2;
  startPair(&r1, &r2, &l1, &l2);
  r2.link = l2.get();
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2, not the peers' address
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l2->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  EXPECT_TRUE(r2.waitProblem("too many connections in their handshake; the one from 127.0.0.2:"))
      << r2.problems();
  std::string error;
  ASSERT_TRUE(sendText(*l1, 2, "through", &error)) << error;
  EXPECT_TRUE(r2.waitFrames(1, 1)) << r2.problems();
  EXPECT_TRUE(r1.waitFrames(2, 1));  // node 2's handler was not held
  for (int fd : silent) ::close(fd);
  r2.link = nullptr;
}

// A second link presenting a node's certificate takes the place of the
// first: said, with both links' addresses.
TEST_F(PeerLinkTest, ASecondLinkWithANodesCertificateDisplacesTheFirstAndIsLogged) {
  Recorder r1;
  auto l1 = startLink(1, &r1);
  RawClient first(path("ca.pem"), path("n2.pem"), path("n2.key"), 0);
  ASSERT_TRUE(first.connect(l1->port()));
  ASSERT_TRUE(first.write(RawClient::hello()));
  ASSERT_TRUE(first.read(12));
  ASSERT_TRUE(r1.waitUps(2, 1));
  RawClient second(path("ca.pem"), path("n2.pem"), path("n2.key"), 0);
  ASSERT_TRUE(second.connect(l1->port()));
  ASSERT_TRUE(second.write(RawClient::hello()));
  ASSERT_TRUE(second.read(12));
  ASSERT_TRUE(r1.waitProblem("presents the certificate of node n2")) << r1.problems();
  const std::string all = r1.problems();
  const std::string a = "127.0.0.1:" + std::to_string(second.localPort());
  const std::string b = "127.0.0.1:" + std::to_string(first.localPort());
  EXPECT_NE(all.find("a new link from " + a + " presents the certificate of node n2; its link from " + b +
                     " is closed"),
            std::string::npos)
      << all;
  EXPECT_FALSE(first.read(1)) << "the first link is closed";
}

// A node that stays down is said once with the reason, not at every
// attempt; when it is reached again, the count of failed attempts is said.
TEST_F(PeerLinkTest, AnUnreachableNodeIsSaidOncePerChangeWithACount) {
  Recorder r1, r2, r2b;  // outlive the links that report to them
  auto l2 = startLink(2, &r2);
  l2.reset();  // node 2's port is known and refuses
  auto l1 = startLink(1, &r1);
  std::string error;
  constexpr int kAttempts = 4;
  for (int i = 1; i <= kAttempts; ++i) {
    sendText(*l1, 2, "lost", &error);  // queued, or refused when the last link has already failed
    ASSERT_TRUE(r1.waitDowns(2, i)) << r1.problems();
  }
  const auto said = [&](const std::string& part) {
    const std::string all = r1.problems();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = all.find(part, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(said("cannot reach node n2: "), 1u) << r1.problems();

  l2 = startLink(2, &r2b);  // on its old port
  ASSERT_TRUE(sendText(*l1, 2, "through", &error)) << error;
  ASSERT_TRUE(r2b.waitFrames(1, 1)) << r1.problems();
  EXPECT_TRUE(
      r1.waitProblem("node n2 is reachable again after " + std::to_string(kAttempts) + " failed attempts"))
      << r1.problems();
  EXPECT_EQ(said("cannot reach node n2: "), 1u) << r1.problems();
}

TEST_F(PeerLinkTest, OldTlsVersionsAreRefused) {
  Recorder r1;
  auto l1 = startLink(1, &r1);
  RawClient old(path("ca.pem"), path("n2.pem"), path("n2.key"), TLS1_1_VERSION);
  EXPECT_FALSE(old.connect(l1->port()));
  EXPECT_TRUE(r1.waitProblem("handshake failed")) << r1.problems();
  RawClient current(path("ca.pem"), path("n2.pem"), path("n2.key"), TLS1_2_VERSION);
  EXPECT_TRUE(current.connect(l1->port()));
}

TEST_F(PeerLinkTest, ProbeChecksThePeerWithoutALink) {
  Recorder r1;
  auto l1 = startLink(1, &r1);
  std::string error;
  const PeerLinkConfig c2 = config(2, "n2");
  EXPECT_TRUE(probePeer(c2, {1, "n1", "127.0.0.1", l1->port()}, 5000, &error)) << error;
  EXPECT_EQ(r1.ups(2), 0);
  EXPECT_FALSE(probePeer(c2, {1, "n3", "127.0.0.1", l1->port()}, 5000, &error));
  EXPECT_NE(error.find("does not name node n3"), std::string::npos) << error;
  const std::uint16_t port = l1->port();
  l1.reset();
  EXPECT_FALSE(probePeer(c2, {1, "n1", "127.0.0.1", port}, 5000, &error));
}

TEST_F(PeerLinkTest, StartFailsWithoutCertificates) {
  Recorder r;
  auto c = config(1, "n1");
  c.keyFile = path("missing.key");
  auto link = makePeerLink(c, &r);
  std::string error;
  EXPECT_FALSE(link->start(&error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
  c = config(1, "n1");
  c.keyFile = path("n2.key");
  link = makePeerLink(c, &r);
  EXPECT_FALSE(link->start(&error));
  EXPECT_NE(error.find("n2.key"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarn
