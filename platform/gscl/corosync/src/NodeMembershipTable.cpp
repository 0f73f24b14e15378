#include "NodeMembershipTable.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace moxa_gscl {

std::vector<unsigned char> encodeNodeAnnouncement(std::uint32_t nodeNumber) {
  NodeAnnouncementWire w{htole32(kNodeAnnouncementMagic), htole16(kNodeAnnouncementVersion), 0,
                         htole32(nodeNumber)};
  std::vector<unsigned char> out(sizeof w);
  std::memcpy(out.data(), &w, sizeof w);
  return out;
}

std::optional<std::uint32_t> decodeNodeAnnouncement(const void* data, std::size_t length) {
  if (!data || length != sizeof(NodeAnnouncementWire)) return std::nullopt;
  NodeAnnouncementWire w;
  std::memcpy(&w, data, sizeof w);
  if (le32toh(w.magic) != kNodeAnnouncementMagic || le16toh(w.version) != kNodeAnnouncementVersion)
    return std::nullopt;
  return le32toh(w.nodeNumber);
}

bool domainQuorate(std::size_t online, std::size_t domainSize, const VotequorumState& vq) {
  if (!vq.known || domainSize == 0) return false;
  const bool majority = online * 2 > domainSize;
  const bool severalMachines = vq.expectedVotes > 1;
  return majority && (!severalMachines || vq.quorate);
}

NodeMembershipTable::NodeMembershipTable(std::vector<std::uint32_t> domainNodes) : domain_(std::move(domainNodes)) {
  std::sort(domain_.begin(), domain_.end());
  domain_.erase(std::unique(domain_.begin(), domain_.end()), domain_.end());
}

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
  std::set<std::uint32_t> s;
  for (const auto& [addr, n] : members_) s.insert(n);
  return {s.begin(), s.end()};
}

}  // namespace moxa_gscl
