// The SSL transport end to end: a delivery handle sends to the event-server
// stand-in over TLS, through the SSL library built in platform/vtlssl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../ssl/tests/ed_vtl_test_util.h"
#include "../../../util/tests/ed_test_clock.h"
#include "ed_vtl.h"
#include "qn_test/case_print.h"
extern "C" {
#include "ed_vtl_internal.h"
}
#include "qn/eventd/event_server.h"
#include "socket_test_support.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_socket_receive.h"
#include "vek_socket_transport.h"
#include "vtl_test_pki.h"

namespace {

using qn::eventd::EventServer;

// The number makes each text different, so a lost, doubled or reordered event shows when the tests
// compare whole vectors. Event(1) is "Cls;severity=WARNING;n=1", 24 characters.
std::string Event(int i) { return "Cls;severity=WARNING;n=" + std::to_string(i); }
// The text as the server hands it back: delivery has added ";END\n", while the marker byte in
// front and the delimiter byte behind are already gone. That is why a successful put is expected
// to return this size plus 2: for event 1 that is 24 + 5 + 2 = 31.
std::string Arrived(int i) { return Event(i) + ";END\n"; }

// Describes one server for Server() to build. The default value is a server the client accepts, so
// a case needs to change just the property it is about.
struct ServerCert {
  enum Kind { kGood, kOtherAuthority, kOtherName } kind = kGood;
  vtltest::KeyType key = vtltest::KeyType::kEc;
  std::string ciphers;     // TLS 1.2 suites the server offers ("" = default)
  std::string maxVersion;  // "" = newest
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ServerCert. Without it a failing parameterised case would print as raw bytes.
void PrintTo(const ServerCert& s, std::ostream* os) {
  qn_test::printFields(os, "kind", s.kind, "key", s.key, "ciphers", s.ciphers, "maxVersion", s.maxVersion);
}

// Holds the certificates, servers and handles of one test. Server() must run before Handle(),
// because the configuration needs the port the server was given at its start.
class SslTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ed_vtl_set_library_path(VTL7SSL_PATH));
    ca_ = vtltest::MakeAuthority("Event Authority");
    // The client's keystore gets the authority alone and no certificate of its own, since the
    // client verifies the server and does not identify itself. The configurations call this place
    // /etc/vek/client; the temporary root stands in front of that path.
    vtltest::WriteKeystore((root_.dir() / "etc/vek/client").string(), {&ca_}, nullptr);
  }
  // The handles go first, while the servers they are connected to still run. A test must not
  // destroy a handle that is in handles_, or it would be destroyed twice.
  void TearDown() override {
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    servers_.clear();
  }

  // Issues a certificate as described, starts a server with it and returns a reference that stays
  // valid when more servers are added: the vector moves its unique_ptrs, not the servers.
  EventServer& Server(const ServerCert& how) {
    // A fresh authority is made for the stranger, so its signature cannot be checked with what the
    // client's keystore holds.
    vtltest::Cert issuer = how.kind == ServerCert::kOtherAuthority ? vtltest::MakeAuthority("Stranger") : ca_;
    std::vector<std::string> ips = how.kind == ServerCert::kOtherName ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"127.0.0.1"};
    std::vector<std::string> names = how.kind == ServerCert::kOtherName
                                         ? std::vector<std::string>{"elsewhere.invalid"}
                                         : std::vector<std::string>{"localhost"};
    vtltest::Cert leaf = vtltest::MakeLeaf(issuer, "event server", names, ips, how.key);
    // The count before the insertion numbers the files, server0.pem and server0.key for the first
    // server, so a second server does not overwrite the first one's certificate.
    std::string n = std::to_string(servers_.size());
    std::string cert = (root_.dir() / ("server" + n + ".pem")).string();
    std::string key = (root_.dir() / ("server" + n + ".key")).string();
    vtltest::WriteFile(cert, leaf.certPem());
    vtltest::WriteFile(key, leaf.keyPem());
    qn::eventd::Options opt;
    opt.tlsCertFile = cert;
    opt.tlsKeyFile = key;
    opt.tlsCiphers = how.ciphers;
    opt.tlsMaxVersion = how.maxVersion;
    servers_.push_back(std::make_unique<EventServer>(opt));
    std::string error;
    EXPECT_TRUE(servers_.back()->start(&error)) << error;
    return *servers_.back();
  }

  // Writes a configuration for one SSL channel and creates a send handle from it. A null result is
  // handed back without being stored, so callers have to assert on it before use.
  VekHandle* Handle(uint16_t port, std::vector<std::string> extra = {}) {
    // The extra lines stand in front because the first value of a key counts, which lets a test
    // override one of the defaults below.
    std::vector<std::string> lines = extra;
    for (const char* l : {"BufferEvents=NO", "TransportList=s", "sType=SSL", "RetryInterval=3", "sChannels=c",
                          "cServerLocation=127.0.0.1", "cSSLKeystore=/etc/vek/client"})
      lines.push_back(l);
    lines.push_back("cPort=" + std::to_string(port));
    std::string conf = root_.Write("vek" + std::to_string(handles_.size()) + ".conf", lines);
    VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }

  // Flattens the received frames into single events. One frame may carry several events, so
  // comparing frames directly would depend on how the events were grouped.
  static std::vector<std::string> Events(const EventServer& s) {
    std::vector<std::string> out;
    for (const auto& f : s.frames())
      for (auto& e : EventServer::SplitEvents(f)) out.push_back(e);
    return out;
  }

  // Declared first and therefore destroyed last, after the servers whose certificate and key files
  // lie beneath it.
  edsock::TempRoot root_;
  vtltest::Cert ca_;
  std::vector<std::unique_ptr<EventServer>> servers_;
  std::vector<VekHandle*> handles_;
};

