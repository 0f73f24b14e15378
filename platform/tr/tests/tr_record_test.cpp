/*
 * Checks the text form of trace records: leading fields, the payload of each kind, escaping and
 * the cutting of long ones. The Records tests write through one component into a trace file and
 * compare the lines read back, while the time and LineBuilder tests call the formatting helpers
 * directly.
 */
#include "tr_record.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tr_test_util.h"

namespace {

using moxa_base::CTraceComponent;
using moxa_base::CTraceManager;
using trtest::kErrors;
using trtest::kInfo;
using trtest::kMvdRows;

class Records : public trtest::TraceTest {
 protected:
  void SetUp() override {
    // The base must run first: it resets the manager and sets QN_ROOT, the root that real() puts
    // before kPath.
    TraceTest::SetUp();
    ASSERT_EQ(tr_set_filename(kPath), TR_OK);
    c_ = CTraceManager::newComponent("_MVD", kMvdRows, 5);
    ASSERT_NE(c_, nullptr);
  }
  std::vector<std::string> lines() { return records(real(kPath)); }
  std::string last() {
    auto l = lines();
    return l.empty() ? "" : l.back();
  }

  static constexpr const char* kPath = "/var/qn/IW/log/tn/Quor.Morvane/trace";
  CTraceComponent* c_ = nullptr;
};

TEST(RecordTime, IsUtcWithMicroseconds) {
  using namespace std::chrono;
  qn::WallTime t{seconds(1700000000) + microseconds(123456)};
  char out[40];
  std::size_t n = moxa_base::tr_detail::formatTime(t, out);
  EXPECT_EQ(std::string(out, n), "2023-11-14T22:13:20.123456Z");
  // This is 0.75 s before the epoch: the second has to be rounded down to 23:59:59 with .25 left
  // over, as cutting towards zero would leave a negative fraction.
  qn::WallTime before{seconds(-1) + microseconds(250000)};
  n = moxa_base::tr_detail::formatTime(before, out);
  EXPECT_EQ(std::string(out, n), "1969-12-31T23:59:59.250000Z");
}

TEST_F(Records, LeadingFieldsNameTimeThreadCategoryLevelAndPoint) {
  // The record and the wallNow() call below must see the same time, which a running clock would
  // not give.
  qn::ScopedVirtualClock clock;
  clock->advance(std::chrono::hours(1));
  char when[40];
  std::size_t n = moxa_base::tr_detail::formatTime(clock->wallNow(), when);
  // The point id is printed as a signed number, so all 32 bits set reads -1.
  c_->recordId(kInfo, 2, 0xFFFFFFFFu);
  EXPECT_EQ(last(), std::string(when, n) + " " + std::to_string(gettid()) + " _MVD:Info 2 -1 id");
}

TEST_F(Records, EachKindHasItsPayload) {
  c_->recordValue(kInfo, 1, 142, 3);
  const unsigned char code[2] = {0x03, 0x08};
  c_->recordData(kInfo, 2, 150, code, sizeof code);
  // A null block still counts among the three but is written with length 0, whatever its size
  // says, here 5; "ab" becomes 6162 in hex.
  c_->recordData(kInfo, 2, 151, {{code, 1}, {nullptr, 5}, {"ab", 2}});
  c_->recordString(kInfo, 1, 139, "fc_init() rc = %d", 42);

  cu_error_arg_t args[3];
  args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[0].cu_arg_value.cu_arg_char_str = const_cast<char*>("pthread_mutex_init \"x\"");
  args[1].cu_arg_type = CU_ERROR_ARG_INT;
  args[1].cu_arg_value.cu_arg_int = 22;
  args[2].cu_arg_type = CU_ERROR_ARG_DOUBLE;
  args[2].cu_arg_value.cu_arg_double = 1.5;
  cu_error_t err{};
  err.cu_error_id = 0x1000f;
  err.cu_msg_cat = const_cast<char*>("Quor.Morvane.cat");
  err.cu_msg_set = 1;
  err.cu_msg_num = 18;
  // The placeholders stay unexpanded in the record; the arguments are listed after the text, each
  // with a letter for its type.
  err.cu_msg_default =
      const_cast<char*>("2621-018 Error encountered when calling function \"%1$s\". return code = %2$d\n");
  err.cu_arg_cnt = 3;
  err.cu_args = args;
  c_->recordError(kErrors, 1, 0xFFFFFFFFu, &err, "pkgError", 118, "ZenorError.cpp");
  c_->recordError(kErrors, 1, 5, nullptr, nullptr, 0, nullptr);

  auto l = lines();
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(payload(l[0]), "value 3 0x00000003");
  EXPECT_EQ(payload(l[1]), "data 1 2:0308");
  EXPECT_EQ(payload(l[2]), "data 3 1:03 0: 2:6162");
  EXPECT_EQ(payload(l[3]), "text fc_init() rc = 42");
  EXPECT_EQ(payload(l[4]),
            "error pkgError ZenorError.cpp:118 id=0x1000f ffdc=- msg=Quor.Morvane.cat:1:18 "
            "text=\"2621-018 Error encountered when calling function \\\"%1$s\\\". return code = "
            "%2$d\\n\" args=(s \"pthread_mutex_init \\\"x\\\"\", i 22, d 1.5)");
  EXPECT_NE(l[4].find(" _MVD:Errors 1 -1 error "), std::string::npos);
  EXPECT_EQ(payload(l[5]), "error - -:0 (no packaged error)");
}

TEST_F(Records, TextsStayOnOneLine) {
  c_->recordString(kInfo, 1, 1,
                   "a\nb\tc\\d\x01\x7f"
                   "\xc3\xa9");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(payload(l[0]), "text a\\nb\\tc\\\\d\\x01\\x7f\xc3\xa9");
}

// A text from outside cannot drive the terminal of whoever reads the trace:
// escape sequences, bytes that are not UTF-8 and Unicode's controls are
// spelt out as in the system's logs.
TEST_F(Records, TextsFromOutsideAreEscapedAsInTheLogs) {
  c_->recordString(kInfo, 1, 1, "%s", "\x1b]0;x\x07\xff\xc2\x9b\xe2\x80\xae");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(payload(l[0]), "text \\x1b]0;x\\x07\\xff\\u009b\\u202e");
}

TEST_F(Records, LongRecordIsCutAtACharacterBoundary) {
  // 'é' is two bytes: wherever the cut falls, no half of one may remain.
  for (int shift = 0; shift < 2; ++shift) {
    // Moving the text by one byte changes whether the size limit falls between characters or
    // inside one, so both cases are met.
    std::string text(static_cast<size_t>(shift), 'x');
    for (int i = 0; i < 3000; ++i) text += "\xc3\xa9";
    c_->recordString(kInfo, 1, 1, "%s", text.c_str());
  }
  const std::string content = slurp(real(kPath));
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  for (const auto& line : l) {
    EXPECT_LE(line.size() + 1, TR_MAX_RECORD);
    EXPECT_GT(line.size() + 1, TR_MAX_RECORD - 8);
    ASSERT_GE(line.size(), 6u);
    EXPECT_EQ(line.substr(line.size() - 6), " [cut]");
    std::string body = line.substr(0, line.size() - 6);
    EXPECT_EQ(body.back(), '\xa9') << "half a character before the cut";
  }
}

TEST(LineBuilder, CutKeepsEscapesWhole) {
  char buf[20];
  moxa_base::tr_detail::LineBuilder b(buf, sizeof buf);  // 12 bytes of content
  // Twelve letters fill the content, and the newline would need two bytes as an escape, so it is
  // left out whole. With " [cut]" and the closing newline the result is 12 + 6 + 1 = 19 bytes.
  b.text("abcdefghijkl\n");
  std::string_view line = b.finish();
  EXPECT_EQ(line, "abcdefghijkl [cut]\n");
  EXPECT_LE(line.size(), sizeof buf);
}

}  // namespace
