/*
 * Checks how ZENOR_die ends the process for each code, and whether a joined provider leaves its
 * group first. Each case runs as a death test: the child installs a fake core and dies, and the
 * parent matches the exit status or signal and the child's stderr, where the fake provider writes
 * a marker text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/ZENOR_die.h"

namespace {

constexpr char kLeftText[] = "provider left the group";

class TellingProvider : public Provider {
 public:
  int goodbyeGroup() override {
    std::fputs(kLeftText, stderr);
    // Stderr is what the parent matches, so the marker must be out before the child ends, even by
    // abort.
    std::fflush(stderr);
    return 0;
  }
};

class FakeCore : public ZenorCoreView {
 public:
  explicit FakeCore(bool joined) : joined_(joined) {}
  bool isJoined() const override { return joined_; }
  Provider* getProvider() override { return &provider_; }
  bool isMaster() const override { return false; }
  pthread_t zenorLockHolder() const override { return 0; }
  pthread_t objectLockHolder() const override { return 0; }
  std::vector<DumpEntry> dumpEntries(DumpList) const override { return {}; }

 private:
  bool joined_;
  TellingProvider provider_;
};

struct DieCase {
  int code;
  int status;  // exit status, or -1: abort
};
void PrintTo(const DieCase& c, std::ostream* os) { *os << "code" << c.code; }

class ZenorDieCodes : public ::testing::TestWithParam<std::tuple<DieCase, bool>> {
 protected:
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child only: the parent's globals stay untouched.
[[noreturn]] void dieWithCore(int code, bool joined) {
  // Constructed on the first call only, so one process can use one value of joined; each child
  // makes a single call.
  static FakeCore core(joined);
  gpZenorCore.store(&core);
  ZENOR_die(code, 42, "zenor_die_test.cpp", nullptr);
}

TEST_P(ZenorDieCodes, EndsByTheTableAndLeavesTheGroupOnlyWhenJoined) {
  auto [c, joined] = GetParam();
  ::testing::Matcher<const std::string&> left =
      joined ? ::testing::Matcher<const std::string&>(::testing::HasSubstr(kLeftText))
             : ::testing::Matcher<const std::string&>(::testing::Not(::testing::HasSubstr(kLeftText)));
  // For example, code 11 must exit with status 1, while code 10 has status -1 and must die by
  // SIGABRT.
  if (c.status >= 0)
    EXPECT_EXIT(dieWithCore(c.code, joined), ::testing::ExitedWithCode(c.status), left);
  else
    EXPECT_EXIT(dieWithCore(c.code, joined), ::testing::KilledBySignal(SIGABRT), left);
}

// Fourteen codes, each with joined false and true, give 28 cases.
INSTANTIATE_TEST_SUITE_P(Codes, ZenorDieCodes,
                         ::testing::Combine(::testing::Values(DieCase{9, 255}, DieCase{8, 0}, DieCase{0, 0},
                                                              DieCase{4, 0}, DieCase{5, 0}, DieCase{7, 0},
                                                              DieCase{11, 1}, DieCase{10, -1}, DieCase{1, -1},
                                                              DieCase{2, -1}, DieCase{3, -1}, DieCase{6, -1},
                                                              DieCase{12, -1}, DieCase{-1, -1}),
                                            ::testing::Bool()));

// With no core there is no provider to ask, yet code 11 must still exit with 1.
TEST(ZenorDie, WithoutCoreObjectLeavesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gpZenorCore.store(nullptr);
        ZENOR_die(11, 1, nullptr, "retries exhausted");
      },
      ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr(kLeftText)));
}

}  // namespace
