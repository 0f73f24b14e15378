/*
 * Keeps the trace component in one atomic pointer, so installing and reading it take no lock.
 */
#include "WorkTrace.h"

#include <atomic>

#include "moxa_base/CTraceManager.h"

namespace {
std::atomic<moxa_base::CTraceComponent*> gWorkTrace{nullptr};
}

void setWorkTrace(moxa_base::CTraceComponent* component) { gWorkTrace.store(component); }
moxa_base::CTraceComponent* workTrace() { return gWorkTrace.load(std::memory_order_relaxed); }
