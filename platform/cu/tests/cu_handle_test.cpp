/*
 * Checks the five-word resource handle: building it from its fields, reading them back, writing
 * and parsing its two text forms, and comparing handles. The round-trip test carries one handle
 * through nearly the whole set of calls, from cu_mk_resource_handle_1 over the getters to text and
 * back, using cu_rsrcs_are_same as the final judge. The other tests pin down the exact layout, the
 * refused input and the results for null pointers.
 */
#include "cu_handle.h"

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "qn_test/case_name.h"

namespace {

// fixed is any int, of which only zero or non-zero matters. u1 and u2 are expected back unchanged
// in id3 and id4.
struct HandleCase {
  uint16_t classId;
  uint64_t nodeId;
  int fixed;
  uint32_t u1, u2;
};
void PrintTo(const HandleCase& c, std::ostream* os) {
  *os << qn_test::caseName("class", c.classId, "node", c.nodeId);
}

class HandleRoundTrip : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleRoundTrip, FieldsComeBack) {
  const HandleCase& c = GetParam();
  qn_resource_handle h;
  ASSERT_EQ(cu_mk_resource_handle_1(c.classId, c.nodeId, c.fixed, c.u1, c.u2, &h), 0);
  // Only the low 16 bits of this getter's result are compared, whereas cu_get_resource_class_id
  // below must match as a whole.
  EXPECT_EQ(cu_get_resource_class_id_1(&h) & 0xffffu, c.classId);
  EXPECT_EQ(cu_get_resource_class_id(&h), c.classId);
  EXPECT_EQ(cu_get_resource_node_id_1(&h), c.nodeId);
  EXPECT_EQ(cu_rsrc_is_fixed_1(&h), c.fixed ? 1 : 0);
  EXPECT_EQ((h.header & 0xffffu & CU_RSRC_FIXED_BIT) != 0, c.fixed != 0);
  EXPECT_EQ(h.id3, c.u1);
  EXPECT_EQ(h.id4, c.u2);

  // The length constants count the terminating zero. The six-word form has two groups of 6
  // characters, four of 10 and five blanks, 57 in total, so it needs 58 bytes; the five-word form
  // has 54 and needs 55.
  char six[CU_RSRC_HNDL_STR_LEN];
  ASSERT_EQ(cu_rsrc_hndl_to_str_1(&h, six, sizeof six), six);
  EXPECT_EQ(std::strlen(six), static_cast<size_t>(CU_RSRC_HNDL_STR_LEN - 1));
  qn_resource_handle back{};
  ASSERT_EQ(cu_rsrc_hndl_from_str_1(six, &back), 0) << six;
  EXPECT_TRUE(cu_rsrcs_are_same(&h, &back)) << six;

  char five[CU_RSRC_HNDL_STR5_LEN];
  ASSERT_EQ(cu_rsrc_hndl_to_str5_1(&h, five, sizeof five), five);
  EXPECT_EQ(std::strlen(five), static_cast<size_t>(CU_RSRC_HNDL_STR5_LEN - 1));
  // Cleared so that the second parse cannot pass on what the first one left behind. The same
  // parser reads both forms and tells them apart by itself.
  back = {};
  ASSERT_EQ(cu_rsrc_hndl_from_str_1(five, &back), 0) << five;
  EXPECT_TRUE(cu_rsrcs_are_same(&h, &back)) << five;
}

// The set holds both extremes and node ids with unequal halves, such as 0x00000001ffffffff, which
// would come back changed if the getter joined the halves in another order than the maker split
// them.
INSTANTIATE_TEST_SUITE_P(
    Handles, HandleRoundTrip,
    ::testing::Values(HandleCase{0, 0, 0, 0, 0}, HandleCase{5, 1, 1, 42, 7},
                      HandleCase{0xffff, 0xffffffffffffffffull, 1, 0xffffffffu, 0xffffffffu},
                      HandleCase{0x4000, 0x1234567800000001ull, 0, 1, 2},
                      HandleCase{3, 0x00000001ffffffffull, 0, 9, 0}),
    [](const auto& i) { return qn_test::caseName("class", i.param.classId, "node", i.param.nodeId); });

