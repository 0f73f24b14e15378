// RMDaemonGbl: the daemon base of the global resource managers. It behaves
// as RMDaemon in every respect (same constructor arguments, virtual
// operations in the same order); it is its own class so that the global
// managers name the base they are written on.
#pragma once

#include "moxa_rmf2v/RMDaemon.h"

namespace moxa_rmf2v {

class RMDaemonGbl : public RMDaemon {
 public:
  using RMDaemon::RMDaemon;
  ~RMDaemonGbl() override;
};

}  // namespace moxa_rmf2v
