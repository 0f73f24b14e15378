// The socket transport's receive side end to end: a receive handle listens
// on loopback, senders connect with the client's framing, and the handle
// hands out what they sent. Virtual time: the accept threads' idle sleeps
// and the receive polls take no real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../util/tests/ed_test_clock.h"
#include "eipc.h"
#include "socket_test_support.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_socket_receive.h"
#include "vek_socket_transport.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"
#include "qn_test/free_port.h"

namespace {

using edtest::EdVirtualClock;

// A loopback port nobody listens on (0 after a failure the test reports).
using qn_test::freePort;

// A sender: a client connection of the framing layer.
struct Sender {
  // The address leaves its port at 0 because the port is passed separately, in network byte order.
  // The error code is dropped; tests look at the handle instead.
  explicit Sender(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    handle = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&a), sizeof a, htons(port), &err);
  }
  ~Sender() { eipc_destroy_handle(handle); }
  // The payload must bring its own marks: \x03 in front and \x01 after each event. Without a
  // connection it returns false and sends nothing.
  bool Send(const std::string& payload) {
    int err = 0;
    return handle && eipc_send(handle, payload.data(), static_cast<long>(payload.size()), 0, 0, &err) == 0;
  }
  // True once the receiver has closed this connection.
  bool ClosedByPeer() {
    // Readable is also true for waiting data, so only a recv of 0 bytes, the end of the stream,
    // counts as closed. A byte that was waiting is consumed and the wait goes on.
    return edsock::WaitUntil([&] {
      char c;
      return edsock::Readable(handle->fd) && ::recv(handle->fd, &c, 1, MSG_DONTWAIT) == 0;
    });
  }
  eipc_handle* handle = nullptr;
};

class ReceiveTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the handle ends while the virtual clock, the poll
  // seam and the temporary root are still in place.
  void TearDown() override {
    if (h_) vek_destroy_handle(h_);
  }

  // Writes a configuration with one channel per port, creates the handle and opens its transport.
  // It keeps the handle in h_ for the other helpers and for TearDown, so a test calls it once.
  // With empty senders the AllowedSenders key is left out altogether.
  VekHandle* Receiver(const std::vector<uint16_t>& ports, const std::string& senders,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = extra;
    for (const char* l :
         {"BufferEvents=NO", "TransportList=s", "sType=SOCKET", "PollTimeout=0", "PollTimeout_u=200000"})
      lines.push_back(l);
    if (!senders.empty()) lines.push_back("AllowedSenders=" + senders);
    std::string names;
    for (size_t i = 0; i < ports.size(); ++i) {
      // Two ports give the channels r0 and r1 and the line "sChannels=r0,r1"; a test's extra keys
      // can use these prefixes, as in r0CTSPort.
      std::string ch = "r" + std::to_string(i);
      names += (i ? "," : "") + ch;
      lines.push_back(ch + "ServerLocation=127.0.0.1");
      lines.push_back(ch + "Port=" + std::to_string(ports[i]));
    }
    lines.push_back("sChannels=" + names);
    std::string conf = root_.Write("rcv.conf", lines);
    testing::internal::CaptureStdout();
    h_ = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
    if (h_ && Local()) socket_openTransport(h_->currentTransport->info);
    stdout_ = testing::internal::GetCapturedStdout();
    return h_;
  }

  // Read atomically because connections are accepted on other threads while the test looks.
  long Made() const { return __atomic_load_n(&Local()->connections_made, __ATOMIC_RELAXED); }

  SocketLocal* Local() const {
    return h_ && h_->currentTransport ? static_cast<SocketLocal*>(h_->currentTransport->info->localHandle)
                                      : nullptr;
  }

  // One receive call on the transport; the bytes it handed out.
  std::string Receive() {
    TransportData d{};
    // Zero and negative results both come out as an empty string. The bytes are copied before the
    // buffer is freed, and the buffer is freed here only if it isn't marked as adopted.
    int n = socket_receiveOnTransport(h_->currentTransport->info, &d);
    std::string got = n > 0 ? std::string(d.data, static_cast<size_t>(n)) : "";
    if (d.data && !d.adopted) free(d.data);
    return got;
  }

  // Repeats Receive until it hands out something, because a sent message needs real time to get
  // through. If the wait runs out, the result is empty and the caller's comparison fails.
  std::string ReceiveSoon() {
    std::string got;
    edsock::WaitUntil([&] { return !(got = Receive()).empty(); });
    return got;
  }

  // Declared before the poll seam, which sleeps through this clock. Members are destroyed in
  // reverse, so the seam is removed before the clock goes.
  EdVirtualClock clock_{EdVirtualClock::kAuto};
  edsock::VirtualPoll poll_;
  edsock::TempRoot root_;
  VekHandle* h_ = nullptr;
  std::string stdout_;
};

