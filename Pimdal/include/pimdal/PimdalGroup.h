// The class's group view on its replicated update group: every node's
// Quor.Pimdald is a member of the group "Quor.Test-Test" (RMAgVerUpd), which
// keeps the class's tables alike in every node's registry. The group view
// answers readiness, the group leader and the members from that group; the
// store (replicatedStore) serves the control point's commands: reads come
// from this node's registry, and every definition, change and removal is
// committed on every member before the command goes on. A member that
// commits a change made elsewhere makes (or removes) the resource control
// point at once, and tells the event sink of the resources this node
// answers for (answersFor).
//
// Lifetime: the group and its store share what they need; whichever goes
// last leaves the group and stops the controller. Destroying the store (the
// control point does when it goes) stops every call-back into the control
// point, so the control point may go before the group.
//
// Thread safety: every member may be called from any thread; the store's
// writes are serialised (one change is sent at a time) and must not be
// made on a controller dispatch thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <moxa_gscl/GSController.h>
#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMResourceStore.h>
#include <moxa_rmf/RMRmcp.h>

#include "pimdal/PimdalSeams.h"

namespace moxa_rmf {
class RMTree;
}

namespace pimdal {

class PimdalRmcp;

// The group of the class: the class name and this suffix.
inline constexpr char kGroupSuffix[] = "-Test";
// The object type the class's rows are staged under.
inline constexpr std::uint32_t kTestObjectType = 1;

class PimdalReplicatedGroup : public PimdalGroupView {
 public:
  // Joins the group through a controller of its own on `busFactory` (null:
  // the default factory) as node `rmcp->getNodeNumber()`; the class's rows
  // are kept in `tree`. Throws std::runtime_error when group services
  // cannot be reached or refuse the join, or the updater cannot be made.
  PimdalReplicatedGroup(PimdalRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree,
                        moxa_gscl::GSBusFactory busFactory);
  ~PimdalReplicatedGroup() override;
  PimdalReplicatedGroup(const PimdalReplicatedGroup&) = delete;
  PimdalReplicatedGroup& operator=(const PimdalReplicatedGroup&) = delete;

  // Below 0 until this member holds the group's configuration.
  int readiness(int arg) override;
  // The leader's node id; 0 while the group has none.
  std::uint64_t getGroupLeaderNodeId() override;
  bool isGroupMember(std::uint32_t nodeNumber) override;
  // Whether this manager serves (a member of its group) or not, and why.
  std::string statusText() override;
  // The leader keeps its aggregates' states in the group's table.
  void noteAggregateState(const qn_resource_handle& aggregate, std::uint32_t opState) override;
  bool canActForAggregates() override;
  // Whether this node is the group leader, which runs the aggregates.
  bool leadsAggregates() const;

  // Whether this node answers for the resource in enumerations and
  // selections (every node holds every row): a fixed resource on its own
  // node, the others on the group leader's.
  bool answersFor(const qn_resource_handle& handle) const;
  // Makes the class answer listings for those only, each answer naming its
  // owner (before its commands flow); the group must outlive the class
  // control point.
  void answerForOwnResources(moxa_rmf2v::RMAgRccp* rccp) const;

  // The store the control point's commands use (one per group). The first
  // caller takes it over (later calls answer it while it lives): once the
  // control point that holds it lets it go, no call-back of the group
  // reaches that control point.
  std::shared_ptr<moxa_rmf2v::RMResourceStore> replicatedStore();

  struct Core;

 private:
  std::vector<moxa_rmf2v::RMNodeEntry> nodes_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<moxa_rmf2v::RMResourceStore> store_;  // until handed over
  std::weak_ptr<moxa_rmf2v::RMResourceStore> storeSeen_;
};

// The group view of the daemon: the replicated group on group services
// when they can be reached (the registry tree opened for the cluster, the
// store given to the control point), else null with `*why`.
std::unique_ptr<PimdalGroupView> makeReplicatedGroupView(PimdalRmcp* rmcp, moxa_gscl::GSBusFactory busFactory,
                                                         std::string* why);

// The corosync bus factory.
moxa_gscl::GSBusFactory pimdalBusFactory();

}  // namespace pimdal