// ConnectionMode=co keeps the connection open between puts, which is why twenty events may cost
// one handshake and no more.
TEST_F(SslTransportTest, ServerOfTheAuthorityGetsTheEventsInOrder) {
  EventServer& s = Server({});
  VekHandle* h = Handle(s.port(), {"ConnectionMode=co"});
  ASSERT_NE(h, nullptr);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(vek_put_event(h, Event(i).c_str()), static_cast<int>(Arrived(i).size()) + 2);
    want.push_back(Arrived(i));
  }
  // A returned put says that the client has written, not that the server has read. The comparison
  // has to wait until the server has counted all 20 frames.
  ASSERT_TRUE(edsock::WaitUntil([&] { return s.stats().frames >= 20; }));
  EXPECT_EQ(Events(s), want);
  EXPECT_EQ(s.stats().tlsHandshakes, 1u) << "one session carries every event";
  EXPECT_EQ(s.stats().tlsFailures, 0u);
}

// With TimeoutCTS=yes the put waits for the server's confirmation before it sends. A positive
// result therefore shows that the client read the reply through the TLS session as well as writing
// to it.
TEST_F(SslTransportTest, ConfirmationArrivesInsideTheSession) {
  EventServer& s = Server({});
  s.setConfirm(true);
  VekHandle* h = Handle(s.port(), {"TimeoutCTS=yes"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, Event(1).c_str()), static_cast<int>(Arrived(1).size()) + 2);
  ASSERT_TRUE(edsock::WaitUntil([&] { return s.stats().frames >= 1; }));
  EXPECT_EQ(Events(s), std::vector<std::string>{Arrived(1)});
}

struct Refusal {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  ServerCert server;
  int code;  // the SSL library's result the client reports
};

void PrintTo(const Refusal& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "server", c.server, "code", c.code);
}

class SslRefusal : public SslTransportTest, public ::testing::WithParamInterface<Refusal> {};

