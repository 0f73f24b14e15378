/*
 * Creates the trace component on the first call and returns that same pointer from then on.
 */
#include "moxa_rmf2v/RMFrameworkTrace.h"

namespace moxa_rmf2v {

moxa_base::CTraceComponent* rmfTrace() {
  static moxa_base::CTraceComponent* const component = [] {
    static const tr_category_description rows[] = {
        {RMF_TRACE_ERRORS, "Errors", 1, 1},
        {RMF_TRACE_INFO, "Info", 0, 0},
    };
    // The count must match the rows above.
    return moxa_base::CTraceManager::newComponent(kRmfTraceComponent, rows, 2);
  }();
  return component;
}

}  // namespace moxa_rmf2v
