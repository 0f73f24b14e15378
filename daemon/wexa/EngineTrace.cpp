/*
 * Passes the engine's trace calls on to the daemon's trace manager, and drops them while pTrace is
 * null. registerEngineTrace must run for the engine to reach these functions.
 */
#include "morvane/wexa/EngineTrace.h"

#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"
#include "wexae_callbacks.h"

namespace {
constexpr unsigned kTpEngineText = 2310;
}  // namespace

void zenor_daemon_wexae_trace(unsigned category, unsigned level, const char* text) {
  // The text goes in as an argument to "%s", so percent signs in it are not read as formats.
  if (pTrace != nullptr)
    pTrace->recordString(category, level, kTpEngineText, "%s", text != nullptr ? text : "");
}

void zenor_daemon_wexae_trace_temp(unsigned category, unsigned level, unsigned point, unsigned value) {
  if (pTrace != nullptr) pTrace->recordValue(category, level, point, value);
}

void zenor_daemon_wexae_trace_temps(unsigned category, unsigned level, unsigned point, const char* first,
                                    const char* second) {
  if (pTrace == nullptr) return;
  // "a" with a null second gives "a " with a trailing space; a null first gives the second alone.
  if (first != nullptr)
    pTrace->recordString(category, level, point, "%s %s", first, second != nullptr ? second : "");
  else
    pTrace->recordString(category, level, point, "%s", second != nullptr ? second : "");
}

void registerEngineTrace() {
  // Starts from the current callbacks so that those set elsewhere, such as publish_events, are
  // kept.
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  callbacks.trace = &zenor_daemon_wexae_trace;
  callbacks.trace_temp = &zenor_daemon_wexae_trace_temp;
  callbacks.trace_temps = &zenor_daemon_wexae_trace_temps;
  IXOregisterDaemonCallbacks(&callbacks);
}
