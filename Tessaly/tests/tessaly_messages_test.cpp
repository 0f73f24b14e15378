// The message set, the error packaging and the error-log templates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <moxa_base/CException.h>
#include <moxa_rmf/RMErrors.h>

#include "tessaly/TessalyMessages.h"
#include "tessaly_fixture.h"

namespace {

using namespace tessaly;
using tessaly_test::textOfError;

// Checks that message ids give the right text and survive being packaged. Errors are made by
// pkg_error or mapped from a thrown exception, read as text through textOfError and then released,
// so each case owns the errors it makes. The log templates are compared straight in their table,
// and the abort on a failed allocation runs as a death test. The ids tried first lie outside the
// two numbered ranges, 1 to 30 and 38 to 76.
TEST(TessalyMessages, IdsWithoutAnEntryGiveTheBadIdTextAndKeepTheirId) {
  for (int id : {0, 31, 37, 77, 100}) {
    cu_error_t* e = pkg_error(kErrIdAttribute, id, "test", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_msg_num, id);
    EXPECT_NE(textOfError(e).find("Bad message id for message set Tessaly_set"), std::string::npos) << id;
    cu_rel_error_1(e);
  }
}

TEST(TessalyMessages, NumbersAreTheIdUpTo30AndTheIdLessSevenFrom38) {
  // The cases sit at the ends of the ranges: 30 keeps its number and 38 becomes 031, because the
  // numbering skips the seven ids from 31 to 37.
  struct Case {
    int id;
    const char* number;
  } cases[] = {{1, "2661-001 "},  {30, "2661-030 "}, {38, "2661-031 "}, {64, "2661-057 "},
               {65, "2661-058 "}, {75, "2661-068 "}, {76, "2661-069 "}};
  for (const Case& c : cases)
    EXPECT_EQ(std::strncmp(tessalyMessageText(c.id), c.number, std::strlen(c.number)), 0) << c.id;
  cu_error_t* e = pkg_error(kErrIdClassUnknown, kMsgClassUnknown, "test", nullptr, "Quor.Test");
  EXPECT_EQ(textOfError(e),
            "2661-003 Class name \"Quor.Test\" is not recognized by this resource manager.\n");
  EXPECT_EQ(e->cu_error_id, kErrIdClassUnknown);
  cu_rel_error_1(e);
  // The text that ends with a line end and then a full stop.
  EXPECT_EQ(std::string(tessalyMessageText(55)).substr(std::strlen(tessalyMessageText(55)) - 2), "\n.");
}

TEST(TessalyMessages, TheExceptionCarriesTheMessageAndItsErrorId) {
  try {
    // This call throws, so the FAIL after it is reached only if it returns.
    TYDException("f", __LINE__, __FILE__, kErrIdCommand, kMsgBadCommand, "StartCommand");
    FAIL();
  } catch (const std::exception& ex) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(ex);
    EXPECT_EQ(e->cu_error_id, kErrIdCommand);
    EXPECT_EQ(e->cu_msg_num, kMsgBadCommand);
    EXPECT_NE(textOfError(e).find("attribute StartCommand is NULL"), std::string::npos);
    cu_rel_error_1(e);
  }
}

TEST(TessalyMessages, EighteenTemplatesWithTheirLabelsAndDetails) {
  EXPECT_STREQ(fc_errtbl_Tessaly[kTmplDaemonStart].error_label, "TESSALY_DAEMON_START");
  EXPECT_STREQ(fc_errtbl_Tessaly[kTmplDaemonStart].desc_default_msg, "Quor.Tessaly daemon has started. ");
  EXPECT_EQ(fc_errtbl_Tessaly[kTmplDaemonStart].number_detail, 0);
  EXPECT_STREQ(fc_errtbl_Tessaly[kTmplResourceChange].error_label, "TESSALY_RESOURCE_CHANGE");
  EXPECT_EQ(fc_errtbl_Tessaly[kTmplResourceChange].desc_msg_number, 56);
  EXPECT_STREQ(fc_errtbl_Tessaly[kTmplIpOnline].error_detail->default_msg, "Quor.ServiceIP");
  for (int i = 0; i < kTmplCount; ++i) {
    EXPECT_EQ(fc_errtbl_Tessaly[i].error_id, 0u) << i;
    EXPECT_EQ(fc_errtbl_Tessaly[i].desc_set_number, 4) << i;
    // The first two templates carry no detail, the others one each.
    EXPECT_EQ(fc_errtbl_Tessaly[i].number_detail, i < 2 ? 0 : 1) << i;
  }
  // Writing one reports nothing of its own (no system log is needed).
  log_error(kTmplDaemonStart, __FILE__, __LINE__, kLogVersion, FC_LOG_EVENT_INFO, nullptr, 0, nullptr);
}

TEST(TessalyMessages, AFailedAllocationSaysSoAndAborts) {
  // Earlier cases of the program may leave threads behind: start afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call runs in a child process, which has to die with this text on its standard error.
  EXPECT_DEATH(no_storage(), "Operator new failed: no storage is available.");
}

}  // namespace
