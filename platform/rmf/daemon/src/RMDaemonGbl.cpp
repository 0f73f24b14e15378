/*
 * Defines the RMDaemonGbl destructor out of line, with default behaviour.
 */
#include "moxa_rmf2v/RMDaemonGbl.h"

namespace moxa_rmf2v {

RMDaemonGbl::~RMDaemonGbl() = default;

}  // namespace moxa_rmf2v
