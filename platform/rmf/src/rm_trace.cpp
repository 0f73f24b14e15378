#include "rm_trace.h"

#ifdef QN_RMF_HAS_DAEMON
#include "moxa_rmf2v/RMFrameworkTrace.h"
#endif

namespace moxa_rmf::detail {

moxa_base::CTraceComponent* rmTrace() {
#ifdef QN_RMF_HAS_DAEMON
  // One "_RMF" component per process: the daemon bases make it.
  return moxa_rmf2v::rmfTrace();
#else
  static moxa_base::CTraceComponent* const component = [] {
    static const tr_category_description rows[] = {
        {0, "Errors", 1, 1},
        {1, "Info", 0, 0},
    };
    return moxa_base::CTraceManager::newComponent("_RMF", rows, 2);
  }();
  return component;
#endif
}

}  // namespace moxa_rmf::detail
