/*
 * Tests packaged errors: building one from a default text and its arguments, reading its fields,
 * turning it into a message and releasing it. The message comes from a catalogue when a fitting
 * one is installed below the temporary root, and otherwise from the default text, so many tests
 * differ just in what they install first. Further tests cover argument types, copies, refused
 * input, the compiled table and use from several threads.
 */
#include "cu_error.h"

#include <ostream>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cu_mesgtbl_CuTest_set.h"
#include "cu_test_root.h"
#include "qn_test/case_name.h"

namespace {

constexpr char kCat[] = "Qn.CuTest.cat";

// Returns the error's message as a string and releases the C text after copying it.
std::string message(const cu_error_t* e) {
  // Starts as a non-null value that must not be read, so that a null written by the call can be
  // told from a pointer it left alone.
  char* msg = reinterpret_cast<char*>(1);
  EXPECT_EQ(cu_get_errmsg_1(e, &msg), CU_OK);
  if (msg == nullptr) return "<null>";
  std::string s = msg;
  cu_rel_errmsg_1(msg);
  return s;
}

class PackagedErrorTest : public qn::cu::test::TempRootTest {};

TEST_F(PackagedErrorTest, CarriesWhatItWasGiven) {
  cu_error_t* e = cu_pkg_error_1(0x18001, "ffdc-1", kCat, 1, 2, "D %1$s %2$d", "fn", 22);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x18001);
  EXPECT_STREQ(e->cu_ffdc_id, "ffdc-1");
  EXPECT_STREQ(e->cu_msg_cat, kCat);
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, 2);
  EXPECT_STREQ(e->cu_msg_default, "D %1$s %2$d");
  // The count and the types follow from the conversions in the default text: %1$s records a string
  // and %2$d an int.
  ASSERT_EQ(e->cu_arg_cnt, 2u);
  EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "fn");
  EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_INT);
  EXPECT_EQ(e->cu_args[1].cu_arg_value.cu_arg_int, 22);
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, TextsAreCopies) {
  char name[] = "first";
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 99, "%1$s", name);
  ASSERT_NE(e, nullptr);
  // Overwrites the caller's buffer after packaging; the new text has the same length and fits. The
  // message must still show "first".
  std::strcpy(name, "later");
  EXPECT_EQ(message(e), "first");
  EXPECT_EQ(e->cu_ffdc_id, nullptr);
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, WithoutCatalogueTheDefaultTextServes) {
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 2, "DEFAULT %1$s %2$d", "pthread_mutex_init", 22);
  ASSERT_NE(e, nullptr);
  // No catalogue is installed in this test, so message 2 of set 1 cannot be looked up.
  EXPECT_EQ(message(e), "DEFAULT pthread_mutex_init 22");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, WithCatalogueItsTextServes) {
  install(CU_TEST_CATALOG, "C", kCat);
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 2, "DEFAULT %1$s %2$d", "pthread_mutex_init", 22);
  ASSERT_NE(e, nullptr);
  // The same call as in the test before, now with the catalogue in place: its text replaces the
  // default and takes the same arguments.
  EXPECT_EQ(message(e),
            "CUT-002 Error encountered when calling function \"pthread_mutex_init\". return code = 22\n");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, CatalogueMayTakeArgumentsInAnotherOrder) {
  install(CU_TEST_CATALOG, "C", kCat);
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 3, "%1$s gave %2$d", "open", 2);
  ASSERT_NE(e, nullptr);
  // The catalogue text shows the second argument first. The numbers in the conversions tie each
  // one to its argument, whatever the order in the text.
  EXPECT_EQ(message(e), "CUT-003 Code 2 came from \"open\".\n");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, MessageMissingFromCatalogueTakesDefault) {
  install(CU_TEST_CATALOG, "C", kCat);
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 4, "no message four");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(message(e), "no message four");
  cu_rel_error_1(e);
  // A missing set is treated like a missing number. The next call asks for set 2, which exists, so
  // its default "set two" must not appear.
  e = cu_pkg_error_1(1, nullptr, kCat, 3, 1, "no set three");
  EXPECT_EQ(message(e), "no set three");
  cu_rel_error_1(e);
  e = cu_pkg_error_1(1, nullptr, kCat, 2, 1, "set two");
  EXPECT_EQ(message(e), "CUT-201 Second set.");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, LocalCatalogueComesFirstUnlessItsArgumentsDiffer) {
  install(CU_TEST_CATALOG, "C", kCat);
  install(CU_TEST_CATALOG_LOCAL, "C.utf8", kCat);
  // The message lookup follows LC_MESSAGES, so this makes the C.utf8 copy come before the one
  // under C.
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C.utf8"), nullptr);
  cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 1, "default one");
  EXPECT_EQ(message(e), "LOCAL-001 Plain text.\n");
  cu_rel_error_1(e);
  // The local text takes a number where the default text has a name: using
  // it would read the name as a number, so the default text serves.
  e = cu_pkg_error_1(1, nullptr, kCat, 1, 2, "DEFAULT %1$s %2$d", "fn", 7);
  EXPECT_EQ(message(e), "DEFAULT fn 7");
  cu_rel_error_1(e);
  e = cu_pkg_error_1(1, nullptr, kCat, 1, 3, "%1$s %2$d", "fn", 7);
  // This local text also swaps the arguments, but each keeps the type it has in the default text,
  // so it may be used.
  EXPECT_EQ(message(e), "LOCAL-003 7 then fn");
  cu_rel_error_1(e);
  // The catalogue found first decides: a message it lacks takes the default
  // text, not the other locale's.
  e = cu_pkg_error_1(1, nullptr, kCat, 1, 5, "DEFAULT %s %i", "x", 1);
  EXPECT_EQ(message(e), "DEFAULT x 1");
  cu_rel_error_1(e);
}