// The header 0x00054000 carries class id 5 in its high half and the fixed bit in its low half. The
// six-word form prints the low half first, giving "0x4000 0x0005"; the five-word form prints the
// header undivided. One buffer serves both because the six-word form is the longer.
TEST(HandleTextTest, SixWordFormIsHalvesThenIds) {
  qn_resource_handle h = {0x00054000u, 0x1u, 0x2u, 0x2au, 0x7u};
  char buf[CU_RSRC_HNDL_STR_LEN];
  ASSERT_NE(cu_rsrc_hndl_to_str_1(&h, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "0x4000 0x0005 0x00000001 0x00000002 0x0000002a 0x00000007");
  ASSERT_NE(cu_rsrc_hndl_to_str5_1(&h, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "0x00054000 0x00000001 0x00000002 0x0000002a 0x00000007");
}

// The buffer is one byte short. Failure must leave an empty string, not a cut handle that could be
// taken for a whole one.
TEST(HandleTextTest, TooSmallBufferGivesNullAndEmptyText) {
  qn_resource_handle h = {1, 2, 3, 4, 5};
  char buf[CU_RSRC_HNDL_STR_LEN - 1];
  EXPECT_EQ(cu_rsrc_hndl_to_str_1(&h, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(cu_rsrc_hndl_to_str_1(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(cu_rsrc_hndl_to_str_1(&h, nullptr, 10), nullptr);
}

class BadHandleText : public ::testing::TestWithParam<const char*> {};

// The nines would show a partial write: in "0x1 0x2 0x3 0x4 0xg" four words are good before the
// fifth fails, yet the handle must stay as it was.
TEST_P(BadHandleText, IsRefusedAndLeavesTheHandle) {
  qn_resource_handle h = {9, 9, 9, 9, 9};
  EXPECT_EQ(cu_rsrc_hndl_from_str_1(GetParam(), &h), -1) << GetParam();
  qn_resource_handle nine = {9, 9, 9, 9, 9};
  EXPECT_TRUE(cu_rsrcs_are_same(&h, &nine));
}

// Only five or six words are accepted, so four and seven are refused. The limit depends on the
// count: 0x10000 is too large as the first of six, where it is a header half, but would fit a
// 32-bit word in the five-word form.
INSTANTIATE_TEST_SUITE_P(Texts, BadHandleText,
                         ::testing::Values("", "0x1 0x2 0x3 0x4", "0x1 0x2 0x3 0x4 0x5 0x6 0x7",
                                           "0x10000 0x0 0x0 0x0 0x0 0x0",  // a half over 16 bits
                                           "0x100000000 0x0 0x0 0x0 0x0",  // a word over 32 bits
                                           "0x1 0x2 0x3 0x4 0xg", "0x1,0x2,0x3,0x4,0x5", "0x 0x1 0x2 0x3 0x4",
                                           "\"0x1 0x2 0x3 0x4 0x5\""));

// These digits have the same value in decimal and in hexadecimal, so this test does not show which
// base applies without a prefix.
TEST(HandleTextTest, BlanksAndPrefixesAreOptional) {
  qn_resource_handle h{};
  ASSERT_EQ(cu_rsrc_hndl_from_str_1("  1 2 3 4 5 ", &h), 0);
  qn_resource_handle want = {1, 2, 3, 4, 5};
  EXPECT_TRUE(cu_rsrcs_are_same(&h, &want));
  EXPECT_EQ(cu_rsrc_hndl_from_str_1(nullptr, &h), -1);
  EXPECT_EQ(cu_rsrc_hndl_from_str_1("1 2 3 4 5", nullptr), -1);
}

TEST(HandleCompareTest, AllFiveWordsCount) {
  qn_resource_handle a = {1, 2, 3, 4, 5};
  // Flips the top bit of one word per turn, so a comparison that skipped a word or looked at low
  // bits only would fail. The loop relies on the five words lying next to each other from header
  // on.
  for (int w = 0; w < 5; ++w) {
    qn_resource_handle b = a;
    (&b.header)[w] ^= 0x80000000u;
    EXPECT_FALSE(cu_rsrcs_are_same(&a, &b)) << w;
  }
  EXPECT_TRUE(cu_rsrcs_are_same(&a, &a));
  EXPECT_TRUE(cu_rsrcs_are_same(nullptr, nullptr));
  EXPECT_FALSE(cu_rsrcs_are_same(&a, nullptr));
}

TEST(HandleCompareTest, OrderIsHeaderThenIdsUnsigned) {
  std::vector<qn_resource_handle> v = {{2, 0, 0, 0, 0},
                                       {1, 0x80000000u, 0, 0, 0},
                                       {1, 1, 0, 0, 0},
                                       {1, 1, 0, 0, 0xffffffffu},
                                       {1, 1, 0, 0, 1}};
  // Only the sign of the result is used. A signed comparison would put 0x80000000 and 0xffffffff,
  // as negative numbers, ahead of 1 and break the wanted order.
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return cu_rsrcs_compare_1(&x, &y) < 0; });
  std::vector<qn_resource_handle> want = {{1, 1, 0, 0, 0},
                                          {1, 1, 0, 0, 1},
                                          {1, 1, 0, 0, 0xffffffffu},
                                          {1, 0x80000000u, 0, 0, 0},
                                          {2, 0, 0, 0, 0}};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(cu_rsrcs_are_same(&v[i], &want[i])) << i;
  // A null handle sorts before a real one, from whichever side it is passed.
  EXPECT_LT(cu_rsrcs_compare_1(nullptr, &v[0]), 0);
  EXPECT_GT(cu_rsrcs_compare_1(&v[0], nullptr), 0);
}

// A null handle reads like the invalid one: class 0, node 0, not fixed. Only the maker reports an
// error, since it has nowhere to write.
TEST(HandleTest, InvalidHandleIsAllZero) {
  qn_resource_handle zero{};
  EXPECT_TRUE(cu_rsrcs_are_same(cu_ptr_invld_rsrc_hndl, &zero));
  EXPECT_EQ(cu_rsrc_is_fixed_1(cu_ptr_invld_rsrc_hndl), 0);
  EXPECT_EQ(cu_get_resource_class_id_1(nullptr), 0u);
  EXPECT_EQ(cu_get_resource_node_id_1(nullptr), 0u);
  EXPECT_EQ(cu_rsrc_is_fixed_1(nullptr), 0);
  EXPECT_EQ(cu_mk_resource_handle_1(1, 1, 1, 1, 1, nullptr), -1);
}

TEST(HandleTest, FixedBitIsInTheLowHalfOnly) {
  // Class id 0x4000 sets bit 0x4000 of the high half, which is not the fixed
  // bit.
  qn_resource_handle h;
  // The class id is shifted up by 16, so the header becomes 0x40000000.
  cu_mk_resource_handle_1(0x4000, 1, 0, 1, 1, &h);
  EXPECT_EQ(cu_rsrc_is_fixed_1(&h), 0);
}

}  // namespace
