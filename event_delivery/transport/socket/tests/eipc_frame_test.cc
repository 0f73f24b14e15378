/*
 * Checks the wire protocol beneath the event pool: how a payload is framed and written, how a
 * reader puts a frame together again, and how the short unframed replies of a peer steer a sender.
 * Most framing tests run a handle over one end of a socket pair while the test plays the peer on
 * the raw other end; the reader table replaces the socket by a script of chunks. The server tests
 * use real loopback connections. The confirmation tests add a virtual clock and poll where the
 * length of a wait is measured, and a second thread where the server has to answer while the
 * client blocks.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eipc.h"
#include "socket_test_support.h"
#include "../../../util/tests/ed_test_clock.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Sleeps of the library only run once threads are switched on, as handle
// creation does.
const bool threads_on = [] {
  // Runs while a namespace-scope constant is initialised, so the flag is set before the tests
  // start. The returned true merely gives that constant a value.
  OQA_threads_enabled = 1;
  return true;
}();

using edsock::Frame;
using edtest::EdVirtualClock;

// An IPC handle over one end of a socket pair.
struct Pair {
  // The handle takes over sv[0] and closes it when destroyed; sv[1] stays a raw descriptor owned
  // by Pair. SOCK_SEQPACKET can be asked for when a test has to see where one write ends and the
  // next begins.
  explicit Pair(int type = SOCK_STREAM) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    int err = 0;
    h = eipc_new_handle(&err);
    h->fd = sv[0];
    peer = sv[1];
  }
  ~Pair() {
    eipc_destroy_handle(h);
    // A test that closes the peer itself sets it to -1, so the number is not closed a second time
    // after the system may have given it to another descriptor.
    if (peer >= 0) ::close(peer);
  }
  void PeerWrite(std::string_view bytes) const {
    // One write has to take all the bytes. On a blocking stream it waits once the socket buffer is
    // full, which is why tests with big frames call this from a second thread.
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The sizes of the writes that arrived (a packet socket keeps them apart).
  std::vector<std::string> PeerWrites() const {
    std::vector<std::string> out;
    // The check for readable data keeps recv from blocking once the last write is taken. The
    // buffer is larger than the biggest write these tests make, so no packet is cut.
    while (edsock::Readable(peer)) {
      char buf[8192];
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
  eipc_handle* h = nullptr;
  int peer = -1;
};

uint32_t Word(const std::string& header, size_t offset) {
  // memcpy copes with any offset in the string, where a cast to uint32_t* could read misaligned;
  // ntohl turns the header's big-endian word into host order.
  uint32_t v;
  std::memcpy(&v, header.data() + offset, 4);
  return ntohl(v);
}

// ---- sending: the framing table ----

class SendTable : public ::testing::TestWithParam<int> {};

TEST_P(SendTable, HeaderAndUpToFourBytesGoInOneWriteTheRestInASecond) {
  const int n = GetParam();
  Pair p(SOCK_SEQPACKET);
  std::string payload(static_cast<size_t>(n), 'x');
  // Neighbouring bytes differ, so a piece sent twice, left out or swapped would show in the final
  // comparison.
  for (int i = 0; i < n; ++i) payload[static_cast<size_t>(i)] = static_cast<char>('a' + i);
  int err = 0;
  ASSERT_EQ(eipc_send(p.h, payload.data(), n, 0, 7, &err), 0);
  auto writes = p.PeerWrites();
  // An empty payload is a success that sends nothing, not even a header.
  if (n == 0) {
    EXPECT_TRUE(writes.empty());
    return;
  }
  // With n = 5 the first write holds the 36 header bytes and 4 payload bytes, 40 in all, and the
  // second the one byte left. With n = 4 everything fits into the first.
  size_t inline_n = n < 4 ? static_cast<size_t>(n) : 4;
  ASSERT_EQ(writes.size(), n > 4 ? 2u : 1u);
  ASSERT_EQ(writes[0].size(), EIPC_HEADER_SIZE + inline_n);
  EXPECT_EQ(writes[0].substr(0, 8), EIPC_TAG_DATA);
  // The code stands at offset 8, the kind at 20, the whole payload length at 28 and the number of
  // bytes sent along with the header at 32. The length at 28 stays n also when the payload is
  // split.
  EXPECT_EQ(Word(writes[0], 8), 7u);
  EXPECT_EQ(Word(writes[0], 12), 0u);
  EXPECT_EQ(Word(writes[0], 16), 0u);
  EXPECT_EQ(Word(writes[0], 20), 0u);
  EXPECT_EQ(Word(writes[0], 24), 0u);
  EXPECT_EQ(Word(writes[0], 28), static_cast<uint32_t>(n));
  EXPECT_EQ(Word(writes[0], 32), inline_n);
  std::string got = writes[0].substr(EIPC_HEADER_SIZE) + (writes.size() > 1 ? writes[1] : "");
  EXPECT_EQ(got, payload);
}

INSTANTIATE_TEST_SUITE_P(PayloadSizes, SendTable, ::testing::Values(0, 1, 2, 3, 4, 5, 1000),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return qn_test::caseName("bytes", i.param);
                         });

TEST(FrameHeader, EncodeAndDecodeAreBigEndianAtTheDocumentedOffsets) {
  eipc_frame_header h{};
  std::memcpy(h.tag, EIPC_TAG_CONTROL, 8);
  // Four different bytes reveal a wrong byte order: 1 must land at offset 8 and 4 at offset 11.
  // The length has its top bit set, so a signed conversion on the way would show too.
  h.code = 0x01020304;
  h.kind = 1;
  h.length = 0xA0B0C0D0;
  h.inline_count = 4;
  uint8_t raw[EIPC_HEADER_SIZE];
  eipc_frame_encode(&h, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 8), EIPC_TAG_CONTROL);
  EXPECT_EQ(raw[8], 1);
  EXPECT_EQ(raw[11], 4);
  EXPECT_EQ(raw[23], 1);
  EXPECT_EQ(raw[28], 0xA0);
  EXPECT_EQ(raw[31], 0xD0);
  eipc_frame_header back{};
  eipc_frame_decode(raw, &back);
  // Both structs start zeroed, so comparing their whole memory also covers the fields without a
  // check of their own.
  EXPECT_EQ(std::memcmp(&h, &back, sizeof h), 0);
}

// ---- receiving: the reader over scripted chunks ----

struct Script {
  std::string bytes;
  std::vector<size_t> chunks;  // largest read each call may return; 0 = no limit
  size_t pos = 0;
  size_t call = 0;
  int again_at = -1;  // this call answers "try again"
  static int Read(void* ctx, void* buf, size_t len, int* err) {
    auto* s = static_cast<Script*>(ctx);
    // The call number advances on a "try again" answer as well, so such a call uses up its entry
    // in chunks. With {10, 0, 3} and again_at 1, the calls give 10 bytes, "try again", at most 3
    // bytes, and then as much as is asked for.
    size_t call = s->call++;
    if (static_cast<int>(call) == s->again_at) {
      *err = EIPC_ERR_AGAIN;
      return -1;
    }
    // The end of the script is reported as a lost connection, which is how the cases with a
    // cut-off stream end.
    if (s->pos >= s->bytes.size()) {
      *err = EIPC_ERR_CONN_LOST;
      return -1;
    }
    size_t n = std::min(len, s->bytes.size() - s->pos);
    size_t limit = call < s->chunks.size() ? s->chunks[call] : 0;
    if (limit) n = std::min(n, limit);
    std::memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  }
};

struct RecvCase {
  const char* name;
  std::string stream;
  std::vector<size_t> chunks;
  int again_at;
  uint32_t cap;
  int rc;
  int err;
  std::string payload;
  size_t consumed;  // bytes the reader took
};

void PrintTo(const RecvCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "stream", c.stream, "chunks", c.chunks, "again_at", c.again_at,
                       "cap", c.cap, "rc", c.rc, "err", c.err, "payload", c.payload, "consumed", c.consumed);
}

class RecvTable : public ::testing::TestWithParam<RecvCase> {};

TEST_P(RecvTable, ReadsOneWholeFrameOrFails) {
  const auto& c = GetParam();
  Script s{c.stream, c.chunks, 0, 0, c.again_at};
  char* payload = nullptr;
  long length = -1;
  int32_t kind = -1, code = -1;
  int err = 0;
  // The reader prints a message when it meets a bad tag. Capturing it keeps the test output
  // readable and lets the BadTag case compare the text.
  testing::internal::CaptureStderr();
  int rc = eipc_recv_from(&Script::Read, &s, c.cap, &payload, &length, &kind, &code, &err);
  std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, c.rc);
  if (rc == 0) {
    EXPECT_EQ(length, static_cast<long>(c.payload.size()));
    EXPECT_EQ(std::string(payload ? payload : "", static_cast<size_t>(length)), c.payload);
    if (c.payload.empty()) {
      EXPECT_EQ(payload, nullptr);
    } else {
      ASSERT_NE(payload, nullptr);
      // The zero byte behind the payload is not part of length, so text can be used as a C string.
      EXPECT_EQ(payload[length], '\0');
    }
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(code, 9);
  } else {
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(payload, nullptr);
  }
  // The reader must stop exactly behind the frame: a byte too many would be missing from the next
  // one.
  EXPECT_EQ(s.pos, c.consumed);
  if (std::string(c.name) == "BadTag") {
    EXPECT_EQ(stderr_text, EIPC_MSG_CORRUPT);
  }
  big_free(payload);
}

// Kind 1 and code 9 are the values RecvTable expects back from a successful read.
std::string F(std::string_view p) { return Frame(p, EIPC_TAG_DATA, 1, 9); }

// The consumed counts follow from the 36 header bytes: "abcde" takes 41 and a payload at the cap
// of 100 takes 136. A payload of 101 and a bad tag stop at 36, before any payload is read. A
// control frame is read to its end at 39 although it is refused, which leaves the stream at the
// start of "next".
INSTANTIATE_TEST_SUITE_P(
    Frames, RecvTable,
    ::testing::Values(
        RecvCase{"Empty", F(""), {}, -1, 100, 0, 0, "", 36},
        RecvCase{"One", F("a"), {}, -1, 100, 0, 0, "a", 37},
        RecvCase{"Four", F("abcd"), {}, -1, 100, 0, 0, "abcd", 40},
        RecvCase{"Five", F("abcde"), {}, -1, 100, 0, 0, "abcde", 41},
        RecvCase{"HeaderSplitTenThenTwentySix", F("xyz12"), {10, 26}, -1, 100, 0, 0, "xyz12", 41},
        RecvCase{"ByteByByte", F("slow"), std::vector<size_t>(40, 1), -1, 100, 0, 0, "slow", 40},
        RecvCase{"TryAgainIsRetried", F("again"), {10, 0, 3}, 1, 100, 0, 0, "again", 41},
        RecvCase{"OnlyTheFirstFrameIsTaken", F("one") + F("two"), {}, -1, 100, 0, 0, "one", 39},
        RecvCase{"AtTheCap", F(std::string(100, 'c')), {}, -1, 100, 0, 0, std::string(100, 'c'), 136},
        RecvCase{"ControlFrameIsReadWholeAndRefused",
                 Frame("ctl", EIPC_TAG_CONTROL) + F("next"),
                 {},
                 -1,
                 100,
                 -1,
                 EIPC_ERR_CORRUPT,
                 "",
                 39},
        RecvCase{"BadTag", Frame("zz", "<BOGUS>>"), {}, -1, 100, -1, EIPC_ERR_CORRUPT, "", 36},
        // The announced length is refused before anything is allocated or read.
        RecvCase{"OversizeLength", F(std::string(101, 'o')), {}, -1, 100, -1, EIPC_ERR_CORRUPT, "", 36},
        RecvCase{
            "PeerClosesInTheHeader", F("abc").substr(0, 20), {}, -1, 100, -1, EIPC_ERR_CONN_LOST, "", 20},
        RecvCase{"PeerClosesInThePayload",
                 F("abcdef").substr(0, 39),
                 {},
                 -1,
                 100,
                 -1,
                 EIPC_ERR_CONN_LOST,
                 "",
                 39}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recv, ControlFrameIsSkippedAndTheNextFrameReadNormally) {
  Pair p;
  p.PeerWrite(Frame("ctl", EIPC_TAG_CONTROL) + Frame("data"));
  char* payload = nullptr;
  long len = 0;
  int err = 0;
  EXPECT_EQ(eipc_recv(p.h, &payload, &len, nullptr, nullptr, &err), -1);
  EXPECT_EQ(err, EIPC_ERR_CORRUPT);
  // The counter is global and other tests add to it, so the test looks at the difference: 4
  // payload bytes, without the header.
  unsigned long before = eipc_ldata_in;
  ASSERT_EQ(eipc_recv(p.h, &payload, &len, nullptr, nullptr, &err), 0);
  EXPECT_EQ(std::string(payload, static_cast<size_t>(len)), "data");
  EXPECT_EQ(eipc_ldata_in - before, 4u);
  big_free(payload);
  ::close(p.peer);
  p.peer = -1;
  EXPECT_EQ(eipc_recv(p.h, &payload, &len, nullptr, nullptr, &err), -1);
  EXPECT_EQ(err, EIPC_ERR_CONN_LOST);
}

TEST(Recv, DefaultCapFollowsTheLargestEventTheConfigurationAllows) {
  // The cap is four times the larger of the two values plus 64, so 100 and 20000 give 80064.
  EXPECT_EQ(eipc_payload_cap(4096, 0), 4096u * 4 + 64);
  EXPECT_EQ(eipc_payload_cap(100, 20000), 20000u * 4 + 64);
  Pair p;
  // One byte over the cap for an unconfigured event size. The handle gets no limit of its own, so
  // the default has to refuse it.
  std::string big(eipc_payload_cap(0, 0) + 1, 'b');
  std::thread writer([&] { p.PeerWrite(Frame(big)); });
  char* payload = nullptr;
  long len = 0;
  int err = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(eipc_recv(p.h, &payload, &len, nullptr, nullptr, &err), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, EIPC_ERR_CORRUPT);
  ::shutdown(p.h->fd, SHUT_RDWR);
  // The reader's end is shut down first, so a write that is still blocked returns and this join
  // cannot hang.
  writer.join();
}

TEST(Recv, LargePayloadAcrossManyReads) {
  Pair p;
  std::string big(300000, 'q');
  big[1234] = 'Z';
  // 300000 bytes lie above the default cap, so the handle's limit has to be raised before the
  // read. The single 'Z' in the payload shows whether the pieces were put together at the right
  // places.
  eipc_set_max_payload(p.h, 400000);
  std::thread writer([&] { p.PeerWrite(Frame(big)); });
  char* payload = nullptr;
  long len = 0;
  int err = 0;
  ASSERT_EQ(eipc_recv(p.h, &payload, &len, nullptr, nullptr, &err), 0);
  writer.join();
  EXPECT_EQ(std::string(payload, static_cast<size_t>(len)), big);
  big_free(payload);
}

// ---- peer replies ----

struct ReplyCase {
  std::string bytes;
  int value;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  qn_test::printFields(os, "bytes", c.bytes, "value", c.value);
}

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, BeginningOfTheReplyIsComparedWithEachWord) {
  Pair p;
  p.PeerWrite(GetParam().bytes);
  // The reply is already in the socket when the call is made, so a zero wait is enough to find it.
  struct timeval zero = {0, 0};
  int err = 0;
  EXPECT_EQ(get_peer_response_timed(p.h, &err, &zero), GetParam().value) << GetParam().bytes;
}

// A reply matches when it begins with a whole word, so "SHUTDOWNNOW" counts as SHUTDOWN, while
// "SHUT" breaks off too early and is invalid.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(ReplyCase{"SHUTDOWN", EIPC_PEER_SHUTDOWN}, ReplyCase{"SHUTDOWNNOW", EIPC_PEER_SHUTDOWN},
                      ReplyCase{"SUSPEND", EIPC_PEER_SUSPEND}, ReplyCase{"SUSPENDED", EIPC_PEER_SUSPEND},
                      ReplyCase{"CONNECTED", EIPC_PEER_CONNECTED},
                      ReplyCase{"CONNECTEDxx", EIPC_PEER_CONNECTED}, ReplyCase{"SHUT", EIPC_PEER_INVALID},
                      ReplyCase{"hello", EIPC_PEER_INVALID}),
    qn_test::nameBy(&ReplyCase::bytes));

TEST(Replies, NothingPendingIsNoneAndAClosedPeerFailed) {
  Pair p;
  struct timeval zero = {0, 0};
  int err = 0;
  // An open but silent peer runs into the timeout, while a closed one makes the socket readable
  // with end of file; the two must not be mixed up.
  EXPECT_EQ(get_peer_response_timed(p.h, &err, &zero), EIPC_PEER_NONE);
  ::close(p.peer);
  p.peer = -1;
  EXPECT_EQ(get_peer_response_timed(p.h, &err, &zero), EIPC_PEER_FAILED);
}

TEST(Replies, WorksOnDescriptorsAbove1023) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1100) {
    // An unprivileged process may raise its soft limit only up to the hard one. Where that is
    // below 1100 the test is skipped.
    rl.rlim_cur = rl.rlim_max < 1100 ? rl.rlim_max : 1100;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit below 1100";
  Pair p;
  // select() handles descriptors below FD_SETSIZE, commonly 1024, so 1050 fails if the wait is
  // built on it. The handle takes over the new number and closes it in the end.
  int high = ::dup2(p.h->fd, 1050);
  ASSERT_EQ(high, 1050);
  ::close(p.h->fd);
  p.h->fd = high;
  p.PeerWrite("CONNECTED");
  struct timeval wait = {1, 0};
  int err = 0;
  EXPECT_EQ(get_peer_response_timed(p.h, &err, &wait), EIPC_PEER_CONNECTED);
}

TEST(SendRtss, PendingShutdownRefusesWithoutSending) {
  Pair p;
  p.PeerWrite("SHUTDOWN");
  int err = 0;
  // The waiting reply is read before the event is written, so a peer that asked for shutdown gets
  // no byte of it.
  EXPECT_EQ(eipc_send_rtss(p.h, "event", 5, 0, 0, &err), EIPC_RTSS_REFUSED);
  EXPECT_FALSE(edsock::Readable(p.peer));
}

TEST(SendRtss, NothingPendingSendsAtOnce) {
  Pair p;
  int err = 0;
  EXPECT_EQ(eipc_send_rtss(p.h, "event", 5, 0, 0, &err), 0);
  char buf[64];
  // 36 header bytes and 5 payload bytes. The stream socket joins the two writes, so one recv
  // returns them together.
  EXPECT_EQ(::recv(p.peer, buf, sizeof buf, 0), 41);
}

TEST(SendRtss, PeerThatClosedIsReportedLostInsteadOfWritingIntoTheVoid) {
  Pair p;
  ::close(p.peer);
  p.peer = -1;
  int err = 0;
  EXPECT_EQ(eipc_send_rtss(p.h, "event", 5, 0, 0, &err), -1);
  // The check ahead of the write meets end of file and reports a lost connection, which a caller
  // can tell from a refusal by a living peer.
  EXPECT_EQ(err, EIPC_ERR_CONN_LOST);
}

TEST(Ssend, SendsRawBytes) {
  Pair p;
  int err = 0;
  EXPECT_EQ(eipc_ssend(p.h, "SUSPEND", 7, 0, 0, &err), 0);
  char buf[16];
  // Exactly 7 bytes arrive, with no frame header in front; the peer replies in this document are
  // sent that way.
  ASSERT_EQ(::recv(p.peer, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "SUSPEND");
}

// ---- server, accept, connect ----

struct Loopback {
  static sockaddr_in V4() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static sockaddr_in6 V6() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return a;
  }
};

TEST(Server, ListensOnBothFamiliesAndAcceptedConnectionsCarryThePeer) {
  int err = 0;
  eipc_handle* server = eipc_create_remote_server(0, 5, &err);
  ASSERT_NE(server, nullptr) << err;
  uint16_t port = 0;
  // eipc_query gives the port in network byte order, so it goes to the client call as it is,
  // without htons.
  ASSERT_EQ(eipc_query(server, &port, &err), 0);
  ASSERT_NE(port, 0);
  auto v4 = Loopback::V4();
  eipc_handle* c4 = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&v4), sizeof v4, port, &err);
  ASSERT_NE(c4, nullptr);
  eipc_handle* in = nullptr;
  struct timeval wait = {5, 0};
  ASSERT_NE(eipc_timed_accept(server, &wait, &in, &err), nullptr);
  EXPECT_EQ(in->network, 1);
  ASSERT_NE(in->peer, nullptr);
  auto v6 = Loopback::V6();
  eipc_handle* c6 = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&v6), sizeof v6, port, &err);
  EXPECT_NE(c6, nullptr);
  // Frames go across.
  ASSERT_EQ(eipc_send(c4, "hi there", 8, 0, 0, &err), 0);
  char* payload = nullptr;
  long len = 0;
  // This accepted TCP handle adds its payload bytes to eipc_rdata_in, whereas the socket-pair
  // handle in the control-frame test adds them to eipc_ldata_in.
  unsigned long before = eipc_rdata_in;
  ASSERT_EQ(eipc_recv(in, &payload, &len, nullptr, nullptr, &err), 0);
  EXPECT_EQ(std::string(payload, static_cast<size_t>(len)), "hi there");
  EXPECT_EQ(eipc_rdata_in - before, 8u);
  big_free(payload);
  // A client handle is not a network handle: no port query.
  EXPECT_EQ(eipc_query(c4, &port, &err), -1);
  EXPECT_EQ(err, EIPC_ERR_INVALID);
  // Nothing pending: a zero wait accepts nothing.
  eipc_handle* none = nullptr;
  struct timeval zero = {0, 0};
  eipc_handle* extra = eipc_timed_accept(server, &zero, &none, &err);
  if (extra) eipc_destroy_handle(extra);  // the IPv6 client may be pending
  eipc_destroy_handle(in);
  eipc_destroy_handle(c4);
  eipc_destroy_handle(c6);
  eipc_destroy_handle(server);
}

TEST(Server, PortInUseAndRefusedConnections) {
  int err = 0;
  eipc_handle* server = eipc_create_remote_server(0, 5, &err);
  ASSERT_NE(server, nullptr);
  uint16_t port = 0;
  eipc_query(server, &port, &err);
  EXPECT_EQ(eipc_create_remote_server(port, 5, &err), nullptr);
  EXPECT_EQ(err, EIPC_ERR_ADDR_IN_USE);
  // Destroying the server frees the port, so the connection attempt below reaches a port without a
  // listener and is refused.
  eipc_destroy_handle(server);
  auto v4 = Loopback::V4();
  // Cleared so that the address-in-use code from above cannot be mistaken for the client's result.
  err = 0;
  EXPECT_EQ(eipc_create_remote_client(reinterpret_cast<sockaddr*>(&v4), sizeof v4, port, &err), nullptr);
  EXPECT_EQ(err, EIPC_ERR_CONN_LOST);
}

// ---- the confirmation wait ----

class CtsWait : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    server_ = eipc_create_remote_server(0, 5, &err);
    ASSERT_NE(server_, nullptr);
    eipc_query(server_, &port_, &err);
  }
  void TearDown() override { eipc_destroy_handle(server_); }
  // wait_ms has three meanings in these tests: a positive value limits the wait for the peer's
  // confirmation, 0 waits without limit and a negative value does not wait. The call blocks
  // meanwhile, so a test in which the server acts needs a second thread.
  eipc_handle* Connect(int wait_ms, int* err) {
    auto v4 = Loopback::V4();
    return eipc_create_remote_client_cts(reinterpret_cast<sockaddr*>(&v4), sizeof v4, port_, err, wait_ms);
  }
  eipc_handle* server_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(CtsWait, SilentServerEndsAfterFourChecksOf500Ms) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  int err = 0;
  // Nobody accepts, yet the connection itself succeeds through the listen queue; what is missing
  // is the reply. 2000 ms at 500 ms a check make four polls, and the remaining 300 of the 2300 ms
  // pass outside them. The clock is virtual, so the test does not take that long.
  EXPECT_EQ(Connect(2000, &err), nullptr);
  EXPECT_EQ(edsock::VirtualPoll::count(), 4);
  EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(2300));
}

TEST_F(CtsWait, NegativeWaitReturnsTheConnectionAtOnce) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  int err = 0;
  eipc_handle* h = Connect(-1, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(edsock::VirtualPoll::count(), 0);
  EXPECT_EQ(clock.elapsed(), std::chrono::nanoseconds(0));
  eipc_destroy_handle(h);
}

TEST_F(CtsWait, ConnectedReplyEndsTheWait) {
  std::thread answer([&] {
    int err = 0;
    eipc_handle* in = nullptr;
    struct timeval wait = {10, 0};
    eipc_timed_accept(server_, &wait, &in, &err);
    if (in) {
      // The 9 bytes are the word CONNECTED. Closing right after it does no harm, because the
      // client reads the queued bytes before it sees end of file.
      eipc_ssend(in, EIPC_REPLY_CONNECTED, 9, 0, 0, &err);
      eipc_destroy_handle(in);
    }
  });
  int err = 0;
  eipc_handle* h = Connect(7000, &err);
  answer.join();
  EXPECT_NE(h, nullptr);
  eipc_destroy_handle(h);
}

TEST_F(CtsWait, PeerThatClosesEndsEvenAnUnlimitedWait) {
  std::thread closer([&] {
    int err = 0;
    eipc_handle* in = nullptr;
    struct timeval wait = {10, 0};
    eipc_timed_accept(server_, &wait, &in, &err);
    eipc_destroy_handle(in);
  });
  int err = 0;
  // With an unlimited wait, the closing peer is what ends the call; if end of file went unnoticed,
  // the test would hang.
  EXPECT_EQ(Connect(0, &err), nullptr);
  closer.join();
}

TEST(Ping, ZeroSecondsPassesWithoutSending) {
  auto v4 = Loopback::V4();
  uint16_t before = ed_ping_last_sequence();
  EXPECT_EQ(ed_ping(reinterpret_cast<sockaddr*>(&v4), sizeof v4, 0), 1);
  // The unchanged sequence number shows that no echo request was made, although the result is 1 as
  // for a host that answered.
  EXPECT_EQ(ed_ping_last_sequence(), before);
}

TEST(Checksum, InternetChecksumOfKnownBlocks) {
  // RFC 1071's example words 0x0001 0xf203 0xf4f5 0xf6f7 sum to 0xddf2.
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The plain sum is 0x2ddf0; adding the carry 2 to the low 16 bits gives 0xddf2, and the
  // complement is 0x220d. The function returns network byte order, hence the ntohs.
  EXPECT_EQ(ntohs(in_cksum(words, sizeof words)), static_cast<uint16_t>(~0xddf2));
  // An odd last byte counts as the high half of a word filled up with zero: 0x1234 + 0x5600 =
  // 0x6834, whose complement is 0x97cb.
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(ntohs(in_cksum(odd, sizeof odd)), static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

}  // namespace
