// Which node's moxad serves a command about one resource, from its handle.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <cu_handle.h>
#include "tarn/TarnServer.h"

namespace tarn {

// The number of the node of `nodes` whose id handle `h` carries (the node
// that made it), or 0.
inline std::uint32_t definingNode(const qn_resource_handle& h, const std::vector<TarnNode>& nodes) {
  const std::uint64_t id = cu_get_resource_node_id_1(&h);
  for (const TarnNode& n : nodes)
    if (n.nodeId == id) return n.nodeNumber;
  return 0;
}

// The number of the node that serves a command about the resource of `h`,
// or 0 for this node. A handle names the node that made it. A fixed
// resource lives there, and is served there even while that node is gone
// (the command then fails as unreachable). A floating resource (an
// aggregate) is held by every node: it goes to the node that made it
// while `online` says that node is there, and is served here otherwise, so
// that the resource stays usable once the node that defined it has left.
// A handle of no node of `nodes` is served here.
inline std::uint32_t nodeServingHandle(const qn_resource_handle& h, const std::vector<TarnNode>& nodes,
                                       const std::function<bool(std::uint32_t)>& online) {
  const std::uint32_t node = definingNode(h, nodes);
  if (node != 0 && cu_rsrc_is_fixed_1(&h) == 0 && !online(node)) return 0;
  return node;
}

// Whether `h` is a floating resource's whose defining node is another one
// that is gone (then no node knows which one answers for it, see
// TarnServer's registrations).
inline bool floatingOfAGoneNode(const qn_resource_handle& h, const std::vector<TarnNode>& nodes,
                                std::uint32_t localNode, const std::function<bool(std::uint32_t)>& online) {
  const std::uint32_t node = definingNode(h, nodes);
  return cu_rsrc_is_fixed_1(&h) == 0 && node != 0 && node != localNode && !online(node);
}

}  // namespace tarn
