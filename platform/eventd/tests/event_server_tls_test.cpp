// The event-server stand-in over TLS: frames arrive through the session,
// replies travel inside it, and a sender that does not speak TLS is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qn/eventd/event_server.h"
#include "vtl_test_pki.h"

namespace {

using qn::eventd::EventServer;

// Builds a data frame: the tag, five zero words, the payload length and the length capped at 4,
// with the high byte first. For "\x03one\x01" the last two words are 5 and 4.
std::string Frame(std::string_view payload) {
  std::string f(qn::eventd::kTagData);
  auto put = [&f](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((v >> s) & 0xff));
  };
  std::uint32_t len = static_cast<std::uint32_t>(payload.size());
  put(0), put(0), put(0), put(0), put(0), put(len), put(len < 4 ? len : 4);
  f.append(payload);
  return f;
}

// Polls a condition every millisecond for up to about 10 seconds. The condition is tested before
// the time, so one that already holds succeeds at once.
bool WaitUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vtltest::MakeTempDir();
    ca_ = vtltest::MakeAuthority("Authority");
    vtltest::Cert leaf = vtltest::MakeLeaf(ca_, "server", {"localhost"}, {"127.0.0.1"});
    vtltest::WriteFile(dir_ + "/cert.pem", leaf.certPem());
    vtltest::WriteFile(dir_ + "/key.pem", leaf.keyPem());
    opt_.tlsCertFile = dir_ + "/cert.pem";
    opt_.tlsKeyFile = dir_ + "/key.pem";
  }
  void TearDown() override {
    // The session is freed before its context. SSL_set_fd leaves the socket's ownership with the
    // caller, so fd_ is closed separately.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    server_.reset();
    vtltest::RemoveTree(dir_);
  }
  EventServer& Start() {
    server_ = std::make_unique<EventServer>(opt_);
    std::string error;
    EXPECT_TRUE(server_->start(&error)) << error;
    return *server_;
  }
  // A TLS client that trusts the authority and checks the address.
  bool Connect(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The store takes its own reference to the certificate, so ca_ stays valid and is still
    // released by its owner.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca_.cert.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = vtltest::ConnectLoopback(port);
    ssl_ = SSL_new(ctx_);
    // Has to be set before SSL_connect: the name check is part of verification, so a mismatch
    // makes the handshake fail.
    SSL_set1_host(ssl_, "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  std::string dir_;
  vtltest::Cert ca_;
  qn::eventd::Options opt_;
  std::unique_ptr<EventServer> server_;
  // Null and -1 mean not opened; TearDown depends on this for tests that stop early or do not use
  // TLS.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

TEST_F(TlsServerTest, FramesArriveThroughTheSessionAndRepliesStayInIt) {
  opt_.confirm = true;
  EventServer& s = Start();
  ASSERT_TRUE(Connect(s.port()));
  char reply[16] = {};
  // Nine bytes are the length of "CONNECTED". Reading them through SSL_read shows that the reply
  // came as session data and not as plain bytes on the socket.
  ASSERT_EQ(SSL_read(ssl_, reply, 9), 9);
  EXPECT_EQ(std::string(reply, 9), qn::eventd::kReplyConnected);
  std::string frames = Frame("\x03one\x01") + Frame("\x03two\x01");
  ASSERT_EQ(SSL_write(ssl_, frames.data(), static_cast<int>(frames.size())), static_cast<int>(frames.size()));
  ASSERT_TRUE(s.waitForFrames(2, std::chrono::seconds(10)));
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"\x03one\x01", "\x03two\x01"}));
  EXPECT_EQ(s.stats().tlsHandshakes, 1u);
}

TEST_F(TlsServerTest, SenderWithoutTlsIsClosedAndCounted) {
  EventServer& s = Start();
  // Stored in fd_ so that TearDown closes it, although no TLS session is made.
  fd_ = vtltest::ConnectLoopback(s.port());
  std::string frame = Frame("\x03plain\x01");
  ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  // No frame will arrive to wait for, so the failure count is polled. Once it has risen, a frame
  // count of zero means the plain bytes were not taken as a frame.
  EXPECT_TRUE(WaitUntil([&] { return s.stats().tlsFailures == 1; }));
  EXPECT_EQ(s.stats().frames, 0u);
}

TEST_F(TlsServerTest, UnreadableKeyFailsTheStart) {
  // The certificate path stays valid, so the error has to come from the key.
  opt_.tlsKeyFile = dir_ + "/missing.pem";
  EventServer s(opt_);
  std::string error;
  EXPECT_FALSE(s.start(&error));
  EXPECT_NE(error.find("cannot read the key"), std::string::npos) << error;
}

}  // namespace
