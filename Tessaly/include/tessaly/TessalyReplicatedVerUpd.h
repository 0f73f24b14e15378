// TessalyReplicatedVerUpd: the version-update object of one of the
// manager's classes on its replicated update group "<className><suffix>"
// (moxa_rmf2v::RMAgVerUpd). Every node's Quor.Tessalyd is a member; the
// group keeps the class's rows alike in every node's registry.
//
// The store it gives the control point (replicatedStore) serves the class's
// commands: reads come from this node's registry, and every definition,
// change and removal is committed on every member before the command goes
// on. A member that commits a change made on another node makes, changes or
// removes the resource control point at once, and tells the event sink of
// the resources this node answers for (answersFor: a resource fixed to a
// node on that node, an aggregate on the group leader's).
//
// Every class group of the manager runs on one connection to group
// services (TessalyGroupServices, shared through the control point): group
// services count a process as one member, so a second connection of the
// same process is refused.
//
// Lifetime: the object and its store share what they need; whichever goes
// last leaves the group and stops the controller. Destroying the store (the
// control point does when it goes) stops every call-back into the control
// point, so the control point may go before this object.
//
// Thread safety: every member may be called from any thread; the store's
// writes are serialised (one change is sent at a time) and must not be made
// on a controller dispatch thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <moxa_gscl/GSController.h>
#include <moxa_rmf/RMResourceStore.h>
#include <moxa_rmf/RMRmcp.h>

#include "tessaly/TessalyVerUpd.h"

namespace moxa_rmf {
class RMTree;
}

namespace tessaly {

// The connection: a controller with its two dispatch threads.
class TessalyGroupServices {
 public:
  // Throws std::runtime_error when group services cannot be reached.
  TessalyGroupServices(std::uint32_t nodeNumber, moxa_gscl::GSBusFactory busFactory);
  ~TessalyGroupServices();
  TessalyGroupServices(const TessalyGroupServices&) = delete;
  TessalyGroupServices& operator=(const TessalyGroupServices&) = delete;
  moxa_gscl_V1::GSController& controller() { return controller_; }

 private:
  moxa_gscl_V1::GSController controller_;
  std::thread threads_[2];
};

class TessalyReplicatedVerUpd : public TessalyVerUpd {
 public:
  // Joins the group of `classDef` (its name and `suffix`) through the
  // control point's connection to group services, which the first group
  // makes on `busFactory` as node `rmcp->getNodeNumber()` (later groups
  // share it and ignore theirs);
  // the rows are kept in `tree`. Throws std::runtime_error when group
  // services cannot be reached or refuse the join, or the updater cannot be
  // made.
  TessalyReplicatedVerUpd(TessalyRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree,
                          moxa_gscl::GSBusFactory busFactory, const moxa_rmf::RMClassDef* classDef,
                          const char* suffix);
  ~TessalyReplicatedVerUpd() override;
  TessalyReplicatedVerUpd(const TessalyReplicatedVerUpd&) = delete;
  TessalyReplicatedVerUpd& operator=(const TessalyReplicatedVerUpd&) = delete;

  // Below 0 until this member holds the group's configuration, else the
  // number of members.
  int readiness(int arg) override;
  // The leader's node id; 0 while the group has none.
  std::uint64_t getGroupLeaderNodeId() override;
  bool isGroupMember(std::uint32_t nodeNumber) override;
  bool keepsRows() const override { return true; }
  void answerForOwnResources(moxa_rmf2v::RMAgRccp* rccp) override;
  // Whether this node answers for the resource in listings.
  bool answersFor(const qn_resource_handle& handle) const;

  // The store the class's commands use. The first caller takes it over
  // (later calls answer it while it lives): once the control point that
  // holds it lets it go, no call-back of the group reaches that control
  // point.
  std::shared_ptr<moxa_rmf2v::RMResourceStore> replicatedStore();
  // Makes that store serve the class's commands on `rmcp` (the other
  // classes keep theirs).
  void serveClassOf(TessalyRmcp* rmcp);

  struct Core;

 private:
  std::vector<moxa_rmf2v::RMNodeEntry> nodes_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<moxa_rmf2v::RMResourceStore> store_;  // until handed over
  std::weak_ptr<moxa_rmf2v::RMResourceStore> storeSeen_;
};

// The version-update object of a class on group services reached through
// `busFactory` (the registry tree opened for the cluster, the store given to
// the control point); null with `*why` when that cannot be done.
std::unique_ptr<TessalyVerUpd> makeReplicatedVerUpd(TessalyRmcp* rmcp, moxa_gscl::GSBusFactory busFactory,
                                                    const moxa_rmf::RMClassDef* classDef, const char* suffix,
                                                    std::string* why);

// The default: the group on the node's corosync; when that cannot be
// reached, the stand-in on the domain definition (said once on standard
// error and in the trace, so that a single host without corosync runs).
std::unique_ptr<TessalyVerUpd> makeDefaultVerUpd(TessalyRmcp* rmcp, const moxa_rmf::RMClassDef* classDef,
                                                 const char* suffix);

}  // namespace tessaly
