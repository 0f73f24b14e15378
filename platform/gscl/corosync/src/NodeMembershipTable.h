// NodeMembershipTable: which node numbers the members of the node group
// stand for, and the domain's quorum rule. Pure state, no locking (the
// membership source holds it under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "moxa_gscl/GSBus.h"

namespace moxa_gscl {

// What a member multicasts: its node number. Little-endian on the wire.
struct NodeAnnouncementWire {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t reserved;
  std::uint32_t nodeNumber;
};
static_assert(sizeof(NodeAnnouncementWire) == 12);

inline constexpr std::uint32_t kNodeAnnouncementMagic = 0x414e4e51;  // "QNNA"
inline constexpr std::uint16_t kNodeAnnouncementVersion = 1;

// The bytes of an announcement of `nodeNumber`.
std::vector<unsigned char> encodeNodeAnnouncement(std::uint32_t nodeNumber);
// The node number of an announcement, or nothing for bytes that are not one.
std::optional<std::uint32_t> decodeNodeAnnouncement(const void* data, std::size_t length);

// votequorum's answer: known once asked; `expectedVotes` > 1 means corosync
// spans several machines.
struct VotequorumState {
  bool known = false;
  bool quorate = false;
  std::uint32_t expectedVotes = 0;
};

// More than half of `domainSize` online, and votequorum quorate when
// corosync spans several machines. Unknown votequorum is not quorate.
bool domainQuorate(std::size_t online, std::size_t domainSize, const VotequorumState& vq);

class NodeMembershipTable {
 public:
  explicit NodeMembershipTable(std::vector<std::uint32_t> domainNodes);
  // A member announced `nodeNumber`; false when it is not a domain node.
  bool announced(const GSBusAddress& member, std::uint32_t nodeNumber);
  // Drops every member not in `members` (a new configuration).
  void keepOnly(const std::vector<GSBusAddress>& members);
  void clear();
  // Node numbers with a live member, ascending, without repeats.
  std::vector<std::uint32_t> onlineNodes() const;
  std::size_t domainSize() const { return domain_.size(); }

 private:
  std::vector<std::uint32_t> domain_;  // sorted
  std::map<GSBusAddress, std::uint32_t> members_;
};

}  // namespace moxa_gscl
