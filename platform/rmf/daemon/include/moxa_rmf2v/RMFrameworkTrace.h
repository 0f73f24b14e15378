// The framework's own trace component "_RMF" (the name the daemons' trace
// settings use, "_RMF:Info=2"). Created on first use and kept for the
// life of the process.
//
// Thread safety: rmfTrace() may be called from any thread; the first call
// creates the component.
#pragma once

#include "moxa_base/CTraceManager.h"

namespace moxa_rmf2v {

inline constexpr char kRmfTraceComponent[] = "_RMF";

enum RmfTraceCategory : unsigned {
  RMF_TRACE_ERRORS = 0,  // "Errors": failures the framework met
  RMF_TRACE_INFO = 1,    // "Info": the daemon's life and its controller requests
};

// The component, or null when the trace library refused to create it (the
// framework then traces nothing; every caller checks).
moxa_base::CTraceComponent* rmfTrace();

}  // namespace moxa_rmf2v
