/*
 * Checks how printf-style texts are read and filled. parseText turns a text into a list of
 * argument types indexed by position, or into nothing when it refuses the text; fits compares that
 * list with the arguments at hand, and fillText prints them into the text. The two case tables run
 * parseText alone, while the fillText tests go through the helper fill, which parses first and
 * then passes on the same text with its parse result. The tests share no state, so their order
 * does not matter.
 */
#include "cu_format.h"

#include <ostream>
#include <gtest/gtest.h>

#include <vector>
#include "qn_test/case_name.h"

namespace {

using qn::cu::fillText;
using qn::cu::fits;
using qn::cu::parseText;

// types[0] belongs to position 1, whatever the order in the text: "%2$d before %1$s" expects the
// string type first and the int type second.
struct ParseCase {
  const char* text;
  std::vector<cu_error_arg_type_t> types;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << qn_test::caseName(c.text); }

class ParseTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTest, TypesByPosition) {
  auto parsed = parseText(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << GetParam().text;
  EXPECT_EQ(parsed->positions, GetParam().types) << GetParam().text;
}

// The expected type is the one a variadic call would pass, not the one printed: %hd, %hhu and %c
// take an int, and %f and %lf both take a double. A repeated position adds one entry only.
// Positions that the text skips still take a slot, so "%3$s" gives three entries, with
// CU_ERROR_ARG_RESERVED in the first two.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTextTest,
    ::testing::Values(
        ParseCase{"no conversions", {}}, ParseCase{"100%% sure", {}},
        ParseCase{"%1$s and %2$d", {CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_INT}},
        ParseCase{"%2$d before %1$s", {CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_INT}},
        ParseCase{"%1$s twice %1$s", {CU_ERROR_ARG_CHAR_STR}},
        ParseCase{"%s is %i", {CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_INT}},
        ParseCase{"class id %x.", {CU_ERROR_ARG_INT}},
        ParseCase{"%ld %lld %qd %zu %jd %td",
                  {CU_ERROR_ARG_LONG, CU_ERROR_ARG_LONG_LONG, CU_ERROR_ARG_LONG_LONG, CU_ERROR_ARG_LONG,
                   CU_ERROR_ARG_LONG, CU_ERROR_ARG_LONG}},
        ParseCase{"%hd %hhu %c", {CU_ERROR_ARG_INT, CU_ERROR_ARG_INT, CU_ERROR_ARG_INT}},
        ParseCase{"%f %.3e %lf %G",
                  {CU_ERROR_ARG_DOUBLE, CU_ERROR_ARG_DOUBLE, CU_ERROR_ARG_DOUBLE, CU_ERROR_ARG_DOUBLE}},
        ParseCase{"%p", {CU_ERROR_ARG_VOID_PTR}},
        ParseCase{"%-10s|%08.3f|%+d|%#x",
                  {CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_DOUBLE, CU_ERROR_ARG_INT, CU_ERROR_ARG_INT}},
        ParseCase{"%3$s", {CU_ERROR_ARG_RESERVED, CU_ERROR_ARG_RESERVED, CU_ERROR_ARG_CHAR_STR}}),
    qn_test::nameBy(&ParseCase::text));

// A refusal covers the whole text: "%1$s and %d" gives no result at all, although its first
// conversion is fine by itself.
class RefusedTextTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedTextTest, IsRefused) { EXPECT_FALSE(parseText(GetParam()).has_value()) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Texts, RefusedTextTest,
                         ::testing::Values("%1$s and %d",        // mixed forms
                                           "%d and %2$s",        // mixed forms
                                           "%1$s %1$d",          // one position, two types
                                           "%n",                 // writes memory
                                           "%1$n", "%*d",        // width from an argument
                                           "%.*s", "%1$*2$d",    // precision or width from an argument
                                           "%0$s",               // position 0
                                           "%65$s",              // past the limit
                                           "%ls", "%lc", "%Lf",  // wide texts, long double
                                           "%S", "%C", "%m",     // wide, errno text
                                           "%y",                 // unknown
                                           "cut off %", "cut off %1$", "cut off %-5"));

// In "%1$d %3$s" position 2 has no type, so the parse succeeds but is not complete. The order in
// the text plays no part.
TEST(ParseTextTest, CompleteWhenNoPositionIsLeftOut) {
  EXPECT_TRUE(parseText("%2$d %1$s")->complete());
  EXPECT_FALSE(parseText("%1$d %3$s")->complete());
}

// The type tag and the value member must be set as a pair, because the tag is what tells a reader
// which member holds the value.
cu_error_arg_t intArg(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}

