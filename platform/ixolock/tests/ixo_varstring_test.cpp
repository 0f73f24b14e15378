/*
 * Exercises a growable C string that tracks its length and capacity, and a memory pool such
 * strings can be made from. Strings made with ixo_createVarString are deleted one by one, while
 * pooled ones stay readable until ixo_clear_mempool releases their pool. The adding calls return 0
 * or an errno value, and the tests read str, len and cap directly to see what each call left
 * behind.
 */
#include "ixo_varstring.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(IxoVarString, GrowsPastItsFirstCapacity) {
  ixo_varstring* vs = ixo_createVarString(20);
  ASSERT_NE(vs, nullptr);
  EXPECT_STREQ(vs->str, "");
  EXPECT_EQ(vs->cap, 20u);
  std::string expect;
  // Each text has 17 characters, so 30 of them and the final mark make 511, far beyond the first
  // capacity of 20.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(ixo_addString2VarString(vs, "Quor.Application "), 0);
    expect += "Quor.Application ";
  }
  ASSERT_EQ(ixo_addChar2VarString(vs, '!'), 0);
  expect += '!';
  EXPECT_EQ(std::string(vs->str), expect);
  EXPECT_EQ(ixo_strlen(vs), expect.size());
  EXPECT_GE(vs->cap, vs->len);
  ixo_deleteVarStringS(vs);
}

TEST(IxoVarString, VersionFileTextBecomesItsDigits) {
  // The version file's "0x03020203": the first three characters blanked,
  // the blanks stripped.
  char buf[20] = "0x03020203";
  // The third character is the zero after the x, so 7 of the 10 characters remain.
  buf[0] = buf[1] = buf[2] = ' ';
  ixo_varstring* vs = ixo_createVarString(20);
  ASSERT_NE(vs, nullptr);
  ASSERT_EQ(ixo_addString2VarString(vs, buf), 0);
  ixo_VarStringStripLeading(vs, ' ');
  EXPECT_STREQ(vs->str, "3020203");
  EXPECT_EQ(ixo_strlen(vs), 7u);
  ixo_deleteVarStringS(vs);
}