TEST_F(ReceiveTest, ReceiversStartPrintTheirPortsAndHandOutEventsInOrder) {
  uint16_t a = freePort(), b = freePort();
  ASSERT_NE(Receiver({a, b}, "127.0.0.1"), nullptr);
  SocketLocal* l = Local();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->receivers_started, 2);
  EXPECT_EQ(stdout_, "<" + std::to_string(a) + ">\n<" + std::to_string(b) + ">\n");
  Sender s(a);
  ASSERT_NE(s.handle, nullptr);
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, \x03 would swallow the "f" of "first".
  ASSERT_TRUE(
      s.Send("\x03"
             "first event\x01"));
  EXPECT_EQ(ReceiveSoon(), "first event\x01");
  ASSERT_TRUE(
      s.Send("\x03"
             "abc\x01"
             "second event\x01"
             "third event\x01"));
  // One receive hands out all the events of a message together, with "abc" missing from the front.
  EXPECT_EQ(ReceiveSoon(),
            "second event\x01"
            "third event\x01")
      << "the short event is dropped";
  Sender other(b);
  ASSERT_TRUE(
      other.Send("\x03"
                 "on the second port\x01"));
  EXPECT_EQ(ReceiveSoon(), "on the second port\x01");
  EXPECT_EQ(Receive(), "") << "nothing more";
  // Through the client interface.
  ASSERT_TRUE(
      s.Send("\x03"
             "through the interface\x01"));
  char* text = nullptr;
  long n = 0;
  // The result is checked after the wait, since n keeps the value of the last call whether or not
  // the wait succeeded.
  edsock::WaitUntil([&] { return (n = vek_get_event(h_, &text)) > 0; });
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "through the interface\x01");
  // The text belongs to the caller of vek_get_event.
  free(text);
}

TEST_F(ReceiveTest, CtsPortClosesEveryProbeAndNeverPoolsIt) {
  uint16_t port = freePort(), cts = freePort();
  ASSERT_NE(Receiver({port}, "127.0.0.1", {"r0CTSPort=" + std::to_string(cts)}), nullptr);
  // One channel, but two receivers: the event port and the CTS port each count.
  EXPECT_EQ(Local()->receivers_started, 2);
  EXPECT_NE(stdout_.find("<" + std::to_string(cts) + ">cts\n"), std::string::npos) << stdout_;
  for (int i = 0; i < 3; ++i) {
    Sender probe(cts);
    ASSERT_NE(probe.handle, nullptr);
    EXPECT_TRUE(probe.ClosedByPeer());
  }
  EXPECT_EQ(Made(), 0);
  EXPECT_EQ(EDC_get_pool_count(static_cast<edc_pool*>(Local()->pool)), 0);
}

TEST_F(ReceiveTest, SenderNotNamedInTheConfigurationIsRefused) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, "192.0.2.7"), nullptr);
  ASSERT_EQ(Local()->receivers_started, 1);
  Sender s(port);
  ASSERT_NE(s.handle, nullptr);
  // The result is ignored on purpose: the receiver may have closed the connection before or after
  // the bytes went out.
  s.Send(
      "\x03"
      "not for you\x01");
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(Receive(), "");
  EXPECT_EQ(Made(), 0);
}

TEST_F(ReceiveTest, WithoutAllowedSendersNobodyIsAccepted) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, ""), nullptr);
  Sender s(port);
  ASSERT_NE(s.handle, nullptr);
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(Receive(), "");
}

