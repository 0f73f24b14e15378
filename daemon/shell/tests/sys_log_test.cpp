/*
 * Exercises the system-log functions and the template table behind them. A seam installed for each
 * fixture test hands finished records to a vector, so nothing depends on a real system log. Calls
 * name a template by its index and pass details either as a raw block with a size or as a list of
 * type and value pairs. Bad input must give no record, and oversized input a shortened one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/shell/SysLog.h"
#include "ffdc.h"

namespace {

// Captures the system-log records through the first-failure seam.
class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas capture nothing, so the fixture travels as the context pointer and is cast back
    // when a record arrives. Logging is switched on after the seam is in place.
    fc_syslog_seam_t seam{[](void*) { return 1; },
                          [](void* ctx, int, const char* record) {
                            static_cast<SysLogTest*>(ctx)->records.emplace_back(record);
                          },
                          this};
    fc_set_syslog_seam(&seam);
    doSysMsgLogging.store(true);
  }
  void TearDown() override {
    // Logging goes off before the seam is removed, the reverse of SetUp, and the context pointer
    // does not outlive the fixture.
    doSysMsgLogging.store(false);
    fc_set_syslog_seam(nullptr);
  }
  std::vector<std::string> records;
};

TEST_F(SysLogTest, OffWritesNothing) {
  doSysMsgLogging.store(false);
  log_sysmsg(kTmplStarted, "f.cpp", 1, "1.1", 2, nullptr, 0, nullptr);
  log_sysmsg2(kTmplStopped, "f.cpp", 1, "1.1", 1, kSysMsgInt, 3, kSysMsgEnd);
  log_message(kTmplStopped, "f.cpp", 1, "1.1", 1, nullptr, 0, nullptr, "x%d", 1);
  EXPECT_TRUE(records.empty());
}

TEST_F(SysLogTest, StopTemplateCarriesItsDetail) {
  // The detail goes in as raw bytes with their size, and the template decides how it is shown: the
  // integer 3 appears as "Error id 3".
  std::int32_t code = 3;
  log_sysmsg(kTmplStopped, "main.cpp", 210, "1.4", 1, &code, sizeof code, nullptr);
  ASSERT_EQ(records.size(), 1u);
  const std::string& r = records[0];
  EXPECT_NE(r.find("Morvane MOXA"), std::string::npos) << r;
  EXPECT_NE(r.find("MORVANE_2621_402_ER: 2621-402 Quor.Morvane daemon stopped by KDR command"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Error id 3"), std::string::npos) << r;
  EXPECT_NE(r.find("main.cpp 1.4 line 210"), std::string::npos) << r;
}

TEST_F(SysLogTest, BadIndexWritesNothing) {
  // Valid indexes run from 0 to kMorvaneTemplateCount - 1, so these two calls sit just outside
  // either end.
  log_sysmsg(-1, "f", 1, "v", 1, nullptr, 0, nullptr);
  log_sysmsg(kMorvaneTemplateCount, "f", 1, "v", 1, nullptr, 0, nullptr);
  EXPECT_TRUE(records.empty());
}

TEST_F(SysLogTest, Sysmsg2PacksPairs) {
  // Values follow their type tags up to kSysMsgEnd. The arguments are variadic, so the compiler
  // cannot check that a tag fits its value or that the end mark is there.
  log_sysmsg2(7, "f", 1, "v", 2, kSysMsgInt, 2, kSysMsgInt2, 1, kSysMsgEnd);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("My node number = 2"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("Master node number = 1"), std::string::npos) << records[0];
}

TEST_F(SysLogTest, Sysmsg2UnknownTypeWritesNothing) {
  // Type 9 is unknown, so the size of its value is unknown too; the whole record is dropped,
  // although the first pair was good.
  log_sysmsg2(7, "f", 1, "v", 2, kSysMsgInt, 2, 9, 1, kSysMsgEnd);
  EXPECT_TRUE(records.empty());
}

// Fifteen long texts and doubles together are far more than the detail
// area: the packing stops at its end (AddressSanitizer watches the area).
TEST_F(SysLogTest, Sysmsg2StaysInsideItsArea) {
  // The list holds thirteen such texts, or 9100 characters, besides two doubles and an integer.
  std::string big(700, 'x');
  const char* t = big.c_str();
  log_sysmsg2(16, "f", 1, "v", 1, kSysMsgText, t, kSysMsgDouble, 1e300, kSysMsgText, t, kSysMsgDouble, -1e300,
              kSysMsgText, t, kSysMsgInt, 5, kSysMsgText, t, kSysMsgText, t, kSysMsgText, t, kSysMsgText, t,
              kSysMsgText, t, kSysMsgText, t, kSysMsgText, t, kSysMsgText, t, kSysMsgText, t, kSysMsgText, t,
              kSysMsgEnd);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("MORVANE_2621_407_ER"), std::string::npos);
  EXPECT_LT(records[0].size(), static_cast<std::size_t>(FC_MAX_SYSLOG_RECORD));
}

TEST_F(SysLogTest, MessageIsCutToItsBuffer) {
  std::string big(3000, 'y');
  log_message(9, "f", 1, "v", 1, nullptr, 0, nullptr, "%s", big.c_str());
  ASSERT_EQ(records.size(), 1u);
  // The two searches fix the exact length: a run of kSysMsgBufferSize letters must be absent and
  // one shorter by 1 present, which leaves one byte for the terminating zero. The 3000 letters
  // must stay longer than the buffer for this to work.
  EXPECT_EQ(records[0].find(std::string(kSysMsgBufferSize, 'y')), std::string::npos);
  EXPECT_NE(records[0].find(std::string(kSysMsgBufferSize - 1, 'y')), std::string::npos);
}

TEST(SysLogTemplates, TableShape) {
  for (int i = 0; i < kMorvaneTemplateCount; ++i) {
    const fc_error_template_t& t = fc_errtbl_Morvane[i];
    EXPECT_EQ(t.error_id, 0u);
    EXPECT_EQ(t.desc_set_number, 2);
    ASSERT_NE(t.error_label, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(t.error_label).rfind("MORVANE_", 0), 0u);
    // A template has a detail array exactly when its detail count is not 0, so code may loop over
    // the count without a null check.
    EXPECT_EQ(t.number_detail == 0, t.error_detail == nullptr) << i;
    for (int d = 0; d < t.number_detail; ++d) EXPECT_EQ(t.error_detail[d].set_number, 2);
  }
  EXPECT_STREQ(fc_errtbl_Morvane[0].desc_default_msg, "Quor.Morvane daemon has started. ");
  EXPECT_STREQ(fc_errtbl_Morvane[10].desc_default_msg,
               "2621-401 Quor.Morvane daemon exiting - cluster is running in IW mode.");
  EXPECT_EQ(fc_errtbl_Morvane[8].desc_msg_number, 33);
  EXPECT_EQ(fc_errtbl_Morvane[8].number_detail, 2);
  EXPECT_STREQ(fc_errtbl_Morvane[36].error_label, "MORVANE_2621_515_ER");
}

}  // namespace