struct StripCase {
  const char* name;
  const char* text;
  const char* expect;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class IxoVarStringStrip : public ::testing::TestWithParam<StripCase> {};

TEST_P(IxoVarStringStrip, RemovesOnlyTheLeadingCharacters) {
  // Starts with capacity 0, so even the first character needs room that was not asked for at
  // creation.
  ixo_varstring* vs = ixo_createVarString(0);
  ASSERT_NE(vs, nullptr);
  ASSERT_EQ(ixo_addString2VarString(vs, GetParam().text), 0);
  ixo_VarStringStripLeading(vs, ' ');
  EXPECT_STREQ(vs->str, GetParam().expect);
  EXPECT_EQ(vs->len, std::string(GetParam().expect).size());
  ixo_deleteVarStringS(vs);
}

// The last argument turns each case's name into a part of the test name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, IxoVarStringStrip,
                         ::testing::Values(StripCase{"None", "abc ", "abc "},
                                           StripCase{"Some", "  a b", "a b"}, StripCase{"All", "   ", ""},
                                           StripCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoVarString, TruncateEmptiesOrCutsAndKeepsTheRoom) {
  ixo_varstring* vs = ixo_createVarString(8);
  ASSERT_NE(vs, nullptr);
  ixo_addString2VarString(vs, "AX_RESET=0");
  // Taken after the 10 characters have outgrown the first capacity of 8; later cuts must not give
  // this room back.
  const std::size_t cap = vs->cap;
  // The text has 10 characters, so a cut to 9 drops only the value and keeps the equals sign for
  // the next append.
  ixo_VarStringTruncate(vs, 9);
  EXPECT_STREQ(vs->str, "AX_RESET=");
  ixo_addString2VarString(vs, "1");
  EXPECT_STREQ(vs->str, "AX_RESET=1");
  // A length beyond the end neither pads nor changes the text.
  ixo_VarStringTruncate(vs, 100);
  EXPECT_STREQ(vs->str, "AX_RESET=1");
  ixo_VarStringTruncate(vs, 0);
  EXPECT_STREQ(vs->str, "");
  EXPECT_EQ(vs->cap, cap);
  ixo_deleteVarStringS(vs);
}

TEST(IxoVarString, NullArgumentsAreRefused) {
  EXPECT_EQ(ixo_addString2VarString(nullptr, "x"), EINVAL);
  EXPECT_EQ(ixo_addChar2VarString(nullptr, 'x'), EINVAL);
  EXPECT_EQ(ixo_strlen(nullptr), 0u);
  // These three calls return nothing to compare: the test only needs them to come back.
  ixo_VarStringStripLeading(nullptr, ' ');
  ixo_VarStringTruncate(nullptr, 0);
  ixo_deleteVarStringS(nullptr);
  ixo_varstring* vs = ixo_createVarString(4);
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(ixo_addString2VarString(vs, nullptr), EINVAL);
  EXPECT_STREQ(vs->str, "");
  ixo_deleteVarStringS(vs);
}

// The command environment's use: a pool of 2000 bytes, 20 strings of
// capacity 20, values longer than that, rewritten again and again.
TEST(IxoMemPool, StringsFromAPoolGrowWithoutDisturbingEachOther) {
  ixo_mempool pool;
  ASSERT_EQ(ixo_init_mempool(&pool, 2000), 0);
  std::vector<ixo_varstring*> hva;
  for (int i = 0; i < 20; ++i) {
    ixo_varstring* vs = ixo_createVarStringFromPool(&pool, 20);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->pool, &pool);
    // The struct lies inside pool memory, so the pool itself must hand out pieces aligned for any
    // ordinary type.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vs) % alignof(std::max_align_t), 0u);
    hva.push_back(vs);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      ixo_varstring* vs = hva[i];
      ixo_VarStringTruncate(vs, 0);
      ASSERT_EQ(ixo_addString2VarString(vs, "AX_SUPPORTING_RESOURCE_RH="), 0);
      // The filler is 0, 40 and 80 characters long in turn. In the last round the 20 texts total
      // 2250 characters, more than the 2000 the pool was set up with.
      const std::string value = "\"0x" + std::to_string(i) + " " + std::string(40 * round, 'f') + "\"";
      ASSERT_EQ(ixo_addString2VarString(vs, value.c_str()), 0);
    }
    // Compared only after all 20 were rewritten, so a string that grew into its neighbour shows
    // up.
    for (int i = 0; i < 20; ++i) {
      const std::string expect =
          "AX_SUPPORTING_RESOURCE_RH=\"0x" + std::to_string(i) + " " + std::string(40 * round, 'f') + "\"";
      EXPECT_EQ(std::string(hva[i]->str), expect) << "string " << i << " round " << round;
    }
  }
  // Pooled strings go with their pool only.
  ixo_deleteVarStringS(hva[0]);
  // This read is valid because the delete left the string alone and the pool still holds its
  // memory.
  EXPECT_EQ(hva[0]->str[0], 'A');
  ixo_clear_mempool(&pool);
  EXPECT_EQ(pool.blocks, nullptr);
}

TEST(IxoMemPool, PieceLargerThanABlockAndReuseAfterClear) {
  ixo_mempool pool;
  ASSERT_EQ(ixo_init_mempool(&pool, 64), 0);
  // 1000 characters cannot fit a block of 64, so the pool must provide a larger one.
  ixo_varstring* big = ixo_createVarStringFromPool(&pool, 1000);
  ASSERT_NE(big, nullptr);
  const std::string text(1000, 'q');
  ASSERT_EQ(ixo_addString2VarString(big, text.c_str()), 0);
  EXPECT_EQ(std::string(big->str), text);
  ixo_clear_mempool(&pool);
  // No second init: a cleared pool keeps what it needs to serve new strings.
  ixo_varstring* again = ixo_createVarStringFromPool(&pool, 4);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(ixo_addString2VarString(again, "again"), 0);
  EXPECT_STREQ(again->str, "again");
  ixo_clear_mempool(&pool);
  ixo_clear_mempool(&pool);
}

TEST(IxoMemPool, BadArguments) {
  ixo_mempool pool;
  EXPECT_EQ(ixo_init_mempool(nullptr, 10), EINVAL);
  EXPECT_EQ(ixo_init_mempool(&pool, 0), EINVAL);
  EXPECT_EQ(ixo_createVarStringFromPool(nullptr, 4), nullptr);
  ixo_clear_mempool(nullptr);
}

}  // namespace
