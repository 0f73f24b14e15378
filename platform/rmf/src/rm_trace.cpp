#include "rm_trace.h"

namespace moxa_rmf::detail {

moxa_base::CTraceComponent* rmTrace() {
  static moxa_base::CTraceComponent* const component = [] {
    static const tr_category_description rows[] = {
        {0, "Errors", 1, 1},
        {1, "Info", 0, 0},
    };
    return moxa_base::CTraceManager::newComponent("_RMF", rows, 2);
  }();
  return component;
}

}  // namespace moxa_rmf::detail