// Looks at a refusal from three sides: the put fails, the server counts a failed handshake and no
// frame, and the trace names the exact result code. The code tells the cases apart, since the
// other signs are the same for each.
TEST_P(SslRefusal, ServerIsRefusedWithTheClientsErrorAndGetsNoEvent) {
  // Capturing starts before the handle exists, so the messages of its first connection attempt are
  // included.
  edvtltest::TraceCapture trace(root_.dir().string());
  EventServer& s = Server(GetParam().server);
  VekHandle* h = Handle(s.port(), {"ConnectionMode=co"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, Event(1).c_str()), -1) << "not delivered";
  // The server notices the broken handshake in its own time. Waiting for the failure count first
  // makes the zeros checked below final and not merely early.
  ASSERT_TRUE(edsock::WaitUntil([&] { return s.stats().tlsFailures >= 1; }))
      << "the client ended the handshake";
  EXPECT_EQ(s.stats().frames, 0u);
  EXPECT_EQ(s.stats().tlsHandshakes, 0u);
  auto* l = static_cast<SocketLocal*>(h->currentTransport->info->localHandle);
  EXPECT_EQ(l->ipch, nullptr) << "the refused connection is closed";
  std::string failed = "ed_vtl_secure_soc_init failed, rc=" + std::to_string(GetParam().code);
  EXPECT_TRUE(trace.Has(failed)) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SslRefusal,
    ::testing::Values(Refusal{"OtherAuthority",
                              {ServerCert::kOtherAuthority, vtltest::KeyType::kEc, "", ""},
                              VTL_RC_PEER_UNTRUSTED},
                      Refusal{"OtherHostName",
                              {ServerCert::kOtherName, vtltest::KeyType::kEc, "", ""},
                              VTL_RC_PEER_NAME_MISMATCH},
                      // Plain RSA key exchange with CBC: no suite the client offers.
                      Refusal{"WeakSuiteOnly",
                              {ServerCert::kGood, vtltest::KeyType::kRsa, "AES128-SHA", "1.2"},
                              VTL_RC_PROTOCOL_REFUSED}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// A list with nothing but RC4 and DES suites does not stop the handle from being created; the put
// is what fails. The server itself has default settings, so the refusal comes from the client's
// list.
TEST_F(SslTransportTest, CipherListOfWeakSuitesSendsNothing) {
  EventServer& s = Server({});
  VekHandle* h = Handle(s.port(), {"cSSLCipherList=SSL_RSA_WITH_RC4_128_MD5,SSL_RSA_WITH_DES_CBC_SHA"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, Event(1).c_str()), -1) << "not delivered";
  EXPECT_EQ(s.stats().frames, 0u);
  EXPECT_EQ(s.stats().tlsHandshakes, 0u);
}

// The callback is a plain function without a context argument, so its calls have to be counted in
// a global. The test resets it right before the put.
int g_validator_calls = 0;
// Both results are nonzero and so both reject; 7 or 8 merely depends on whether the certificate
// had a subject common name.
int RejectAll(EdCertInfo info) {
  ++g_validator_calls;
  return info.subject_cn ? 7 : 8;
}

TEST_F(SslTransportTest, RejectingValidatorClosesTheConnection) {
  EventServer& s = Server({});
  VekHandle* h = Handle(s.port());
  ASSERT_NE(h, nullptr);
  void* address = nullptr;
  // The registration takes a void pointer, and C++ does not guarantee a cast from a function
  // pointer to one. Copying the bytes avoids the cast and relies on both having the same size, as
  // they do on POSIX systems.
  auto fn = &RejectAll;
  memcpy(&address, &fn, sizeof address);
  ASSERT_EQ(vek_register_validate_certificate_callback(h, address), 0);
  g_validator_calls = 0;
  EXPECT_EQ(vek_put_event(h, Event(1).c_str()), -1) << "not delivered";
  // Exactly one call shows that the rejection ended the put, with no second handshake tried behind
  // it.
  EXPECT_EQ(g_validator_calls, 1);
  EXPECT_EQ(s.stats().frames, 0u);
  auto* l = static_cast<SocketLocal*>(h->currentTransport->info->localHandle);
  EXPECT_EQ(l->ipch, nullptr);
}

// Here the roles are turned round: the transport is the TLS server and the test plays the sender.
// The client's handshake completes before the test first calls socket_receiveOnTransport, so the
// receiver must answer it by itself, outside that call.
TEST_F(SslTransportTest, ReceiverRunsTheHandshakeForItsSenders) {
  edtest::EdVirtualClock clock(edtest::EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  vtltest::Cert leaf = vtltest::MakeLeaf(ca_, "receiver", {"localhost"}, {"127.0.0.1"});
  vtltest::WriteKeystore((root_.dir() / "etc/vek/server").string(), {&ca_}, &leaf);
  // A free port for the receiver.
  EventServer spare(qn::eventd::Options{});
  std::string error;
  ASSERT_TRUE(spare.start(&error));
  uint16_t port = spare.port();
  spare.stop();
  std::string conf =
      root_.Write("rcv.conf", {"BufferEvents=NO", "TransportList=s", "sType=SSL", "sChannels=r",
                               "rServerLocation=127.0.0.1", "rPort=" + std::to_string(port),
                               "rSSLKeystore=/etc/vek/server", "AllowedSenders=127.0.0.1"});
  // Keeps what the receiver prints while starting out of the test output. GoogleTest allows one
  // capture at a time, so the matching GetCapturedStdout has to follow.
  testing::internal::CaptureStdout();
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  TransportInfo* info = h->currentTransport->info;
  socket_openTransport(info);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(static_cast<SocketLocal*>(info->localHandle)->receivers_started, 1);

  // The sender: a client connection secured as the transport secures its own.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  // The port is passed separately in network byte order; the one inside the address stays zero.
  eipc_handle* c = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&a), sizeof a, htons(port), &err);
  ASSERT_NE(c, nullptr);
  // No transport made this connection, so the test sets the SSL fields by hand. They have to be in
  // place before the preparation and the handshake, in that order.
  c->ssl.secured = 1;
  c->ssl.owns_env = 1;
  EdVtlTarget client{};
  client.host = "127.0.0.1";
  client.key_store = "/etc/vek/client";
  ASSERT_EQ(ed_vtl_prepare_eipc_handle(&c->ssl, &client, ED_VTL_CLIENT), 0);
  ASSERT_EQ(eipc_secure_handshake(c, nullptr), 0);
  // Byte 0x03 marks the start and 0x01 the end. The receiver drops the first and keeps the second,
  // so 15 bytes go out and 14 are expected back.
  std::string payload =
      "\x03"
      "secured event\x01";
  ASSERT_EQ(eipc_send(c, payload.data(), static_cast<long>(payload.size()), 0, 0, &err), 0);
  std::string got;
  // The receive call gives a count of zero or less while nothing has arrived, so it is repeated.
  // The text is copied out before the buffer is freed, and the buffer is the caller's to free
  // unless it is marked as adopted.
  ASSERT_TRUE(edsock::WaitUntil([&] {
    TransportData d{};
    int n = socket_receiveOnTransport(info, &d);
    if (n > 0) got.assign(d.data, static_cast<size_t>(n));
    if (d.data && !d.adopted) free(d.data);
    return n > 0;
  }));
  EXPECT_EQ(got, "secured event\x01");
  eipc_destroy_handle(c);
  // Closed here while the virtual clock and poll still exist. TearDown destroys the handle later,
  // when these locals are gone.
  socket_closeTransport(info);
}

// A server that takes the connection but never answers the handshake must
// not hold the sender for ever.
TEST_F(SslTransportTest, SilentServerFailsTheHandshakeInsteadOfHoldingTheSender) {
  edtest::EdVirtualClock clock(edtest::EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks a free port; getsockname below reads back which
  // one.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0) << "connections complete in the backlog and are never served";
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  VekHandle* h = Handle(ntohs(a.sin_port), {"ConnectionMode=co"});
  ASSERT_NE(h, nullptr);
  std::atomic<bool> done{false};
  int sent = 0;
  // The put runs in its own thread so that an endless wait can be seen and ended. done is atomic
  // because it is polled meanwhile; sent is plain because it is read after the join.
  std::thread sender([&] {
    sent = vek_put_event(h, Event(1).c_str());
    done = true;
  });
  // The outcome is stored and checked after the join. An assertion that returned from here would
  // destroy a joinable thread, which terminates the program.
  bool returned = edsock::WaitUntil([&] { return done.load(); });
  ::close(listener);  // resets a handshake still waiting
  sender.join();
  EXPECT_TRUE(returned) << "the handshake waited for the server without limit";
  EXPECT_EQ(sent, -1) << "not delivered";
}

// The waits without limit that the framing layer asks for, and how many of
// them would also end on input.
struct UnboundedWaits {
  // The counters are cleared before the hook goes in, so a wait counted by another thread cannot
  // be wiped. Waits made before the object exists are not counted.
  UnboundedWaits() {
    all() = 0;
    onInput() = 0;
    eipc_set_poll(&Poll);
  }
  ~UnboundedWaits() { eipc_set_poll(nullptr); }
  // The hook is a plain function pointer and cannot reach an object, so the counters are static.
  // They are atomic because the writing thread raises them while the test reads.
  static std::atomic<int>& all() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& onInput() {
    static std::atomic<int> n{0};
    return n;
  }
  // A negative timeout means no limit to poll. The call is passed on unchanged, so counting does
  // not alter how the wait behaves.
  static int Poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
    if (timeout_ms < 0) {
      ++all();
      if (n == 1 && (fds[0].events & POLLIN)) ++onInput();
    }
    return ::poll(fds, n, timeout_ms);
  }
};

// A secured write the socket cannot take yet waits for room, not for the
// partner's bytes: those are there at once (a reply inside the session) and
// would turn the wait into a busy loop.
TEST_F(SslTransportTest, BlockedSecureWriteWaitsForRoomNotForTheRepliesWaiting) {
  // No delivery handle is made in this test, so the SSL layer is initialised directly.
  ASSERT_EQ(ed_vtl_init(), 0);
  EventServer& s = Server({});
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  eipc_handle* c =
      eipc_create_remote_client(reinterpret_cast<sockaddr*>(&a), sizeof a, htons(s.port()), &err);
  ASSERT_NE(c, nullptr);
  c->ssl.secured = 1;
  c->ssl.owns_env = 1;
  ASSERT_EQ(fd_set_async(c->fd), 0) << "as the transport runs its connections";
  int small = 4096;  // a fixed send buffer, so the stalled server's socket fills soon
  ASSERT_EQ(::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EdVtlTarget client{};
  client.host = "127.0.0.1";
  client.key_store = "/etc/vek/client";
  ASSERT_EQ(ed_vtl_prepare_eipc_handle(&c->ssl, &client, ED_VTL_CLIENT), 0);
  ASSERT_EQ(eipc_secure_handshake(c, nullptr), 0);
  // The client can finish its handshake before the server has finished its own side. Stalling the
  // server earlier could catch it in the middle.
  ASSERT_TRUE(edsock::WaitUntil([&] { return s.stats().tlsHandshakes >= 1; }));
  // The order matters: the server first stops reading, then sends its reply, and the test waits
  // until the reply lies unread in the client's socket. The write thus starts with input already
  // waiting, the case that would spin.
  s.setMode(qn::eventd::Mode::kStall);
  s.sendToAll(EIPC_REPLY_CONNECTED);
  ASSERT_TRUE(edsock::WaitUntil([&] { return edsock::Readable(c->fd); }));
  UnboundedWaits waits;
  std::string payload(900 * 1024, 'e');  // more than the stalled server's socket takes
  payload.back() = '\x01';
  // Starts at 1 so that the 0 of a successful send cannot be mistaken for the initial value.
  std::atomic<int> sent{1};
  std::thread writer([&] {
    int e = 0;
    sent = eipc_send(c, payload.data(), static_cast<long>(payload.size()), 0, 0, &e);
  });
  ASSERT_TRUE(edsock::WaitUntil([&] { return UnboundedWaits::all() >= 1; })) << "the write has to wait";
  // Read before the server resumes, so the figure belongs to the stalled phase. Switching back to
  // kAccept then drains the socket and lets the writer finish.
  int on_input = UnboundedWaits::onInput();
  s.setMode(qn::eventd::Mode::kAccept);
  writer.join();
  EXPECT_EQ(on_input, 0);
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(edsock::WaitUntil([&] { return s.stats().frames >= 1; }));
  eipc_destroy_handle(c);
}

// After a stop the receiver's server ends by itself; the connections it had
// pooled are still read until the close, so the SSL environment their
// sessions were made from must stay alive with them.
TEST_F(SslTransportTest, PooledSessionKeepsItsEnvironmentAfterTheServerEnded) {
  edtest::EdVirtualClock clock(edtest::EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  vtltest::Cert leaf = vtltest::MakeLeaf(ca_, "receiver", {"localhost"}, {"127.0.0.1"});
  vtltest::WriteKeystore((root_.dir() / "etc/vek/server").string(), {&ca_}, &leaf);
  EventServer spare(qn::eventd::Options{});
  std::string error;
  ASSERT_TRUE(spare.start(&error));
  uint16_t port = spare.port();
  spare.stop();
  std::string conf =
      root_.Write("rcv.conf", {"BufferEvents=NO", "TransportList=s", "sType=SSL", "sChannels=r",
                               "rServerLocation=127.0.0.1", "rPort=" + std::to_string(port),
                               "rSSLKeystore=/etc/vek/server", "AllowedSenders=127.0.0.1"});
  testing::internal::CaptureStdout();
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  TransportInfo* info = h->currentTransport->info;
  socket_openTransport(info);
  testing::internal::GetCapturedStdout();
  auto* l = static_cast<SocketLocal*>(info->localHandle);
  ASSERT_EQ(l->receivers_started, 1);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  eipc_handle* c = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&a), sizeof a, htons(port), &err);
  ASSERT_NE(c, nullptr);
  c->ssl.secured = 1;
  c->ssl.owns_env = 1;
  EdVtlTarget client{};
  client.host = "127.0.0.1";
  client.key_store = "/etc/vek/client";
  ASSERT_EQ(ed_vtl_prepare_eipc_handle(&c->ssl, &client, ED_VTL_CLIENT), 0);
  ASSERT_EQ(eipc_secure_handshake(c, nullptr), 0);
  // Returns the next event, or an empty text when the wait runs out, in which case the caller's
  // comparison fails too.
  auto receive = [&] {
    std::string got;
    EXPECT_TRUE(edsock::WaitUntil([&] {
      TransportData d{};
      int n = socket_receiveOnTransport(info, &d);
      if (n > 0) got.assign(d.data, static_cast<size_t>(n));
      if (d.data && !d.adopted) free(d.data);
      return n > 0;
    }));
    return got;
  };
  auto send = [&](const std::string& payload) {
    return eipc_send(c, payload.data(), static_cast<long>(payload.size()), 0, 0, &err);
  };
  // The literal is in two parts because a hex escape takes in all hex digits that follow it:
  // "\x03first" would begin with the single character \x03f.
  ASSERT_EQ(send("\x03"
                 "first event\x01"),
            0);
  EXPECT_EQ(receive(), "first event\x01");

  ASSERT_EQ(socket_stop_receivers(info, 0), 0);
  auto* r = static_cast<SocketReceiver*>(l->receivers[0]);
  // The receiver clears this pointer from its own thread, hence the atomic load. Going on sooner
  // would test the session while the server still existed.
  ASSERT_TRUE(edsock::WaitUntil([&] { return __atomic_load_n(&r->server, __ATOMIC_ACQUIRE) == nullptr; }))
      << "the stopped receiver ends its server";
  // Takes the first pooled connection and gives the iterator back at once; the element belongs to
  // the pool and stays usable.
  edc_pool_iter* it = EDC_init_pool_browse(static_cast<edc_pool*>(l->pool));
  auto* e = static_cast<EDC_IPC_POOL_ELT*>(EDC_pool_browse_next(it));
  EDC_free_pool_iterator(it);
  ASSERT_NE(e, nullptr) << "the sender's connection stays pooled";
  // Starts at -1 so that a query which wrote nothing could not pass for a server session. The
  // query itself needs a living environment.
  int type = -1;
  EXPECT_EQ(ed_vtl_functions()->attribute_get_enum(e->handle->ssl.env, VTL_ATTR_SESSION_TYPE, &type), VTL_OK);
  EXPECT_EQ(type, VTL_SESSION_SERVER);
  // Reading the attribute is not enough: a further event has to pass through the old session and
  // be decrypted.
  ASSERT_EQ(send("\x03"
                 "late event\x01"),
            0);
  EXPECT_EQ(receive(), "late event\x01");
  eipc_destroy_handle(c);
  socket_closeTransport(info);
}

}  // namespace