TEST_F(ReceiveTest, StopAsksSendersToStopAndStatusTellsWhetherDataWaits) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, "127.0.0.1"), nullptr);
  TransportInfo* info = h_->currentTransport->info;
  // With 1 the call only reports: 0 for nothing waiting, 1 for data. The receiver still works
  // after it, as the sender below shows. With 0 it stops the receivers.
  EXPECT_EQ(socket_stop_receivers(info, 1), 0) << "nothing pending";
  Sender s(port);
  ASSERT_TRUE(
      s.Send("\x03"
             "pending event\x01"));
  ASSERT_TRUE(edsock::WaitUntil([&] { return Made() == 1; }));
  // An accepted connection doesn't mean its bytes have arrived yet, so the status is asked for
  // repeatedly.
  EXPECT_TRUE(edsock::WaitUntil([&] { return socket_stop_receivers(info, 1) == 1; }));
  // The status call consumed nothing; the event can still be received.
  EXPECT_EQ(ReceiveSoon(), "pending event\x01");
  EXPECT_EQ(socket_stop_receivers(info, 0), 0);
  // The sender is asked to stop: its next send is refused.
  ASSERT_TRUE(edsock::WaitUntil([&] { return edsock::Readable(s.handle->fd); }));
  int err = 0;
  EXPECT_EQ(eipc_send_rtss(s.handle, "x\x01", 2, 0, 0, &err), EIPC_RTSS_REFUSED);
  EXPECT_EQ(socket_closeTransport(info), 0);
  EXPECT_TRUE(s.ClosedByPeer());
}

// A sender that goes silent inside a frame must not hold the receiving
// thread (and with it every stop and close) for ever.
TEST_F(ReceiveTest, SenderSilentInsideAFrameIsDroppedInsteadOfHoldingTheReceiver) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, "127.0.0.1"), nullptr);
  Sender s(port);
  ASSERT_NE(s.handle, nullptr);
  std::string frame = edsock::Frame(
      "\x03"
      "never finished\x01");
  // After the tag the header has seven 4-byte fields, 28 bytes, so 20 bytes end inside the header
  // and the receiver is left waiting for the rest.
  ASSERT_EQ(::send(s.handle->fd, frame.data(), 20, MSG_NOSIGNAL), 20) << "part of the header only";
  ASSERT_TRUE(edsock::WaitUntil([&] { return Made() == 1; }));
  std::atomic<bool> done{false};
  std::string got = "unset";
  // The receive runs on its own thread so that a hang shows as a failed wait instead of blocking
  // the test.
  std::thread receiver([&] {
    got = Receive();
    done = true;
  });
  bool returned = edsock::WaitUntil([&] { return done.load(); });
  if (!returned) ::shutdown(s.handle->fd, SHUT_WR);  // lets the stuck receive end
  // The join comes before the assertion, because leaving the test with a joinable thread would
  // terminate the process. It also makes reading got from this thread well ordered.
  receiver.join();
  ASSERT_TRUE(returned) << "the receive waited for the rest of the frame without limit";
  EXPECT_EQ(got, "");
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(EDC_get_pool_count(static_cast<edc_pool*>(Local()->pool)), 0);
  // A new connection proves that dropping the silent one left the receiver working.
  Sender next(port);
  ASSERT_TRUE(
      next.Send("\x03"
                "after the silent one\x01"));
  EXPECT_EQ(ReceiveSoon(), "after the silent one\x01");
}

TEST_F(ReceiveTest, EventUpToTheConfiguredMaximumSizeArrives) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, "127.0.0.1", {"EventMaxSize=65536"}), nullptr);
  Sender s(port);
  // With its end mark the event has 30001 bytes, well under the configured 65536.
  std::string event = std::string(30000, 'e') + "\x01";
  ASSERT_TRUE(s.Send("\x03" + event));
  EXPECT_EQ(ReceiveSoon(), event);
}

