// The trace component the work machinery records into (null: no records).
// The daemon installs its main component at start-up.
#pragma once

#include <cstdint>

namespace moxa_base {
class CTraceComponent;
}

void setWorkTrace(moxa_base::CTraceComponent* component);
moxa_base::CTraceComponent* workTrace();

// Categories of the daemon's trace component.
inline constexpr std::uint32_t kTraceErrors = 0;
inline constexpr std::uint32_t kTraceInfo = 1;