// Stores the pointer without copying the text, so s must outlive the argument. The cast is needed
// because the field is a plain char*.
cu_error_arg_t strArg(const char* s) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a.cu_arg_value.cu_arg_char_str = const_cast<char*>(s);
  return a;
}

// EXPECT_TRUE is used since ASSERT_TRUE returns without a value and would not compile in a
// function returning a string. The early return then keeps the empty optional from being
// dereferenced.
std::string fill(const char* text, const std::vector<cu_error_arg_t>& args) {
  auto parsed = parseText(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return {};
  return fillText(text, *parsed, args.data(), args.size());
}

// One argument list serves three texts: the number picks the argument, so %2$d prints 22 before,
// after or twice without using anything up.
TEST(FillTextTest, PositionsInAnyOrder) {
  std::vector<cu_error_arg_t> args = {strArg("pthread_mutex_init"), intArg(22)};
  EXPECT_EQ(fill("function \"%1$s\". return code = %2$d", args),
            "function \"pthread_mutex_init\". return code = 22");
  EXPECT_EQ(fill("code %2$d came from %1$s", args), "code 22 came from pthread_mutex_init");
  EXPECT_EQ(fill("%2$d %2$d %1$s", args), "22 22 pthread_mutex_init");
}

// Without numbers the conversions take arguments 1, 2 and so on. %% takes none and comes out as a
// single percent sign.
TEST(FillTextTest, PlainConversionsInOrder) {
  EXPECT_EQ(fill("%s is %i, 100%% sure", {strArg("x"), intArg(-3)}), "x is -3, 100% sure");
}

// Values are chosen so that a wrong width shows: -1234567890123 does not fit in 32 bits, and
// 9000000000000000000 lies just under the signed 64-bit limit. %#x and %c both read int arguments.
TEST(FillTextTest, EveryType) {
  std::vector<cu_error_arg_t> args(6);
  args[0].cu_arg_type = CU_ERROR_ARG_LONG;
  args[0].cu_arg_value.cu_arg_long = -1234567890123L;
  args[1].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
  args[1].cu_arg_value.cu_arg_long_long = 9000000000000000000LL;
  args[2].cu_arg_type = CU_ERROR_ARG_DOUBLE;
  args[2].cu_arg_value.cu_arg_double = 2.5;
  args[3].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
  args[3].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(0x1234);
  args[4] = intArg(0xbeef);
  args[5] = intArg('Z');
  EXPECT_EQ(fill("%1$ld %2$lld %3$.2f %4$p %5$#x %6$c", args),
            "-1234567890123 9000000000000000000 2.50 0x1234 0xbeef Z");
}

// Flags, width and precision must reach the output: 42 under %05d becomes 00042, and %.2s keeps
// the first two letters of "xyz".
TEST(FillTextTest, WidthsAndFlags) {
  EXPECT_EQ(fill("[%-6s][%6s][%05d][%.2s]", {strArg("ab"), strArg("cd"), intArg(42), strArg("xyz")}),
            "[ab    ][    cd][00042][xy]");
}

TEST(FillTextTest, NullTextPrintsNull) { EXPECT_EQ(fill("<%1$s>", {strArg(nullptr)}), "<(null)>"); }

// The result is 5001 characters long, so a fixed output buffer of a few kilobytes would fail here.
TEST(FillTextTest, LongArgumentIsNotCut) {
  std::string big(5000, 'a');
  EXPECT_EQ(fill("%1$s!", {strArg(big.c_str())}), big + "!");
}

TEST(FillTextTest, MissingOrMistypedArgumentStaysAsWritten) {
  // A text that names an argument it is not given shows the conversion
  // instead of reading whatever lies there.
  EXPECT_EQ(fill("%1$s and %2$d and %3$s", {strArg("a"), strArg("b")}), "a and %2$d and %3$s");
  EXPECT_EQ(fill("%1$s", {}), "%1$s");
}

// Surplus arguments are accepted, so "only %1$s" fits a list of two. A wrong type or a position
// past the end, such as 3 of 2, does not.
TEST(FitsTest, TypesMustMatch) {
  std::vector<cu_error_arg_t> args = {strArg("a"), intArg(1)};
  EXPECT_TRUE(fits(*parseText("%2$d %1$s"), args.data(), args.size()));
  EXPECT_TRUE(fits(*parseText("only %1$s"), args.data(), args.size()));
  EXPECT_FALSE(fits(*parseText("%1$d %2$s"), args.data(), args.size()));
  EXPECT_FALSE(fits(*parseText("%3$s"), args.data(), args.size()));
}

}  // namespace
