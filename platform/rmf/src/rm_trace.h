// The framework's own trace component "_RMF" (categories Errors 0, Info 1),
// made on first use. Null when the trace library refuses it: every caller
// checks.
#pragma once

#include <moxa_base/CTraceManager.h>

namespace moxa_rmf::detail {

moxa_base::CTraceComponent* rmTrace();

// Trace points of the framework.
enum : unsigned {
  kTpResponseRefused = 1,
  kTpScheduleOpFailed = 2,
  kTpCommandFailed = 3,
  kTpAsyncError = 4,
  kTpMonitorFailed = 5,
  kTpRcpRemoved = 6,
  kTpInfo = 7,
  kTpCriticalChanged = 8,
};

#define RMF_TRACE_ERROR(point, ...)                                                           \
  do {                                                                                        \
    if (auto* _c = ::moxa_rmf::detail::rmTrace()) _c->recordString(0, 1, point, __VA_ARGS__); \
  } while (0)

#define RMF_TRACE_INFO(point, ...)                                                            \
  do {                                                                                        \
    if (auto* _c = ::moxa_rmf::detail::rmTrace()) _c->recordString(1, 1, point, __VA_ARGS__); \
  } while (0)

}  // namespace moxa_rmf::detail
