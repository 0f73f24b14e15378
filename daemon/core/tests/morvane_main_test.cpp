/*
 * Checks the start-up helpers: a table ties first-failure results to the system message logging
 * switch, and death tests cover the two calls that must end the process. Those run in a child
 * process, so the abort signal and the text on stderr can be checked without ending the test run.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "morvane/core/MorvaneMain.h"
#include "morvane/shell/ZENORError.h"
#include "ffdc.h"

namespace {

struct FcCase {
  int rc;
  bool on;
};
void PrintTo(const FcCase& c, std::ostream* os) { *os << "rc" << c.rc; }
class SysMsgLogging : public ::testing::TestWithParam<FcCase> {};

TEST_P(SysMsgLogging, FollowsTheFirstFailureResult) {
  EXPECT_EQ(sysMsgLoggingFor(GetParam().rc), GetParam().on);
}

// Success and already initialised expect logging on; two named failures and a bare -1 expect it
// off.
INSTANTIATE_TEST_SUITE_P(Results, SysMsgLogging,
                         ::testing::Values(FcCase{FC_SUCCESS, true}, FcCase{FC_INIT_ALREADY, true},
                                           FcCase{FC_NO_SYSLOG, false}, FcCase{FC_EINVAL, false},
                                           FcCase{-1, false}));

class MorvaneMainDeath : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of carrying on from a
  // bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MorvaneMainDeath, NoStorageAborts) {
  EXPECT_EXIT(no_storage(), ::testing::KilledBySignal(SIGABRT),
              "Operator new failed: no storage is available.");
}

TEST_F(MorvaneMainDeath, PlainExceptionPrintsOnlyTheFirstLine) {
  // The anchors span the whole stderr output, so an added code or message would fail the match.
  EXPECT_EXIT(reportStartFailure(std::runtime_error("boom")), ::testing::KilledBySignal(SIGABRT),
              "^Cannot start resource manager Quor.Morvane due to exception boom, see trace file$");
}

TEST_F(MorvaneMainDeath, FrameworkErrorAddsCodeAndMessage) {
  EXPECT_EXIT(
      {
        try {
          // The 9 must come back as the error code and the 21 as the end of 2621-021.
          throwError(9, 21, "fn", 1, "f.cpp", nullptr);
        } catch (const ZENORError& e) {
          reportStartFailure(e);
        }
      },
      ::testing::KilledBySignal(SIGABRT),
      "see trace fileerror code = 9\n  Message=2621-021 Resource does not exist.");
}

}  // namespace
