/*
 * Encodes and decodes node announcements, applies the quorum rule, and keeps a map from group
 * member to node number. A decoded number enters the map through announced(), keepOnly() removes
 * members that left, and onlineNodes() reads the result.
 */
#include "NodeMembershipTable.h"

#include <algorithm>
#include <cstddef>
#include <set>

#include <qn/bytes.h>

namespace moxa_gscl {

// Little-endian fields in the order of NodeAnnouncementWire.
std::vector<unsigned char> encodeNodeAnnouncement(std::uint32_t nodeNumber) {
  std::vector<unsigned char> out;
  out.reserve(sizeof(NodeAnnouncementWire));
  qn::bytes::ByteVecWriter w(out, qn::bytes::Order::Little);
  w.u32(kNodeAnnouncementMagic);
  w.u16(kNodeAnnouncementVersion);
  w.u16(0);
  w.u32(nodeNumber);
  return out;
}

std::optional<std::uint32_t> decodeNodeAnnouncement(const void* data, std::size_t length) {
  // The length must be exactly 12 bytes, which also keeps the loads below in bounds.
  if (!data || length != sizeof(NodeAnnouncementWire)) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  if (qn::bytes::loadLe32(p + offsetof(NodeAnnouncementWire, magic)) != kNodeAnnouncementMagic ||
      qn::bytes::loadLe16(p + offsetof(NodeAnnouncementWire, version)) != kNodeAnnouncementVersion)
    return std::nullopt;
  return qn::bytes::loadLe32(p + offsetof(NodeAnnouncementWire, nodeNumber));
}

// Doubling avoids rounding: 2 of 3 nodes pass (4 > 3), while 2 of 4 do not (4 > 4 fails). An empty
// domain is not quorate.
bool domainQuorate(std::size_t online, std::size_t domainSize, const VotequorumState& vq) {
  if (!vq.known || domainSize == 0) return false;
  const bool majority = online * 2 > domainSize;
  const bool severalMachines = vq.expectedVotes > 1;
  return majority && (!severalMachines || vq.quorate);
}

NodeMembershipTable::NodeMembershipTable(std::vector<std::uint32_t> domainNodes)
    : domain_(std::move(domainNodes)) {
  // announced() needs the order for its binary search, and duplicates would inflate domainSize()
  // and so raise the majority.
  std::sort(domain_.begin(), domain_.end());
  domain_.erase(std::unique(domain_.begin(), domain_.end()), domain_.end());
}

// A repeated announcement from the same member replaces its number.
bool NodeMembershipTable::announced(const GSBusAddress& member, std::uint32_t nodeNumber) {
  if (!std::binary_search(domain_.begin(), domain_.end(), nodeNumber)) return false;
  members_[member] = nodeNumber;
  return true;
}

void NodeMembershipTable::keepOnly(const std::vector<GSBusAddress>& members) {
  for (auto it = members_.begin(); it != members_.end();) {
    if (std::find(members.begin(), members.end(), it->first) == members.end())
      it = members_.erase(it);
    else
      ++it;
  }
}

void NodeMembershipTable::clear() { members_.clear(); }

std::vector<std::uint32_t> NodeMembershipTable::onlineNodes() const {
  // Two members may announce the same number; the set counts that node once.
  std::set<std::uint32_t> s;
  for (const auto& [addr, n] : members_) s.insert(n);
  return {s.begin(), s.end()};
}

}  // namespace moxa_gscl
