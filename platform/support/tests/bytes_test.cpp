/*
 * Integers are stored in one byte order and loaded in the same or the other, first through the
 * free functions, then through ByteWriter and ByteReader, whose order is chosen at construction.
 * The last test holds the reader to its failure rule at the end of the input.
 */
#include "qn/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb = qn::bytes;

TEST(Bytes, FieldsLandInTheNamedOrder) {
  std::uint8_t b[8] = {};
  qb::storeBe32(b, 0x01020304u);
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4}), std::vector<int>(b, b + 4));
  qb::storeLe32(b, 0x01020304u);
  EXPECT_EQ(std::vector<int>({4, 3, 2, 1}), std::vector<int>(b, b + 4));
  qb::storeBe64(b, 0x0102030405060708ull);
  EXPECT_EQ(0x0102030405060708ull, qb::loadBe64(b));
  EXPECT_EQ(0x0807060504030201ull, qb::loadLe64(b));
  // Memory now holds b2 a1, so the big-endian load below gives 0xb2a1.
  qb::storeLe16(b, 0xa1b2u);
  EXPECT_EQ(0xa1b2u, qb::loadLe16(b));
  EXPECT_EQ(0xb2a1u, qb::loadBe16(b));
  EXPECT_EQ(0x04030201u, qb::swap<std::uint32_t>(0x01020304u));
  // Where char is signed, the last byte is -1; widened without going through unsigned it would
  // give 0xffffffff.
  EXPECT_EQ(0xffu, qb::loadBe32("\x00\x00\x00\xff"));
}

TEST(Bytes, WriterAndReaderRoundTripInBothOrders) {
  for (auto order : {qb::Order::Big, qb::Order::Little}) {
    std::string s;
    qb::ByteWriter w(s, order);
    w.u8(7);
    w.u16(0x1234);
    w.u32(0);  // patched below
    w.i64(-5);
    w.raw("abc");
    w.zeros(3);
    // Offset 3 is where the u32 begins, after one byte for the u8 and two for the u16; the patch
    // must follow the writer's order too.
    w.patch32(3, 0xdeadbeefu);
    ASSERT_EQ(1u + 2 + 4 + 8 + 3 + 3, s.size());

    qb::ByteReader r(s, order);
    std::int64_t i = 0;
    std::string_view v;
    EXPECT_EQ(7u, r.u8());
    EXPECT_EQ(0x1234u, r.u16());
    EXPECT_EQ(0xdeadbeefu, r.u32());
    EXPECT_TRUE(r.i64(i));
    EXPECT_EQ(-5, i);
    EXPECT_TRUE(r.view(v, 3));
    EXPECT_EQ("abc", v);
    EXPECT_TRUE(r.skip(3));
    EXPECT_EQ(0u, r.remaining());
    EXPECT_FALSE(r.failed());
  }
}

TEST(Bytes, ReadingPastTheEndFailsAndLatches) {
  const std::uint8_t in[5] = {0, 0, 0, 9, 1};
  qb::ByteReader r(in, sizeof in);
  std::uint32_t v = 0;
  EXPECT_TRUE(r.u32(v));
  EXPECT_EQ(9u, v);
  std::uint16_t w = 0xffff;
  EXPECT_FALSE(r.u16(w));  // one byte left
  EXPECT_TRUE(r.failed());
  // Once failed, even a read that would fit is refused, so a decoder may
  // read a whole header and check once.
  std::uint8_t b = 0;
  EXPECT_FALSE(r.u8(b));
  char out[4];
  EXPECT_FALSE(r.raw(out, 1));
  // The form that returns the value gives 0 when the input is too short.
  EXPECT_EQ(0u, qb::ByteReader(in, 0).u32());
}
