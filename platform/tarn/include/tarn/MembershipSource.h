// Where moxad learns which nodes of its domain are online and whether the
// domain has quorum. It feeds the OpState of Quor.PeerNode resources and the
// OpQuorumState of Quor.PeerDomain.
//
// The interim source counts the nodes whose moxad is reachable; the
// group-services source counts the members of the domain's node group on
// corosync (one vote per node) and, across machines, asks votequorum too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct MembershipView {
  std::vector<std::uint32_t> onlineNodes;  // node numbers, ascending
  bool quorate = false;
  // Whether quorum is known at all (false before the first view).
  bool known = false;
};

class MembershipListener {
 public:
  virtual ~MembershipListener() = default;
  // A new view; called from the source's own thread, one call at a time.
  virtual void membershipChanged(const MembershipView& view) = 0;
};

class MembershipSource {
 public:
  virtual ~MembershipSource() = default;
  // Starts delivering views to `listener` (which outlives the source's
  // stop()). Returns false with `*error` set when the source cannot run.
  virtual bool start(MembershipListener* listener, std::string* error) = 0;
  virtual void stop() = 0;
  // The latest view (known == false before the first).
  virtual MembershipView current() const = 0;
};

}  // namespace tarn