TEST_F(ReceiveTest, PortInUseFailsTheOpenUnlessAskedToWait) {
  // Occupies a port for the receiver to collide with. It is bound to port 0, so the kernel picks a
  // free one, and getsockname then tells which.
  int busy = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin6_port);
  ASSERT_NE(Receiver({port}, "127.0.0.1", {"OptionPortNotAvailable=WAIT"}), nullptr);
  // The handle is created although the open found the port taken; only the transport stays closed,
  // with no receiver started.
  EXPECT_EQ(Local()->receivers_started, 0);
  EXPECT_EQ(Local()->open, 0);
  EXPECT_EQ(socket_openTransport(h_->currentTransport->info), VEK_TS_ACTIVE) << "WAIT: tried again later";
  // The option is switched on the live handle, so the same busy port shows both outcomes: ACTIVE
  // under WAIT and FAILED under ERROR.
  Local()->port_unavail_option = VEK_PORT_UNAVAIL_ERROR;
  EXPECT_EQ(socket_openTransport(h_->currentTransport->info), VEK_TS_FAILED);
  ::close(busy);
  EXPECT_EQ(socket_openTransport(h_->currentTransport->info), VEK_TS_ACTIVE);
  EXPECT_EQ(Local()->receivers_started, 1);
}

TEST_F(ReceiveTest, PoolLimitHoldsTheAcceptThreadUntilTheLowWaterMark) {
  uint16_t port = freePort();
  ASSERT_NE(Receiver({port}, "127.0.0.1", {"ActiveConnections=10", "ActiveConnectionsSafety=50"}), nullptr);
  auto* pool = static_cast<edc_pool*>(Local()->pool);
  ASSERT_EQ(EDC_pool_limit(pool), 10);
  // The safety setting is a percentage of the limit: 50 percent of 10 gives 5.
  ASSERT_EQ(EDC_pool_low_water(pool), 5);
  std::vector<std::unique_ptr<Sender>> senders;
  // All twelve can connect, because the kernel completes connections into the listen queue; ten
  // get accepted and two stay queued.
  for (int i = 0; i < 12; ++i) senders.push_back(std::make_unique<Sender>(port));
  ASSERT_TRUE(edsock::WaitUntil([&] { return Made() == 10; }));
  // Four senders go: the pool holds six, above the mark, so the two
  // waiting connections stay unaccepted.
  for (int i = 0; i < 4; ++i) senders[static_cast<size_t>(i)].reset();
  // Receive is called for its side effect: closed senders leave the pool while the transport is
  // receiving.
  ASSERT_TRUE(edsock::WaitUntil([&] {
    Receive();
    return EDC_get_pool_count(pool) == 6;
  }));
  // Six is already below the limit of ten, but accepting resumes only at the low-water mark, so
  // the count has not moved.
  EXPECT_EQ(Made(), 10);
  // One more: five, the low-water mark; the accept thread goes on.
  senders[4].reset();
  ASSERT_TRUE(edsock::WaitUntil([&] {
    Receive();
    return Made() == 12;
  }));
  // Five connections were left, and the two that had been queued make seven.
  EXPECT_EQ(EDC_get_pool_count(pool), 7);
}

// One key with a value outside its range and the bound expected in its place. The member pointer
// picks the SocketLocal field to read, so one test body serves all the keys.
struct Bound {
  const char* key;
  const char* value;
  int want;
  int SocketLocal::*field;
};

// The field is the key's own; the key names it.
void PrintTo(const Bound& c, std::ostream* os) {
  qn_test::printFields(os, "key", c.key, "value", c.value, "want", c.want);
}

class ReceiveKeys : public ReceiveTest, public ::testing::WithParamInterface<Bound> {};

TEST_P(ReceiveKeys, BoundsAreApplied) {
  const Bound& b = GetParam();
  ASSERT_NE(Receiver({freePort()}, "127.0.0.1", {std::string(b.key) + "=" + b.value}), nullptr);
  EXPECT_EQ(Local()->*b.field, b.want);
}

// Each key is tried below and above its range: ActiveConnections=1 is raised to 2, and 20000 is
// cut to 10000.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReceiveKeys,
    ::testing::Values(Bound{"ActiveConnections", "1", 2, &SocketLocal::max_connections},
                      Bound{"ActiveConnections", "20000", 10000, &SocketLocal::max_connections},
                      Bound{"ActiveConnectionsSafety", "5", 10, &SocketLocal::max_connections_safety},
                      Bound{"ActiveConnectionsSafety", "95", 90, &SocketLocal::max_connections_safety},
                      Bound{"ConnectionsQueued", "0", 1, &SocketLocal::max_conn_queued},
                      Bound{"ConnectionsQueued", "5000", 1000, &SocketLocal::max_conn_queued}),
    [](const auto& i) { return qn_test::caseName(i.param.key, i.param.value); });

}  // namespace
