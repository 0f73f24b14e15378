/*
 * Checks the codes that fc_init_1 and fc_init answer for a usable log, a missing log, bad flags
 * and repeated calls. Each test first creates a CapturingLog, which installs itself as the
 * system-log seam; a newly installed seam also resets the set-up state, so the tests do not depend
 * on their order. setUsable() then decides what the next probe finds.
 */
#include <ostream>
#include <gtest/gtest.h>

#include "ffdc_test_util.h"
#include "qn_test/case_name.h"

namespace {

struct InitCase {
  const char* name;
  bool usable;
  bool initialisedBefore;
  int flags;
  int expected;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class FcInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(FcInit, ReturnsItsCode) {
  const InitCase& c = GetParam();
  ffdctest::CapturingLog log;
  if (c.initialisedBefore) {
    // This set-up must come before setUsable(), or "second_call_log_gone" could not succeed here.
    ASSERT_EQ(fc_init_1(0), FC_SUCCESS);
  }
  log.setUsable(c.usable);
  EXPECT_EQ(fc_init_1(c.flags), c.expected);
  // The second call sees what the first left: a success now answers FC_INIT_ALREADY, while a
  // failure set nothing up and gives the same code again.
  EXPECT_EQ(fc_init(c.flags), c.expected == FC_SUCCESS ? FC_INIT_ALREADY : c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FcInit,
                         ::testing::Values(InitCase{"usable", true, false, 0, FC_SUCCESS},
                                           InitCase{"second_call", true, true, 0, FC_INIT_ALREADY},
                                           // Once set up, capture stays usable; the log is not probed again.
                                           InitCase{"second_call_log_gone", false, true, 0, FC_INIT_ALREADY},
                                           InitCase{"no_system_log", false, false, 0, FC_NO_SYSLOG},
                                           InitCase{"unknown_flags", true, false, 1, FC_EINVAL},
                                           InitCase{"negative_flags", true, false, -1, FC_EINVAL}),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FcInitRetry, SucceedsOnceTheSystemLogIsThere) {
  ffdctest::CapturingLog log;
  log.setUsable(false);
  EXPECT_EQ(fc_init_1(0), FC_NO_SYSLOG);
  log.setUsable(true);
  EXPECT_EQ(fc_init_1(0), FC_SUCCESS);
  EXPECT_EQ(fc_init_1(0), FC_INIT_ALREADY);
  // The failed and the successful call probe once each; the third answers without a probe.
  EXPECT_EQ(log.probes(), 2);
}

TEST(FcInitSeam, ReplacingTheSeamStartsOver) {
  {
    // The inner scope ends this log before the next one is installed, so the later FC_SUCCESS
    // shows that the earlier set-up was forgotten.
    ffdctest::CapturingLog log;
    EXPECT_EQ(fc_init_1(0), FC_SUCCESS);
  }
  ffdctest::CapturingLog other;
  EXPECT_EQ(fc_init_1(0), FC_SUCCESS);
}

}  // namespace
