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

// The number of the node that serves a command about the resource of `h`
// (0, or `localNode`: here). A handle names the node that made it. A fixed
// resource lives there, and is served there even while that node is gone
// (the command then fails as unreachable). A floating resource (an
// aggregate) is held by every node of its class: it goes to the node that
// made it while `answers` says that node can be asked, and otherwise to
// this node when `servedHere` (its class is served here), else to the
// first of `others` that answers; to the node that made it when none does
// (answered as unreachable). A handle of no node of `nodes` is served here.
inline std::uint32_t nodeServingHandle(const qn_resource_handle& h, const std::vector<TarnNode>& nodes,
                                       std::uint32_t localNode, bool servedHere,
                                       const std::vector<std::uint32_t>& others,
                                       const std::function<bool(std::uint32_t)>& answers) {
  const std::uint32_t node = definingNode(h, nodes);
  if (node == 0 || cu_rsrc_is_fixed_1(&h) != 0 || node == localNode || answers(node)) return node;
  if (servedHere) return localNode;
  for (std::uint32_t n : others)
    if (n != localNode && answers(n)) return n;
  return node;
}

// Whether `h` is a floating resource's whose defining node is another one
// that cannot be asked now (then a live node answers for it, see
// nodeServingHandle and TarnServer's registrations).
inline bool floatingOfAGoneNode(const qn_resource_handle& h, const std::vector<TarnNode>& nodes,
                                std::uint32_t localNode, const std::function<bool(std::uint32_t)>& answers) {
  const std::uint32_t node = definingNode(h, nodes);
  return cu_rsrc_is_fixed_1(&h) == 0 && node != 0 && node != localNode && !answers(node);
}

}  // namespace tarn
