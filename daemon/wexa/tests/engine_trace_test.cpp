// The engine's trace callbacks into the daemon.
#include <gtest/gtest.h>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/wexa/EngineTrace.h"
#include "wexae_callbacks.h"

namespace {

TEST(EngineTrace, TheThreeTraceEntriesAreRegisteredAndTheOthersKept) {
  Ixo_DaemonCallbacks before = IXOgetDaemonCallbacks();
  registerEngineTrace();
  Ixo_DaemonCallbacks now = IXOgetDaemonCallbacks();
  EXPECT_EQ(now.trace, &zenor_daemon_wexae_trace);
  EXPECT_EQ(now.trace_temp, &zenor_daemon_wexae_trace_temp);
  EXPECT_EQ(now.trace_temps, &zenor_daemon_wexae_trace_temps);
  EXPECT_EQ(now.publish_events, before.publish_events);
  EXPECT_EQ(now.notify_new_request, before.notify_new_request);
  // Without a trace component the engine's calls reach them and do nothing.
  ASSERT_EQ(pTrace, nullptr);
  wexae::callTrace(1, 1, "text");
  wexae::callTraceTemp(1, 1, 7, 8);
  wexae::callTraceTemps(1, 1, 7, nullptr, "second");
  IXOregisterDaemonCallbacks(&before);
}

}  // namespace
