// The variables the cluster set-up gives the engine's "Cluster" resource,
// in the order it sets them. A number of kFromToken is the bridge's
// configuration token; the two attribute rows come after these, from the
// operational flags.
#pragma once

#include <span>

#include "wexae_types.h"

struct ClusterVariable {
  const char* name;
  Ixo_Int number;
  const char* text;  // null: number only
};

inline constexpr Ixo_Int kFromToken = -1;

std::span<const ClusterVariable> clusterSetUpVariables();
