#include <optional>
#include <ostream>
#include <gtest/gtest.h>

#include "GSWire.h"
#include "qn_test/case_name.h"

namespace moxa_gscl::wire {
namespace {

Bytes sampleVote() {
  Vote v;
  v.protocol = 0x0102030405060708ull;
  v.phase = 2;
  v.providerId = 3;
  v.vote = 1;
  v.segment = Bytes{'a', 'b'};
  return encode(v);
}

TEST(GSWire, EveryKindRoundTrips) {
  Propose p;
  p.request = 4;
  p.providerId = 9;
  p.phases = 2;
  p.state = Bytes{1, 2, 3};
  p.expel = {7, 8};
  p.deactivateFlag = "EXPEL";
  Propose p2;
  auto b = encode(p);
  ASSERT_TRUE(decode(b.data(), b.size(), &p2));
  EXPECT_EQ(p.expel, p2.expel);
  EXPECT_EQ(p.state, p2.state);
  EXPECT_FALSE(p2.message.has_value());
  EXPECT_EQ("EXPEL", p2.deactivateFlag);

  auto vb = sampleVote();
  Vote v;
  ASSERT_TRUE(decode(vb.data(), vb.size(), &v));
  EXPECT_EQ(0x0102030405060708ull, v.protocol);
  EXPECT_EQ((Bytes{'a', 'b'}), *v.segment);
  // Big-endian on the wire, whatever the host.
  EXPECT_EQ(0x01, vb[kHeaderSize]);

  Sync s;
  s.config = {{1, 2}, {3, 4}};
  s.position = 5;
  s.members = {{1, {1, 2}}};
  auto sb = encode(s);
  Sync s2;
  ASSERT_TRUE(decode(sb.data(), sb.size(), &s2));
  EXPECT_EQ(s.config, s2.config);
  EXPECT_EQ(5u, s2.position);
  EXPECT_EQ(Kind::Sync, peekKind(sb.data(), sb.size()));
  EXPECT_FALSE(s2.admitted);

  // The admitted set travels with the snapshot: a newcomer decides joins
  // from the same set as the members.
  s.admitted = std::vector<std::uint32_t>{1, 4};
  sb = encode(s);
  ASSERT_TRUE(decode(sb.data(), sb.size(), &s2));
  EXPECT_EQ(s.admitted, s2.admitted);
  sb[sb.size() - 4 * 3 - 1] = 2;  // neither absent nor present
  EXPECT_FALSE(decode(sb.data(), sb.size(), &s2));
}

TEST(GSWire, TheAdmittedSetIsAscendingWithoutRepeatsOrNoneAtAll) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> ids;
    bool decodes;
  };
  const Case cases[] = {
      {"every node", std::nullopt, true},
      {"no node", std::vector<std::uint32_t>{}, true},
      {"ascending", std::vector<std::uint32_t>{1, 2, 7}, true},
      // Members look a joiner's node up by binary search: an unsorted set
      // would be read differently by different members.
      {"unsorted", std::vector<std::uint32_t>{2, 1}, false},
      {"a repeat", std::vector<std::uint32_t>{1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ab = encode(Admit{c.ids});
    EXPECT_EQ(Kind::Admit, peekKind(ab.data(), ab.size()));
    Admit a;
    ASSERT_EQ(c.decodes, decode(ab.data(), ab.size(), &a));
    if (c.decodes) {
      EXPECT_EQ(c.ids, a.nodeIds);
    }
    Sync s;
    s.admitted = c.ids;
    auto sb = encode(s);
    Sync s2;
    ASSERT_EQ(c.decodes, decode(sb.data(), sb.size(), &s2));
    if (c.decodes) {
      EXPECT_EQ(c.ids, s2.admitted);
    }
    ab.pop_back();
    EXPECT_FALSE(decode(ab.data(), ab.size(), &a));
  }
}

// A process of the form before admission: its messages are known as such
// and read by nobody of this form, whose own it does not read either.
TEST(GSWire, AMessageOfTheOlderFormIsKnownAndNotRead) {
  auto b = sampleVote();
  EXPECT_FALSE(isOlderForm(b.data(), b.size()));
  b[5] = kOlderVersion;
  EXPECT_TRUE(isOlderForm(b.data(), b.size()));
  EXPECT_FALSE(peekKind(b.data(), b.size()).has_value());
  Vote v;
  EXPECT_FALSE(decode(b.data(), b.size(), &v));
  // Not every damaged header is an older process.
  b[0] ^= 1;
  EXPECT_FALSE(isOlderForm(b.data(), b.size()));
}

struct Damage {
  const char* name;
  std::size_t at;  // byte to change (or the length to keep, for truncation)
  int value;       // -1: truncate to `at` bytes
};
void PrintTo(const Damage& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class GSWireMalformed : public ::testing::TestWithParam<Damage> {};

TEST_P(GSWireMalformed, IsRefused) {
  Bytes b = sampleVote();
  const Damage d = GetParam();
  if (d.value < 0)
    b.resize(d.at);
  else
    b[d.at] = static_cast<std::uint8_t>(d.value);
  Vote v;
  EXPECT_FALSE(decode(b.data(), b.size(), &v));
}

// Offsets in the vote: header 0-11, protocol 12, phase 20, provider 24,
// vote 28, default 32, state flag 36, segment flag 37, length 38-41.
INSTANTIATE_TEST_SUITE_P(Cases, GSWireMalformed,
                         ::testing::Values(Damage{"Empty", 0, -1}, Damage{"HeaderOnly", kHeaderSize, -1},
                                           Damage{"Truncated", 40, -1}, Damage{"BadMagic", 0, 0x00},
                                           Damage{"OtherKind", 4, 1}, Damage{"BadVersion", 5, 9},
                                           Damage{"Reserved", 7, 1}, Damage{"BodyLengthWrong", 11, 0x7f},
                                           Damage{"PresentFlagTwo", 37, 2},
                                           Damage{"SegmentLongerThanMessage", 41, 0x30},
                                           Damage{"SegmentLengthHuge", 38, 0xff}),
                         [](const auto& info) { return info.param.name; });

TEST(GSWire, TrailingBytesAndHugeCountsAreRefused) {
  Bytes b = sampleVote();
  b.push_back(0);
  Vote v;
  EXPECT_FALSE(decode(b.data(), b.size(), &v));
  EXPECT_FALSE(peekKind(b.data(), b.size()).has_value());

  Propose p;
  p.expel = {1};
  Bytes pb = encode(p);
  // The expel count sits after 6 words and two absent buffers.
  std::size_t countAt = kHeaderSize + 24 + 2;
  pb[countAt] = 0xff;
  Propose out;
  EXPECT_FALSE(decode(pb.data(), pb.size(), &out));
  EXPECT_FALSE(decode(nullptr, 12, &out));
}

}  // namespace
}  // namespace moxa_gscl::wire
