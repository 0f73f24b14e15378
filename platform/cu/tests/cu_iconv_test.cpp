/*
 * Checks text conversion between a named code set and UTF-8 through a converter that is opened for
 * one direction, used for any number of texts and then closed. Most conversions run through the
 * helper convert, which also frees the returned text. The tests cover both directions, input that
 * cannot be converted, the error codes for bad arguments, and one converter shared by several
 * threads.
 */
#include "cu_iconv.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "qn_test/case_name.h"

namespace {

// The converted text is allocated for the caller, who releases it with free. On failure out is
// neither read nor freed, and the marker text is returned; callers that need the code pass rc.
std::string convert(cu_iconv_t* cv, const char* in, int* rc = nullptr) {
  char* out = nullptr;
  int r = cu_iconv_str(cv, in, &out);
  if (rc) *rc = r;
  if (r != CU_OK) return "<failed>";
  std::string s = out;
  free(out);
  return s;
}

TEST(IconvTest, Latin1ToUtf8AndBack) {
  cu_iconv_t* to = nullptr;
  cu_iconv_t* from = nullptr;
  ASSERT_EQ(cu_iconv_open("ISO-8859-1", CU_ICONV_SYS_TO_UTF8, &to), CU_OK);
  ASSERT_EQ(cu_iconv_open("ISO-8859-1", CU_ICONV_UTF8_TO_SYS, &from), CU_OK);
  EXPECT_EQ(convert(to, "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(convert(from, "caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(convert(to, ""), "");
  // Each byte 0xe9 grows to the two bytes 0xc3 0xa9, so 10000 bytes become 20000. An output buffer
  // sized after the input would be too small.
  std::string big(10000, '\xe9');
  std::string bigUtf8;
  for (int i = 0; i < 10000; ++i) bigUtf8 += "\xc3\xa9";
  EXPECT_EQ(convert(to, big.c_str()), bigUtf8);
  cu_iconv_close(to);
  cu_iconv_close(from);
}

// This is the name glibc reports for plain ASCII in the C locale, so it has to be accepted as a
// code set name.
TEST(IconvTest, SystemCodeSetOfTheCLocale) {
  cu_iconv_t* cv = nullptr;
  ASSERT_EQ(cu_iconv_open("ANSI_X3.4-1968", CU_ICONV_SYS_TO_UTF8, &cv), CU_OK);
  EXPECT_EQ(convert(cv, "plain text"), "plain text");
  cu_iconv_close(cv);
}

TEST(IconvTest, TextThatCannotBeConvertedFails) {
  cu_iconv_t* cv = nullptr;
  ASSERT_EQ(cu_iconv_open("ISO-8859-1", CU_ICONV_UTF8_TO_SYS, &cv), CU_OK);
  int rc = 0;
  convert(cv, "\xe2\x82\xac", &rc);  // the euro sign has no Latin-1 form
  EXPECT_EQ(rc, CU_EINVAL);
  convert(cv, "bad \xc3", &rc);  // a cut-off sequence
  EXPECT_EQ(rc, CU_EINVAL);
  // The converter is still usable after a failure.
  EXPECT_EQ(convert(cv, "ok"), "ok");
  // The value 1 is a marker that is only compared, not dereferenced. It shows that a failed
  // conversion does not write its output, unlike a failed open, which sets it to null.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(cu_iconv_str(cv, "\xe2\x82\xac", &out), CU_EINVAL);
  EXPECT_EQ(out, reinterpret_cast<char*>(1)) << "output left untouched";
  cu_iconv_close(cv);
}

struct OpenCase {
  const char* codeset;
  int flags;
  int expected;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << qn_test::caseName(c.codeset, "flags", c.flags); }

class IconvOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(IconvOpenTest, FailureCodes) {
  // Starts as a non-null marker, so the null check below proves that a failed open overwrites the
  // pointer.
  cu_iconv_t* cv = reinterpret_cast<cu_iconv_t*>(1);
  EXPECT_EQ(cu_iconv_open(GetParam().codeset, GetParam().flags, &cv), GetParam().expected);
  EXPECT_EQ(cv, nullptr);
}

// An unknown code set gives CU_ENOTSUPPORTED in either direction. A null or empty name, or the
// flag values 0 and 6, gives CU_EINVAL even where the code set itself exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, IconvOpenTest,
    ::testing::Values(OpenCase{"NO-SUCH-CODESET", CU_ICONV_SYS_TO_UTF8, CU_ENOTSUPPORTED},
                      OpenCase{"NO-SUCH-CODESET", CU_ICONV_UTF8_TO_SYS, CU_ENOTSUPPORTED},
                      OpenCase{nullptr, CU_ICONV_SYS_TO_UTF8, CU_EINVAL},
                      OpenCase{"", CU_ICONV_SYS_TO_UTF8, CU_EINVAL}, OpenCase{"UTF-8", 0, CU_EINVAL},
                      OpenCase{"UTF-8", 6, CU_EINVAL}),
    [](const auto& i) { return qn_test::caseName(i.param.codeset, "flags", i.param.flags); });

TEST(IconvTest, ArgumentChecks) {
  EXPECT_EQ(cu_iconv_open("UTF-8", CU_ICONV_SYS_TO_UTF8, nullptr), CU_EINVAL);
  char* out = nullptr;
  EXPECT_EQ(cu_iconv_str(nullptr, "x", &out), CU_EINVAL);
  cu_iconv_t* cv = nullptr;
  ASSERT_EQ(cu_iconv_open("UTF-8", CU_ICONV_SYS_TO_UTF8, &cv), CU_OK);
  EXPECT_EQ(cu_iconv_str(cv, nullptr, &out), CU_EINVAL);
  EXPECT_EQ(cu_iconv_str(cv, "x", nullptr), CU_EINVAL);
  cu_iconv_close(cv);
  // Closing null has to be harmless, so cleanup code need not check first.
  cu_iconv_close(nullptr);
}

TEST(IconvTest, OneConverterManyThreads) {
  cu_iconv_t* cv = nullptr;
  ASSERT_EQ(cu_iconv_open("ISO-8859-1", CU_ICONV_SYS_TO_UTF8, &cv), CU_OK);
  std::vector<std::thread> threads;
  // One slot per thread, read only after the joins, so the counters need no lock and a failure
  // names no thread's result twice.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([cv, t, &bad] {
      for (int i = 0; i < 500; ++i) {
        if (convert(cv, "\xe9t\xe9") != "\xc3\xa9t\xc3\xa9") ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  // Must come after the joins, as the threads use the converter until they end.
  cu_iconv_close(cv);
}

}  // namespace
