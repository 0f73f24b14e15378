#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "morvane/peer/PeerPayloads.h"

namespace {

ZENORState_t sample() {
  ZENORState_t s;
  s.ZENOR_VN = 0x03020203;
  s.CVN = 0x0000000100000007ull;
  s.InConfig = true;
  s.activeZENOR_VN = 0x03010000;
  s.reserve[0] = kStateCarriesRequest;
  return s;
}

// The state value as a peer of the other byte order writes it.
std::vector<std::uint8_t> otherOrderState(const ZENORState_t& s) {
  auto v = encodeState(s);
  auto rev = [&](std::size_t at, std::size_t n) { std::reverse(v.begin() + at, v.begin() + at + n); };
  rev(0, 4);
  rev(4, 4);
  rev(8, 8);
  for (std::size_t at = 20; at < 60; at += 4) rev(at, 4);
  return v;
}

TEST(StateValue, ReadsAlikeFromEitherByteOrder) {
  const ZENORState_t s = sample();
  for (bool other : {false, true}) {
    auto wire = other ? otherOrderState(s) : encodeState(s);
    ASSERT_EQ(kZENORStateLen, wire.size());
    bool swapped = !other;
    auto got = decodeState(wire.data(), wire.size(), &swapped);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(other, swapped);
    EXPECT_EQ(s.CVN, got->CVN);
    EXPECT_EQ(s.ZENOR_VN, got->ZENOR_VN);
    EXPECT_EQ(s.activeZENOR_VN, got->activeZENOR_VN);
    EXPECT_EQ(gState_VN, got->state_VN);
    EXPECT_TRUE(got->InConfig);
    EXPECT_EQ(kStateCarriesRequest, got->reserve[0]);
  }
}

// The digest of the configuration rides in the second and third reserved
// words, marked in the first beside the request mark, and reads the same
// from a peer of either byte order; a value without the mark has none.
TEST(StateValue, CarriesTheConfigurationDigestInEitherByteOrder) {
  ZENORState_t s = sample();
  EXPECT_FALSE(stateDigest(s).has_value());
  setStateDigest(&s, 0x8877665544332211ull);
  for (bool other : {false, true}) {
    auto wire = other ? otherOrderState(s) : encodeState(s);
    auto got = decodeState(wire.data(), wire.size());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(stateDigest(*got).has_value()) << other;
    EXPECT_EQ(0x8877665544332211ull, *stateDigest(*got)) << other;
    EXPECT_EQ(kStateCarriesRequest | kStateCarriesDigest, got->reserve[0]);
  }
}

struct BadState {
  const char* name;
  std::size_t length;
  std::size_t at;
  std::uint8_t value;
};

TEST(StateValue, RefusesMalformedValues) {
  const BadState cases[] = {
      {"short", 59, 0, 60},
      {"four bytes (none)", 4, 0, 60},
      {"no byte-order code", 60, 20, 9},
      {"length not 60", 60, 0, 61},
  };
  for (const BadState& c : cases) {
    auto wire = encodeState(sample());
    wire[c.at] = c.value;
    EXPECT_FALSE(decodeState(wire.data(), c.length).has_value()) << c.name;
  }
}

TEST(Payloads, IvnMigrateAndTimeStampCheckTheirLengths) {
  auto ivn = encodeIvn({5, 0x03020203});
  auto got = decodeIvn(ivn.data(), ivn.size(), false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(5u, got->nodeNum);
  EXPECT_EQ(0x03020203u, got->installedVersion);
  EXPECT_FALSE(decodeIvn(ivn.data(), 7, false).has_value());
  EXPECT_FALSE(decodeIvn(ivn.data(), 9, false).has_value());
  auto swapped = decodeIvn(ivn.data(), ivn.size(), true);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(0x05000000u, swapped->nodeNum);

  // A migration request: 36 bytes, the proposal in its second word.
  auto mig = encodeMigrate(0x03020000);
  ASSERT_EQ(kMigrateRequestLen, mig.size());
  EXPECT_EQ(0x03020000u, decodeMigrate(mig.data(), mig.size(), false).value_or(0));
  EXPECT_EQ(0x00000203u, decodeMigrate(mig.data(), mig.size(), true).value_or(0));
  EXPECT_FALSE(decodeMigrate(mig.data(), kMigrateRequestLen - 1, false).has_value());
  EXPECT_FALSE(decodeMigrate(mig.data(), 4, false).has_value());

  auto ts = encodeTimeStamp("Wed Dec 16 10:00:00 2026");
  EXPECT_EQ("Wed Dec 16 10:00:00 2026", decodeTimeStamp(ts.data(), ts.size()));
  // No terminating zero: the text ends with the payload, and is cut.
  const char raw[] = {'a', 'b', 'c'};
  EXPECT_EQ("abc", decodeTimeStamp(raw, sizeof raw));
  std::string longText(500, 'x');
  EXPECT_EQ(kTimeStampLimit, decodeTimeStamp(longText.data(), longText.size()).size());
  EXPECT_EQ("", decodeTimeStamp(nullptr, 10));
}

}  // namespace
