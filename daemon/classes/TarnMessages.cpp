/*
 * Passes printf-style messages to the daemon's trace, and returns before touching the arguments
 * when the level is off.
 */
#include "morvane/classes/TarnMessages.h"

#include <cstdarg>

#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"

void tarnTrace(std::uint32_t level, const char* format, ...) {
  moxa_base::CTraceComponent* t = pTrace;
  if (t == nullptr || !t->isOn(kCatInfo, level)) return;
  va_list ap;
  va_start(ap, format);
  t->recordStringV(kCatInfo, level, kTpTarnLayer, format, ap);
  va_end(ap);
}
