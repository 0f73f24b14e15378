/*
 * Checks IString's appending, its length limit and the handing over of its buffer. The limit
 * counts bytes, yet a cut falls back to the start of a UTF-8 character so that no partial sequence
 * is kept. wasCut reports that text was lost, and clear resets that mark but not the limit.
 */
#include "IString.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <string>

namespace {

TEST(IString, StatusTextStopsAtItsLimitOf1500AndSaysSo) {
  IString status;
  status.setLimit(1500);
  status.clear();
  const std::string line(100, 'x');
  // Fifteen lines of 100 bytes fill the limit exactly, which does not count as a cut.
  for (int i = 0; i < 15; ++i) status.append(line.c_str());
  EXPECT_EQ(status.length(), 1500u);
  EXPECT_FALSE(status.wasCut());
  status.append("\n   Mixed Endianness     : FALSE");
  EXPECT_EQ(status.length(), 1500u);
  EXPECT_TRUE(status.wasCut());
  EXPECT_EQ(std::string(status.c_str()), std::string(1500, 'x'));
  // The next rebuild starts clean and keeps the limit.
  status.clear();
  EXPECT_FALSE(status.wasCut());
  EXPECT_EQ(status.limit(), 1500u);
  EXPECT_TRUE(status.empty());
}

// Text present before the limit is set, text appended after it, and the expected outcome. A limit
// of 0 means unlimited.
struct LimitCase {
  const char* name;
  std::size_t limit;
  const char* before;
  const char* appended;
  const char* expect;
  bool cut;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class IStringLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(IStringLimit, KeepsWhatFits) {
  const LimitCase& c = GetParam();
  IString s(c.before);
  s.setLimit(c.limit);
  s.append(c.appended);
  EXPECT_STREQ(s.c_str(), c.expect);
  EXPECT_EQ(s.wasCut(), c.cut);
}

// In ThreeByteSequence two bytes of room remain but the character needs three, so "ab" stays as it
// was and the cut is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, IStringLimit,
    ::testing::Values(LimitCase{"NoLimit", 0, "ab", "cdef", "abcdef", false},
                      LimitCase{"FitsExactly", 6, "ab", "cdef", "abcdef", false},
                      LimitCase{"OneOver", 5, "ab", "cdef", "abcde", true},
                      LimitCase{"AlreadyFull", 2, "ab", "c", "ab", true},
                      LimitCase{"EmptyAppendAtLimit", 2, "ab", "", "ab", false},
                      // "é" is two bytes: half of it is not kept.
                      LimitCase{"DoesNotSplitUtf8", 5, "abcd", "\xc3\xa9", "abcd", true},
                      LimitCase{"KeepsWholeUtf8", 6, "abcd", "\xc3\xa9z", "abcd\xc3\xa9", true},
                      LimitCase{"ThreeByteSequence", 4, "ab", "\xe2\x82\xac", "ab", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IString, LoweringTheLimitCutsAtOnce) {
  IString s("abc\xc3\xa9");  // 5 bytes, the last two one character
  // Byte 4 is the first half of the two-byte character, so the text shrinks to 3 bytes.
  s.setLimit(4);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_TRUE(s.wasCut());
  // Lifting the limit does not bring the lost character back; new text follows "abc".
  s.setLimit(IString::kNoLimit);
  s.append("defgh");
  EXPECT_STREQ(s.c_str(), "abcdefgh");
}

TEST(IString, AppendForms) {
  IString s;
  s.append(static_cast<const char*>(nullptr));
  EXPECT_TRUE(s.empty());
  s.append("Node").append(' ').appendf("%d of %s", 3, "5");
  IString tail(" joined");
  s.append(tail);
  EXPECT_STREQ(s.c_str(), "Node 3 of 5 joined");
  // The source is the string's own buffer, which may move while growing; the 18 characters must
  // still be doubled to 36.
  s.append(s);
  EXPECT_STREQ(s.c_str(), "Node 3 of 5 joinedNode 3 of 5 joined");
}

TEST(IString, AppendfOfALongTextHonoursTheLimit) {
  const std::string big(1000, 'n');
  IString s;
  s.appendf("[%s]", big.c_str());
  // 1000 letters and two brackets.
  EXPECT_EQ(s.length(), 1002u);
  IString limited;
  limited.setLimit(600);
  limited.appendf("[%s]", big.c_str());
  EXPECT_EQ(limited.length(), 600u);
  EXPECT_TRUE(limited.wasCut());
}

TEST(IString, DetachHandsOverAMallocBufferAndEmpties) {
  IString s("report text");
  char* out = s.detach();
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "report text");
  EXPECT_TRUE(s.empty());
  // The caller owns the detached buffer and releases it with free.
  std::free(out);
  // An empty string still gives an allocated "", not null, so callers need no special case.
  char* empty = s.detach();
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

}  // namespace
