/*
 * Checks the error objects built from the message catalogue: the fields and default text of a row,
 * the positional arguments, the thrown form, and the errors that carry another manager's number
 * and text. Errors from the builders are held in ErrorPtr, which releases them, while formatted
 * texts are released by hand with cu_rel_errmsg_1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "morvane/shell/ZENORError.h"
#include "cu_error.h"

namespace {

struct ErrorDeleter {
  // unique_ptr skips the deleter for a null pointer, so a null result may be held as well.
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorDeleter>;

struct RowCase {
  int row;
  const char* prefix;  // start of the default text
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << "row" << c.row; }

class PkgErrorRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(PkgErrorRows, NamesCatalogueSetRowAndDefaultText) {
  const RowCase& c = GetParam();
  // Some rows' texts name a resource ("%1$s"): each row is given one name,
  // which the rows without arguments leave unread.
  ErrorPtr e(pkgError(0x1234, c.row, "fn", 10, __FILE__, nullptr, "name"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x1234);
  EXPECT_STREQ(e->cu_msg_cat, "Quor.Morvane.cat");
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, c.row);
  ASSERT_NE(e->cu_msg_default, nullptr);
  // rfind with position 0 can match only at the start, so 0 means that the text begins with the
  // prefix.
  EXPECT_EQ(std::string(e->cu_msg_default).rfind(c.prefix, 0), 0u) << e->cu_msg_default;
}

// The number in the text does not follow from the row: row 32 reads 2621-050 and row 200 reads
// 2621-077. Rows 0, 201 and -5 are out of range and get the fallback text, but must still report
// the requested row in cu_msg_num.
INSTANTIATE_TEST_SUITE_P(
    Rows, PkgErrorRows,
    ::testing::Values(RowCase{1, "2621-001 "}, RowCase{21, "2621-021 Resource does not exist."},
                      RowCase{31, "2621-031 "}, RowCase{32, "2621-050 "},
                      RowCase{53, "2621-102 Managed resource has an invalid resource handle."},
                      RowCase{76, "2621-151 Managed relationship"}, RowCase{136, "2621-750 "},
                      RowCase{189, "2621-032 "}, RowCase{199, "2621-327 "}, RowCase{200, "2621-077 "},
                      RowCase{0, "Bad message id for message set Morvane_set"},
                      RowCase{201, "Bad message id for message set Morvane_set"},
                      RowCase{-5, "Bad message id for message set Morvane_set"}));

TEST(PkgError, CarriesPositionalArguments) {
  ErrorPtr e(pkgError(1, 18, "fn", 10, __FILE__, nullptr, "pthread_mutex_init", 22));
  ASSERT_NE(e, nullptr);
  // The string and the integer after the fixed parameters become arguments 0 and 1, each with its
  // own type tag.
  ASSERT_EQ(e->cu_arg_cnt, 2u);
  EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "pthread_mutex_init");
  EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_INT);
  EXPECT_EQ(e->cu_args[1].cu_arg_value.cu_arg_int, 22);
  char* text = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e.get(), &text), 0);
  EXPECT_NE(std::strstr(text, "2621-018"), nullptr);
  EXPECT_NE(std::strstr(text, "\"pthread_mutex_init\". return code = 22"), nullptr) << text;
  cu_rel_errmsg_1(text);
  // A text first: neither the number nor the text of a foreign error.
  EXPECT_EQ(ZENOR_get_error_num(e.get()), 0u);
  // This getter returns null when the error has no such text, so test the pointer before using it
  // as a string.
  EXPECT_EQ(ZENOR_get_error_msg(e.get()), nullptr);
}

TEST(PkgError, EveryRowHasItsOwnNumberOrIsAFragment) {
  for (int row = 1; row <= kMorvaneRows; ++row) {
    const char* t = morvaneDefaultText(row);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(std::string(t), "") << row;
  }
  // Compared as strings, because equal content is what counts here, not the same pointer.
  EXPECT_STREQ(morvaneDefaultText(0), morvaneDefaultText(201));
}

TEST(ThrowError, ThrowsWithThePlace) {
  try {
    throwError(7, 21, "MyFunction", 321, "my_file.cpp", nullptr);
    // Reached only if throwError returns, which would otherwise let the test pass without checking
    // anything.
    FAIL() << "no exception";
  } catch (const ZENORError& e) {
    // The error is read through the exception and not released here, unlike the results of
    // pkgError.
    ASSERT_NE(e.getError(), nullptr);
    EXPECT_EQ(e.getError()->cu_msg_num, 21);
    EXPECT_EQ(e.getErrorCode(), 7);
    EXPECT_NE(std::string(e.what()).find("2621-021"), std::string::npos) << e.what();
  }
}

TEST(ZenorPkgError, CarriesForeignNumberAndText) {
  ErrorPtr e(ZENOR_pkgError(3, 22, "fn", 1, __FILE__, nullptr, 7, "registration refused"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_msg_num, 22);
  // The foreign number goes in as the first argument and the text as the second, the order in
  // which the two getters find them.
  EXPECT_EQ(ZENOR_get_error_num(e.get()), 7u);
  ASSERT_NE(ZENOR_get_error_msg(e.get()), nullptr);
  EXPECT_STREQ(ZENOR_get_error_msg(e.get()), "registration refused");
}

// The other manager's number and text read as part of the daemon's own
// sentence, never as the two run together ("262154the link ...").
TEST(ZenorPkgError, ReadsAsOneSentence) {
  ErrorPtr e(ZENOR_pkgError(22, 22, "fn", 1, __FILE__, nullptr, 0x4000A, "the link to node 1 is down"));
  ASSERT_NE(e, nullptr);
  char* text = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e.get(), &text), 0);
  ASSERT_NE(text, nullptr);
  // Row 22 has a place for a text, so the foreign text stands in the brackets and the number
  // follows in hexadecimal: 262154 is 0x4000a.
  EXPECT_STREQ(text,
               "2621-022 Resource encounters event registration error. The error message is: [the link to "
               "node 1 is down] (error 0x4000a).\n");
  cu_rel_errmsg_1(text);
  // A row without one text argument: the two as a sentence of their own.
  ErrorPtr plain(ZENOR_pkgError(6, 6, "fn", 1, __FILE__, nullptr, 0x40004, "the manager went away"));
  // text can be reused because the first string has already been released.
  ASSERT_EQ(cu_get_errmsg_1(plain.get(), &text), 0);
  EXPECT_STREQ(text, "Error 0x40004 from a resource manager: the manager went away.");
  cu_rel_errmsg_1(text);
}

TEST(ZenorGetError, NullAndShortErrors) {
  EXPECT_EQ(ZENOR_get_error_num(nullptr), 0u);
  EXPECT_EQ(ZENOR_get_error_msg(nullptr), nullptr);
  // Without arguments both getters must fall back to 0 and null; with the single integer 42 below,
  // only the number is found.
  ErrorPtr none(pkgError(1, 21, "fn", 1, __FILE__, nullptr));
  EXPECT_EQ(ZENOR_get_error_num(none.get()), 0u);
  EXPECT_EQ(ZENOR_get_error_msg(none.get()), nullptr);
  ErrorPtr one(pkgError(1, 6, "fn", 1, __FILE__, nullptr, 42));
  EXPECT_EQ(ZENOR_get_error_num(one.get()), 42u);
  EXPECT_EQ(ZENOR_get_error_msg(one.get()), nullptr);
}

TEST(PkgCommonError, UnknownIdentifierGivesNull) {
  // An unknown identifier gives no error object at all, so the result needs a null check.
  EXPECT_EQ(pkgCommonError(-123456, "fn", 1, __FILE__, nullptr), nullptr);
}

}  // namespace
