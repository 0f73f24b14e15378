/*
 * Checks the records that fc_log_error_1 and fc_log_error hand to the system log: their layout,
 * priority, length limits, escaping and identifiers. Each test puts a CapturingLog in place before
 * it logs, then reads back copies of the captured records and compares them with the codes and
 * identifiers returned. No call to fc_init is needed first. Most calls go through logText(), which
 * fixes the arguments a test does not care about.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "ffdc_test_util.h"
#include "qn_test/case_name.h"

namespace {

using ffdctest::CapturingLog;

int logText(fc_eid_t id, int event, const char* text, const char* detailFile = nullptr) {
  return fc_log_error_1(id, 0, "Morvane", "MOXA", "Quor.Morvaned.cpp", "1.4", 210, 0, event, 0, nullptr, 0,
                        detailFile, text);
}

TEST(FcLogError, WritesOneRecordWithItsPlaceAndIdentifier) {
  CapturingLog log;
  fc_eid_t id;
  // The identifier starts without a terminating zero, so the length check below also proves that
  // the call wrote one.
  std::memset(id, 'x', sizeof id);
  ASSERT_EQ(logText(id, FC_LOG_EVENT_ERROR, "MORVANE_2621_402_ER: 2621-402 stopped. Error id 3"), FC_SUCCESS);
  auto r = log.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].priority, LOG_ERR);
  ASSERT_EQ(std::strlen(id), FC_EID_SIZE - 1u);
  EXPECT_TRUE(std::regex_match(std::string(id), std::regex("[0-9a-f]{22}"))) << id;
  // The identifier returned to the caller must be the one inside the record, so that the two can
  // be matched later.
  EXPECT_EQ(r[0].record, std::string("Morvane MOXA [") + id +
                             "] MORVANE_2621_402_ER: 2621-402 stopped. Error id 3 (error "
                             "0x00000000, Quor.Morvaned.cpp 1.4 line 210)");
}

struct EventCase {
  int event;
  int priority;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << qn_test::caseName("event", c.event); }

class FcLogEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(FcLogEvent, MapsToPriority) {
  CapturingLog log;
  // A null identifier is allowed: the record is written, the caller just does not learn its
  // identifier.
  ASSERT_EQ(logText(nullptr, GetParam().event, "x"), FC_SUCCESS);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].priority, GetParam().priority);
}

// Events 0 and 7 go out with the same priority as event 1, so an unlisted number is still logged
// as an error.
INSTANTIATE_TEST_SUITE_P(Cases, FcLogEvent,
                         ::testing::Values(EventCase{1, LOG_ERR}, EventCase{2, LOG_INFO},
                                           EventCase{4, LOG_WARNING}, EventCase{0, LOG_ERR},
                                           EventCase{7, LOG_ERR}),
                         [](const auto& i) { return qn_test::caseName("event", i.param.event); });

TEST(FcLogError, WithoutSystemLogWritesNothingAndSaysSo) {
  CapturingLog log;
  log.setUsable(false);
  // Starts with old text because a failed call must empty it: otherwise a caller could pass on an
  // identifier for which no record exists.
  fc_eid_t id = "stale";
  EXPECT_EQ(logText(id, 1, "lost?"), FC_NO_SYSLOG);
  EXPECT_STREQ(id, "");
  EXPECT_TRUE(log.records().empty());
  // Works without fc_init once the log can be reached.
  log.setUsable(true);
  EXPECT_EQ(logText(id, 1, "now"), FC_SUCCESS);
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(FcLogError, RecordIsOneLineAndBounded) {
  CapturingLog log;
  std::string text = "line1\nline2\r\x1b[31m";
  std::string longText;
  while (longText.size() < 3000) longText += "\xc3\xa9";  // 'é'
  // A product field this long must be shortened in the record: the message and the place after it
  // are still expected whole below.
  const std::string longField(1000, 'f');
  ASSERT_EQ(fc_log_error_1(nullptr, 0, longField.c_str(), nullptr, "a\nb.cpp", "", -1, 0, 2, 7, nullptr, 0,
                           "/var/qn/ffdc\n", text.c_str()),
            FC_SUCCESS);
  ASSERT_EQ(logText(nullptr, 2, longText.c_str()), FC_SUCCESS);
  auto r = log.records();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& c : r) {
    // Line breaks and escape characters must not arrive raw; the check below finds them as visible
    // text such as \n and \x1b.
    EXPECT_EQ(c.record.find_first_of("\n\r\x1b"), std::string::npos) << c.record;
    EXPECT_LT(c.record.size(), static_cast<size_t>(FC_MAX_SYSLOG_RECORD));
  }
  EXPECT_NE(r[0].record.find("] line1\\nline2\\r\\x1b[31m (error 0x00000007, a\\nb.cpp - line -1, detail "
                             "file /var/qn/ffdc\\n)"),
            std::string::npos)
      << r[0].record;
  EXPECT_NE(r[0].record.find(" - ["), std::string::npos);  // null product
  // The long text is cut to FC_MAX_SYSLOG_MSG - 1 bytes at a character boundary.
  size_t start = r[1].record.find("] ") + 2;
  // The place part begins at " (error ", so what lies between it and "] " is the message text
  // alone.
  size_t end = r[1].record.find(" (error ");
  std::string cut = r[1].record.substr(start, end - start);
  EXPECT_EQ(cut.size(), FC_MAX_SYSLOG_MSG - 2u);  // 945 would split an 'é'
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(FcLogError, WithoutTextLogsTheDetailInHex) {
  CapturingLog log;
  // The bytes are shown in memory order, not as a number: 03 00 00 00 gives 0x03000000 on any
  // machine.
  const unsigned char detail[4] = {0x03, 0x00, 0x00, 0x00};
  ASSERT_EQ(
      fc_log_error_1(nullptr, 0, "Tessaly", "MOXA", "f.cpp", "1.0", 1, 0, 1, 0, detail, 4, nullptr, nullptr),
      FC_SUCCESS);
  // With neither text nor detail data the record is still written, with "(no text)" in place of
  // the message.
  ASSERT_EQ(
      fc_log_error(nullptr, 0, "Tessaly", "MOXA", "f.cpp", "1.0", 1, 0, 1, 0, nullptr, 0, nullptr, nullptr),
      FC_SUCCESS);
  auto r = log.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0].record.find("] detail 0x03000000 (error"), std::string::npos) << r[0].record;
  EXPECT_NE(r[1].record.find("] (no text) (error"), std::string::npos) << r[1].record;
}

TEST(FcLogError, IdentifiersAreUniqueAcrossThreads) {
  CapturingLog log;
  constexpr int kThreads = 8, kEach = 200;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        fc_eid_t id;
        // A failed assertion here ends just this thread's lambda; the missing identifiers then
        // show up in the totals below.
        ASSERT_EQ(logText(id, 1, "concurrent"), FC_SUCCESS);
        ids[t].push_back(id);
      }
    });
  }
  // The identifiers may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // A set drops duplicates, so fewer than 8 * 200 = 1600 entries would mean that an identifier was
  // given out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(log.records().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
