// The domain's membership as this node's moxad sees it: each node's
// operational state (Quor.PeerNode "OpState") and the domain's quorum
// (Quor.PeerDomain "OpQuorumState"), read through Tarn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace moxa_cli {

struct DomainMembership {
  bool known = false;  // moxad answered the queries
  std::string why;     // when not known
  std::optional<std::uint32_t> quorumState;
  std::map<std::string, std::uint32_t> nodeOpState;  // by node name
};

// Asks this node's moxad; never throws (a moxad that cannot be reached
// leaves `known` false with the reason).
DomainMembership readDomainMembership();

}  // namespace moxa_cli
