/*
 * Picks a leader among the nodes this process knows of and builds the strings with which an
 * aggregate subscribes to its constituents' events.
 */
#include "pimdal/PimdalSeams.h"

#include <cstdio>

#include <moxa_rmf/RMRmcp.h>
#include <qn/attr_names.h>

namespace pimdal {

PimdalLocalGroup::PimdalLocalGroup(const moxa_rmf2v::RMRmcp* rmcp) : rmcp_(rmcp), leader_(rmcp->getNodeId()) {
  const moxa_rmf2v::RMNodeIdentity id = moxa_rmf2v::RMGetNodeIdentity();
  // The lowest node number leads: 3, 1 and 2 give node 1. With an empty list the node's own id,
  // set in the initializer, remains.
  std::uint32_t lowest = 0;
  for (const auto& n : id.nodes) {
    if (lowest == 0 || n.nodeNumber < lowest) {
      lowest = n.nodeNumber;
      leader_ = n.nodeId;
    }
  }
}

bool PimdalLocalGroup::isGroupMember(std::uint32_t nodeNumber) {
  return nodeNumber != 0 && rmcp_->getNodeIdOfNumber(nodeNumber) != 0;
}

std::string aggregateSelection(const qn_resource_handle& h) {
  char buf[160];
  // The header is split into its low and high 16 bits: 0x00031234 is passed as 0x1234, then 0x3.
  std::snprintf(buf, sizeof buf, kAggregateSelectionFormat, h.header & 0xffffu, h.header >> 16, h.id1, h.id2,
                h.id3, h.id4);
  return buf;
}

std::string opStateChangedExpression() {
  return std::string(qn::attr::kOpState) + " != " + qn::attr::kOpState + "@P";
}

}  // namespace pimdal
