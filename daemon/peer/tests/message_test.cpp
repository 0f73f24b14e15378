/*
 * Checks how a message is cut into segments and put together again, without any bus. Test payloads
 * go into an outgoing Message, cut() drains its sendData into a list of segments, and those
 * segments, intact, byte-swapped or damaged, are fed one by one to the peerMsg of an incoming
 * Message. The receiver takes segments only in sequence and holds later ones to what the first
 * announced, so a refusal case may feed good segments first and then compares the receiver's state
 * before and after the bad one. The last tests cover header values and trace names.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "morvane/peer/Message.h"
#include "qn_test/case_print.h"

namespace {

constexpr int kMax = 2048;
// The bytes 03 02 02 03 read the same in reverse, so this value cannot show a missed byte swap.
// kAvn can: reversed it reads 0x00000103.
constexpr std::uint32_t kIvn = 0x03020203;
constexpr std::uint32_t kAvn = 0x03010000;

// The low byte of i * 7 + 3 repeats every 256 bytes. A full segment carries 2004 data bytes, which
// is no multiple of 256, so a segment copied to the neighbouring segment's offset fails the
// comparison.
std::vector<std::uint8_t> pattern(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

std::unique_ptr<Message> outgoing(std::uint32_t id, const std::vector<std::uint8_t>& payload,
                                  std::uint32_t sender = 4) {
  return std::make_unique<Message>(std::make_unique<MsgHdr>(id, 1, sender, false, kIvn, kAvn), payload, kMax);
}

// Every segment of a message, with the results of sendData.
std::vector<std::vector<std::uint8_t>> cut(Message& m, std::vector<int>* results = nullptr) {
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    std::vector<std::uint8_t> seg;
    // sendData returns 1 while more segments follow and 0 with the last one. Once everything is
    // sent it leaves seg empty, which ends the loop without recording a result.
    int more = m.sendData(&seg);
    if (seg.empty()) break;
    out.push_back(seg);
    if (results != nullptr) results->push_back(more);
    if (more == 0) break;
  }
  return out;
}

// What a peer of the other byte order writes: every header word reversed
// (the flag byte stays).
std::vector<std::uint8_t> otherOrder(std::vector<std::uint8_t> seg) {
  // Only the 44 header bytes are turned; the payload has no byte order here. The argument is a
  // copy, so the caller's segment stays usable in its own order.
  for (std::size_t w = 0; w < kMsgHdrLen; w += 4) {
    if (w == 24) continue;
    std::swap(seg[w], seg[w + 3]);
    std::swap(seg[w + 1], seg[w + 2]);
  }
  return seg;
}

struct SegCase {
  const char* name;
  int payload;
  std::size_t segments;
};

// GoogleTest finds PrintTo by argument-dependent lookup and prints these fields for a failed case
// instead of raw bytes. It must stay in the namespace of SegCase.
void PrintTo(const SegCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "payload", c.payload, "segments", c.segments);
}

class Segmentation : public ::testing::TestWithParam<SegCase> {};

TEST_P(Segmentation, CutsAndReassemblesFromEitherByteOrder) {
  const SegCase& c = GetParam();
  const auto payload = pattern(c.payload);
  for (bool swapped : {false, true}) {
    auto out = outgoing(SENDCONFIG_MSGID, payload);
    std::vector<int> results;
    auto segs = cut(*out, &results);
    ASSERT_EQ(c.segments, segs.size()) << c.name;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_LE(segs[i].size(), static_cast<std::size_t>(kMax));
      EXPECT_EQ(i + 1 < segs.size() ? 1 : 0, results[i]) << c.name << " segment " << i;
    }
    Message in;
    for (auto& s : segs) {
      auto wire = swapped ? otherOrder(s) : s;
      ASSERT_EQ(PEERMSG_TAKEN, in.peerMsg(wire.data(), wire.size())) << c.name;
    }
    EXPECT_TRUE(in.complete());
    EXPECT_EQ(0, in.isMore());
    EXPECT_EQ(swapped, in.sawOtherOrder());
    ASSERT_EQ(c.payload, in.getLen());
    EXPECT_EQ(SENDCONFIG_MSGID, in.getMsgID());
    EXPECT_EQ(4u, in.getSenderID());
    // Segment numbers start at 1 and the receiver's header shows the last one taken, so after six
    // segments it reads 6.
    EXPECT_EQ(static_cast<int>(segs.size()), in.getHdr()->getSegment());
    // data() of an empty vector may be null, and memcmp must not be given null even for a length
    // of zero.
    if (c.payload > 0) {
      EXPECT_EQ(0, std::memcmp(payload.data(), in.getData(), payload.size()));
    }
  }
}

// A segment of 2048 bytes has room for 2048 - 44 = 2004 data bytes. 2004 therefore fit into one
// segment, 2005 need a second one for a single byte, and 5 * 2048 = 10240 make five full segments
// and a sixth with 220 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, Segmentation,
                         ::testing::Values(SegCase{"empty", 0, 1}, SegCase{"one full", kMax - 44, 1},
                                           SegCase{"one byte more", kMax - 43, 2},
                                           SegCase{"five times max", 5 * kMax, 6}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(MessageSend, HeaderOnlyMessageIsOneSegmentWithNothingLeft) {
  auto out = outgoing(REQCONFIG_MSGID, {});
  std::vector<std::uint8_t> seg;
  EXPECT_EQ(0, out->sendData(&seg));
  ASSERT_EQ(kMsgHdrLen, seg.size());
  MsgHdr_t h;
  // Starts as true so that the check below proves decodeMsgHdr wrote the result.
  bool swapped = true;
  ASSERT_TRUE(decodeMsgHdr(seg.data(), &h, &swapped));
  EXPECT_FALSE(swapped);
  EXPECT_EQ(44u, h.LenHdr);
  EXPECT_EQ(REQCONFIG_MSGID, h.MsgID);
  EXPECT_EQ(1u, h.SegNumber);
  EXPECT_EQ(0u, h.remaining);
  EXPECT_EQ(kIvn, h.Version);
  EXPECT_EQ(kAvn, h.activeVersion);
  EXPECT_FALSE(h.flag);
  // Everything is sent: an empty segment and 0 from now on.
  EXPECT_EQ(0, out->sendData(&seg));
  EXPECT_TRUE(seg.empty());
  // reset() sends it again.
  out->reset();
  EXPECT_EQ(0, out->sendData(&seg));
  EXPECT_EQ(kMsgHdrLen, seg.size());
}

TEST(MessageSend, IncomingMessageYieldsNothingAndOutgoingTakesNothing) {
  Message in;
  // Filled beforehand, to show that sendData empties the caller's vector even when it has nothing
  // to send.
  std::vector<std::uint8_t> seg{1, 2, 3};
  EXPECT_EQ(0, in.sendData(&seg));
  EXPECT_TRUE(seg.empty());
  auto out = outgoing(SENDREQ_MSGID, pattern(10));
  auto segs = cut(*out);
  EXPECT_EQ(PEERMSG_NOT_INCOMING, out->peerMsg(segs[0].data(), segs[0].size()));
  // A null pointer gets the same answer as a message of the wrong direction, although this message
  // is incoming and the length of 100 would be enough for a header.
  EXPECT_EQ(PEERMSG_NOT_INCOMING, in.peerMsg(nullptr, 100));
}

// A hostile segment sequence: each case starts from a clean message, feeds
// the good segments `before` first, then the bad one, which must be refused
// with `rc` and change nothing.
struct HostileCase {
  const char* name;
  int before;
  int rc;
  // Builds the bad segment from a copy of a good one, so each case differs from a valid segment in
  // one respect. A plain function pointer is enough because the lambdas capture nothing.
  std::vector<std::uint8_t> (*make)(const std::vector<std::vector<std::uint8_t>>& good);
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "before", c.before, "rc", c.rc);
}

// Writes in host order, the order in which the good segments were made. The offsets used below are
// 0 for the header length, 8 for the message id, 12 for the segment number, 16 for the sender, 20
// for the remaining count and 32 for the byte-order code.
void put32(std::vector<std::uint8_t>& s, std::size_t at, std::uint32_t v) {
  qn::bytes::store<std::uint32_t>(s.data() + at, v, qn::bytes::hostOrder());
}

const HostileCase kHostile[] = {
    {"43 bytes", 0, PEERMSG_SHORT,
     [](const auto& g) { return std::vector<std::uint8_t>(g[0].begin(), g[0].begin() + 43); }},
    {"starts at segment 2", 0, PEERMSG_OUT_OF_ORDER, [](const auto& g) { return g[1]; }},
    {"segment 1 twice", 1, PEERMSG_OUT_OF_ORDER, [](const auto& g) { return g[0]; }},
    {"skips a segment", 1, PEERMSG_OUT_OF_ORDER, [](const auto& g) { return g[2]; }},
    {"header length 40", 0, PEERMSG_BAD_HEADER,
     [](const auto& g) {
       auto s = g[0];
       put32(s, 0, 40);
       return s;
     }},
    {"no byte-order code", 0, PEERMSG_BAD_HEADER,
     [](const auto& g) {
       auto s = g[0];
       put32(s, 32, 7);
       return s;
     }},
    {"unknown message id", 0, PEERMSG_UNKNOWN_ID,
     [](const auto& g) {
       auto s = g[0];
       put32(s, 8, 99);
       return s;
     }},
    {"reserved message id", 0, PEERMSG_UNKNOWN_ID,
     [](const auto& g) {
       auto s = g[0];
       put32(s, 8, STATE_REPL_MSGID);
       return s;
     }},
    {"announces 4 GB", 0, PEERMSG_TOO_LARGE,
     [](const auto& g) {
       auto s = g[0];
       put32(s, 20, 0xffffffffu);
       return s;
     }},
    {"runs past the announced total", 1, PEERMSG_OUT_OF_ORDER,
     [](const auto& g) {
       auto s = g[1];
       s.insert(s.end(), 100, 0xee);
       return s;
     }},
    {"announces more than the first said", 1, PEERMSG_OUT_OF_ORDER,
     [](const auto& g) {
       auto s = g[1];
       // 1 << 20 is also more than the 64 KB the receiver is constructed with, yet the answer
       // expected for a later segment is out of order, not too large.
       put32(s, 20, 1u << 20);
       return s;
     }},
    {"another sender", 1, PEERMSG_OUT_OF_ORDER,
     [](const auto& g) {
       auto s = g[1];
       put32(s, 16, 9);
       return s;
     }},
    {"another message id", 1, PEERMSG_OUT_OF_ORDER,
     [](const auto& g) {
       auto s = g[1];
       put32(s, 8, SENDDELTAS_MSGID);
       return s;
     }},
    {"after the last segment", 3, PEERMSG_OUT_OF_ORDER,
     [](const auto& g) {
       auto s = g[0];
       // Number 4 is the next in sequence after the three good segments, so the number alone does
       // not give this segment away.
       put32(s, 12, 4);
       return s;
     }},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, IsRefusedAndChangesNothing) {
  const HostileCase& c = GetParam();
  auto out = outgoing(SENDCONFIG_MSGID, pattern(2 * kMax + 100));
  auto good = cut(*out);
  ASSERT_EQ(3u, good.size());
  Message in(64 * 1024);
  for (int i = 0; i < c.before; ++i)
    ASSERT_EQ(PEERMSG_TAKEN,
              in.peerMsg(good[static_cast<std::size_t>(i)].data(), good[static_cast<std::size_t>(i)].size()));
  const int len = in.getLen();
  // A message that has taken no segment may have no header yet; -1 stands for that, before and
  // after the bad segment alike.
  const int seg = in.getHdr() != nullptr ? in.getHdr()->getSegment() : -1;
  const int more = in.isMore();
  auto bad = c.make(good);
  EXPECT_EQ(c.rc, in.peerMsg(bad.data(), bad.size())) << c.name;
  EXPECT_EQ(len, in.getLen());
  EXPECT_EQ(seg, in.getHdr() != nullptr ? in.getHdr()->getSegment() : -1);
  EXPECT_EQ(more, in.isMore());
  // The good sequence still completes the message afterwards.
  for (std::size_t i = static_cast<std::size_t>(c.before); i < good.size(); ++i)
    ASSERT_EQ(PEERMSG_TAKEN, in.peerMsg(good[i].data(), good[i].size())) << c.name;
  EXPECT_TRUE(in.complete());
  EXPECT_EQ(2 * kMax + 100, in.getLen());
}

INSTANTIATE_TEST_SUITE_P(Segments, Hostile, ::testing::ValuesIn(kHostile), [](const auto& info) {
  std::string n = info.param.name;
  // Test names may hold only letters, digits and underscores. The cast matters because isalnum is
  // undefined for a negative char.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(MsgHdrSetValues, KeepsOwnActiveVersionAndByteOrder) {
  MsgHdr mine(NO_MSGID, 1, 1, false, kIvn, kAvn);
  MsgHdr_t got;
  got.LenHdr = 44;
  got.MsgID = SENDIVN_MSGID;
  got.SegNumber = 3;
  got.senderID = 8;
  got.remaining = 5;
  got.Version = 0x01020304;
  got.activeVersion = 0x0a0b0c0d;
  // Deliberately differs from the local order: setValues must not take it over, nor the active
  // version, while the other checked fields come from the received header.
  got.endianness = kSwappedEndian;
  mine.setValues(got);
  EXPECT_EQ(SENDIVN_MSGID, mine.getMsgID());
  EXPECT_EQ(3, mine.getSegment());
  EXPECT_EQ(8u, mine.getSenderID());
  EXPECT_EQ(5u, mine.getLeft());
  EXPECT_EQ(0x01020304u, mine.getZENORVersion());
  EXPECT_EQ(kAvn, mine.getActiveVersion());
  EXPECT_EQ(kLocalEndian, mine.getEndianness());
}

TEST(MsgNames, TraceNames) {
  EXPECT_STREQ("NO_MSG", msg_name(NO_MSGID));
  EXPECT_STREQ("SENDREQ_MSGID", msg_name(SENDREQ_MSGID));
  EXPECT_STREQ("INVALID_MSGID", msg_name(INVALID_MSGID));
  // 13 has no name of its own and gets the fallback text, which differs from that of
  // INVALID_MSGID.
  EXPECT_STREQ("UNKNOWN_MESSAGE", msg_name(13));
  MsgHdr none;
  EXPECT_EQ(-1, none.getSegment());
  EXPECT_EQ(INVALID_MSGID, none.getMsgID());
}

}  // namespace