// One conversion test. make is a function because the types in a variadic call are fixed where the
// call is written and cannot be carried in a table of values.
struct TypeCase {
  const char* name;
  cu_error_t* (*make)();
  const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class ArgumentTypeTest : public PackagedErrorTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ArgumentTypeTest, KeepsTheTypeOfTheDefaultText) {
  cu_error_t* e = GetParam().make();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(message(e), GetParam().expected);
  cu_rel_error_1(e);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ArgumentTypeTest,
    ::testing::Values(
        TypeCase{"Int", [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%d|%u|%x", -5, 7u, 255); },
                 "-5|7|ff"},
        TypeCase{"Long", [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$ld", -9000000000L); },
                 "-9000000000"},
        TypeCase{"LongLong",
                 [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$llx", 0x123456789abcLL); },
                 "123456789abc"},
        TypeCase{"Double", [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$.3f", 1.5); }, "1.500"},
        TypeCase{"Text", [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "<%1$s>", "t"); }, "<t>"},
        TypeCase{
            "NullText",
            [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "<%1$s>", static_cast<char*>(nullptr)); },
            "<(null)>"},
        TypeCase{
            "Pointer",
            [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$p", reinterpret_cast<void*>(0x10)); },
            "0x10"},
        TypeCase{"Char", [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$c", 'q'); }, "q"},
        TypeCase{
            "Mixed",
            [] { return cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%3$s %1$lld %2$.1f", 1LL, 2.0, "three"); },
            "three 1 2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackagedErrorTest, ArgumentTypesAreRecorded) {
  cu_error_t* e = cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "%1$d %2$ld %3$lld %4$f %5$s %6$p", 1, 2L, 3LL,
                                 4.0, "5", static_cast<void*>(nullptr));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->cu_arg_cnt, 6u);
  // Listed in argument order, one type for each conversion in the text. The last argument is a
  // null pointer and must still be recorded with its type.
  const cu_error_arg_type_t want[] = {CU_ERROR_ARG_INT,    CU_ERROR_ARG_LONG,     CU_ERROR_ARG_LONG_LONG,
                                      CU_ERROR_ARG_DOUBLE, CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_VOID_PTR};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e->cu_args[i].cu_arg_type, want[i]) << i;
  EXPECT_EQ(e->cu_args[2].cu_arg_value.cu_arg_long_long, 3LL);
  EXPECT_DOUBLE_EQ(e->cu_args[3].cu_arg_value.cu_arg_double, 4.0);
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, UnusableDefaultTextFailsThePackaging) {
  // Nothing tells the type of argument 2 here, so the variadic list could not be stepped past it
  // to reach argument 3. The next two lines mix unnumbered with numbered conversions and use %n,
  // which stores to memory instead of printing.
  EXPECT_EQ(cu_pkg_error_1(1, nullptr, kCat, 1, 1, "%1$s %3$s", "a", "b", "c"), nullptr);
  EXPECT_EQ(cu_pkg_error_1(1, nullptr, kCat, 1, 1, "%s %2$s", "a", "b"), nullptr);
  EXPECT_EQ(cu_pkg_error_1(1, nullptr, kCat, 1, 1, "%n"), nullptr);
}

TEST_F(PackagedErrorTest, NoDefaultTextNoArguments) {
  cu_error_t* e = cu_pkg_error_1(5, nullptr, kCat, 1, 1, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_arg_cnt, 0u);
  // A missing default text gives an empty message and not a null one when no catalogue helps.
  EXPECT_EQ(message(e), "");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, PlainNamesDoTheSame) {
  install(CU_TEST_CATALOG, "C", kCat);
  cu_error_t* e = cu_pkg_error(0x1000f, nullptr, kCat, 1, 5, "%s is %i", "x", 3);
  ASSERT_NE(e, nullptr);
  char* msg = nullptr;
  ASSERT_EQ(cu_get_errmsg(e, &msg), CU_OK);
  // The name without a number in this text works like the _1 form, and the message ends with a
  // single literal percent sign.
  EXPECT_STREQ(msg, "CUT-005 x is 3, 100% sure.");
  cu_rel_errmsg(msg);
  cu_rel_error(e);
}

TEST_F(PackagedErrorTest, GetMessageChecksItsArguments) {
  char* msg = reinterpret_cast<char*>(1);
  EXPECT_EQ(cu_get_errmsg_1(nullptr, &msg), CU_EINVAL);
  // On a null error the output pointer is cleared, so the caller is not left with the old value.
  EXPECT_EQ(msg, nullptr);
  cu_error_t* e = cu_pkg_error_1(1, nullptr, nullptr, 1, 1, "x");
  EXPECT_EQ(cu_get_errmsg_1(e, nullptr), CU_EINVAL);
  cu_rel_error_1(e);
  // Both release calls must accept null.
  cu_rel_error_1(nullptr);
  cu_rel_errmsg_1(nullptr);
}

TEST_F(PackagedErrorTest, TypedArgumentsAndCopies) {
  cu_error_arg_t args[2] = {};
  args[0].cu_arg_type = CU_ERROR_ARG_INT;
  args[0].cu_arg_value.cu_arg_int = 7;
  args[1].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[1].cu_arg_value.cu_arg_char_str = const_cast<char*>("remote text");
  cu_error_t* e = cu_apkg_error_1(98344, nullptr, kCat, 1, 22, "%d%s", 2, args);
  ASSERT_NE(e, nullptr);
  // The pointers must differ: the error holds its own copy of the argument text.
  EXPECT_NE(e->cu_args[1].cu_arg_value.cu_arg_char_str, args[1].cu_arg_value.cu_arg_char_str);
  cu_error_t* copy = cu_dup_error_1(e);
  // The original is released before the copy is read, so the copy must not share texts with it.
  cu_rel_error_1(e);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->cu_error_id, 98344);
  EXPECT_EQ(message(copy), "7remote text");
  cu_rel_error_1(copy);

  cu_error_arg_t bad{};
  // The value 9 is meant as a type outside the known ones. The next line passes a count of 1
  // without an array, which must fail as well.
  bad.cu_arg_type = static_cast<cu_error_arg_type_t>(9);
  EXPECT_EQ(cu_apkg_error_1(1, nullptr, nullptr, 1, 1, "%d", 1, &bad), nullptr);
  EXPECT_EQ(cu_apkg_error_1(1, nullptr, nullptr, 1, 1, "%d", 1, nullptr), nullptr);
  EXPECT_EQ(cu_dup_error_1(nullptr), nullptr);
}

TEST_F(PackagedErrorTest, ArgumentsOfAnotherTypeAreNotRead) {
  // An error received with arguments that do not fit its default text shows
  // the conversions instead of reading a number as a text.
  cu_error_arg_t arg{};
  arg.cu_arg_type = CU_ERROR_ARG_INT;
  arg.cu_arg_value.cu_arg_int = 12345;
  cu_error_t* e = cu_apkg_error_1(1, nullptr, nullptr, 1, 1, "name %1$s", 1, &arg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(message(e), "name %1$s");
  cu_rel_error_1(e);
}

TEST_F(PackagedErrorTest, CompiledTableHoldsTheDefaults) {
  // The count includes entry 0, so the valid indexes run from 0 to 9.
  EXPECT_EQ(CU_MESGTBL_CUTEST_SET_COUNT, 10);
  EXPECT_STREQ(cu_mesgtbl_CuTest_set[0], "Reserved: DO NOT USE!");
  EXPECT_STREQ(cu_mesgtbl_CuTest_set[2],
               "CUT-002 Error encountered when calling function \"%1$s\". return code = %2$d\n");
  // Number 4 has no message, so its place holds the bad-id text instead of a null pointer.
  EXPECT_STREQ(cu_mesgtbl_CuTest_set[4], cu_badid_CuTest_set);
  EXPECT_STREQ(cu_badid_CuTest_set, "Bad message id for message set CuTest_set");
  EXPECT_STREQ(cu_mesgtbl_CuTest_set[8],
               "CUT-008 a long text that goes on in the next line, with a tab\tand an octal A.");
  EXPECT_STREQ(cu_mesgtbl_CuTest_set[9], "CUT-009 caf\xc3\xa9 \"quoted\" back\\slash");
}

TEST_F(PackagedErrorTest, UsableFromManyThreads) {
  install(CU_TEST_CATALOG, "C", kCat);
  std::vector<std::thread> threads;
  // One counter per thread, each written by its own thread and read after the joins, so no lock is
  // needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        // The number differs for each call because i stays below 1000: thread 3 in round 17 packs
        // 3017. A message mixed up between threads would therefore show.
        cu_error_t* e = cu_pkg_error_1(1, nullptr, kCat, 1, 3, "%1$s %2$d", "f", t * 1000 + i);
        char* msg = nullptr;
        // The order matters: the string is built from msg only after both calls have succeeded.
        if (e == nullptr || cu_get_errmsg_1(e, &msg) != CU_OK ||
            std::string(msg) != "CUT-003 Code " + std::to_string(t * 1000 + i) + " came from \"f\".\n") {
          ++failures[static_cast<size_t>(t)];
        }
        cu_rel_errmsg_1(msg);
        cu_rel_error_1(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
