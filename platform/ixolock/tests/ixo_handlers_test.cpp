/*
 * Checks the trace handler, which filters texts by level before calling a function, and the crash
 * handler for fatal signals. Crash handler set-ups nest: each needs its own restore, and the last
 * one puts back the signal handling found before the first.
 */
#include "ixo_handlers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

struct Sink {
  std::vector<std::string> texts;
};

// The context is the Sink given at creation. Level 1 with "one" is stored as "1:one", so one
// comparison checks both level and text.
void collect(void* context, int level, const char* text) {
  static_cast<Sink*>(context)->texts.push_back(std::to_string(level) + ":" + text);
}

TEST(IxoTraceHandler, AllZeroHandlerPassesNothingOn) {
  ixo_trace_handler* h = ixo_createTraceHandler(0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  ixo_traceHandlerWrite(h, 0, "dropped");
  ixo_deleteTraceHandler(h);
  ixo_deleteTraceHandler(nullptr);
  ixo_traceHandlerWrite(nullptr, 0, "dropped");
}

TEST(IxoTraceHandler, PassesTextsUpToItsLevel) {
  Sink sink;
  ixo_trace_handler* h = ixo_createTraceHandler(collect, &sink, 2, 0);
  ASSERT_NE(h, nullptr);
  ixo_traceHandlerWrite(h, 1, "one");
  ixo_traceHandlerWrite(h, 2, "two");
  ixo_traceHandlerWrite(h, 3, "three");
  // The level would pass, so only the null text can keep this one out.
  ixo_traceHandlerWrite(h, 1, nullptr);
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"1:one", "2:two"}));
  ixo_deleteTraceHandler(h);
}

// A null new action makes sigaction report the current handler without changing it.
void (*currentSegvHandler())(int) {
  struct sigaction sa;
  sigaction(SIGSEGV, nullptr, &sa);
  return sa.sa_handler;
}

TEST(IxoCrashHandler, SetUpsNestAndTheLastRestoreGivesThePreviousHandlingBack) {
  void (*before)(int) = currentSegvHandler();
  ixo_trace_handler* h = ixo_createTraceHandler(0, 0, 0, 0);
  ASSERT_EQ(ixo_setupCrashHandler(h), 0);
  void (*installed)(int) = currentSegvHandler();
  EXPECT_NE(installed, before);
  ASSERT_EQ(ixo_setupCrashHandler(nullptr), 0);
  EXPECT_EQ(ixo_restoreCrashHandler(), 0);
  // The first restore only undoes the inner set-up, so the handler stays installed.
  EXPECT_EQ(currentSegvHandler(), installed);
  EXPECT_EQ(ixo_restoreCrashHandler(), 0);
  EXPECT_EQ(currentSegvHandler(), before);
  EXPECT_EQ(ixo_restoreCrashHandler(), EINVAL);
  ixo_deleteTraceHandler(h);
}

TEST(IxoCrashHandlerDeathTest, CrashWritesANoteAndStillEndsTheProcess) {
  // This style runs the test binary again for the child, so the crash and the installed handler
  // stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ixo_trace_handler* h = ixo_createTraceHandler(0, 0, 0, 0);
        ixo_setupCrashHandler(h);
        std::raise(SIGSEGV);
      },
      "ixo: fatal signal 11");
}

}  // namespace
