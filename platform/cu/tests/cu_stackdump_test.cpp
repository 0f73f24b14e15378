/*
 * Checks, in child processes, that a fatal signal after enabling prints a stack report on standard
 * error and still kills the process by that same signal.
 */
#include "cu_stackdump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace {

[[gnu::noinline]] void crashHere(int sig) { raise(sig); }

class StackDumpDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(StackDumpDeathTest, WritesTheStackThenDiesOfTheSignal) {
  // This style runs the test binary afresh for the child, so no handler is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int sig = GetParam();
  // Exit codes 3, 4 and 5 tell which step went wrong.
  EXPECT_EXIT(
      {
        if (cu_stackdump_enable_1() != CU_OK) std::_Exit(3);
        if (cu_stackdump_enable_1() != CU_OK) std::_Exit(4);  // a second call is harmless
        crashHere(sig);
        std::_Exit(5);
      },
      ::testing::KilledBySignal(sig),
      "Fatal signal [0-9]+ \\(SIG[A-Z]+\\) in process [0-9]+; stack:(.|\n)*End of stack");
}

INSTANTIATE_TEST_SUITE_P(Signals, StackDumpDeathTest, ::testing::Values(SIGSEGV, SIGABRT, SIGBUS, SIGFPE));

TEST(StackDumpDeathTest, AbortIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cu_stackdump_enable_1();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "\\(SIGABRT\\)");
}

}  // namespace
