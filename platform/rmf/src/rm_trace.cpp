#include "rm_trace.h"

#include "moxa_rmf2v/RMFrameworkTrace.h"

namespace moxa_rmf::detail {

moxa_base::CTraceComponent* rmTrace() {
  // One "_RMF" component per process: the daemon bases make it.
  return moxa_rmf2v::rmfTrace();
}

}  // namespace moxa_rmf::detail
