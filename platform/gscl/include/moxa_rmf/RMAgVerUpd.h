// RMAgVerUpd: a resource manager's replicated update group for one class.
//
// Every node's resource manager keeps the class's tables in its local
// versioned updater (moxa_rmf2v::RMVerUpd) and is a member of the group
// "<className><suffix>" (group services, moxa_gscl/GSProvider.h). A change
// is staged here as with RMVerUpd and sent with sendUpdates(): it proposes
// an update protocol, and once the group runs it (one protocol at a time)
// takes the staged change from the local updater, so the change is based
// on the version every member holds; the buffer goes to every member (in
// segments of the group's message size), every member applies it to its
// store (RMVerUpd::applyUpdates, then the apply check set with
// setApplyCheck), and only when every member applied it do all commit; when
// any member refuses, every member aborts and no store changes. Updates
// sent at once from several members go one after the other.
//
// Quorum: a change is committed only by a group that holds a majority of
// the domain's nodes (numNodes / 2 + 1 members): two sides of a partition
// can never both commit, and a change a side without it would have
// committed alone (and dropped once the partition heals) is refused with
// RM_AGU_NO_QUORUM instead. Every member checks it in the update's first
// phase from the member list the update runs with, so a group that shrank
// after the proposer looked refuses as well.
//
// A member joining (also one restarting after a failure between apply and
// commit, or one that lost its group) announces its committed version and
// the digest of its contents. Every member of the group holds one
// configuration; the newer one wins:
//  - the joiner's version is higher: the group's configuration is older
//    than one committed by a majority the joiner was part of (the group
//    formed again from members that missed it), so the joiner sends its
//    whole configuration and every other member takes it;
//  - otherwise, when the version or the digest differs, the leader sends
//    the group's whole configuration and the joiner takes it.
// Since every commit needs a majority, and every majority shares a member
// with the one before it, the highest committed version is the group's
// latest history; the digest recognises a member whose contents differ at
// an equal version (one that committed what the others aborted when its
// link broke between the last vote and the end). The first member of a
// group keeps its own store.
//
// Losing the group: when group services fail under this member (corosync
// stopped or restarted) or its group loses a merge after a partition heals
// (the other side's group stays), the member is no longer ready: a change
// it was sending is refused, one applied and not committed is aborted, and
// it joins again on its own (once a second, on qn::clock()) until it is
// ready.
//
// readiness(-1) answers at once: negative until this member has joined and
// holds the group's configuration, else the number of members.
//
// Threads: every call from any thread except the controller's dispatch
// threads for the blocking ones (sendUpdates, readiness with a wait). The
// apply check and the host's commit call-backs run on a dispatch thread.
// Destroy only after leave() or goodbye.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMVerUpd.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_gscl_V1 {
class GSController;
}

namespace moxa_rmf2v {

// Results of sendUpdates.
enum RMAgVerUpdRc : int {
  RM_AGU_OK = 0,         // committed on every member (or nothing staged)
  RM_AGU_REFUSED = 1,    // a member refused (or could not apply): nothing changed
  RM_AGU_NOT_READY = 2,  // not a member of the group yet
  RM_AGU_FAILED = 3,     // group services refused the proposal
  RM_AGU_NO_QUORUM = 4,  // the group holds no majority of the domain's nodes: nothing changed
};

class RMAgVerUpd {
 public:
  // `objects[0..count-1]` and `host` as for RMVerUpd; `controller` an
  // initialised controller; the group is className + suffix. `numNodes` is
  // the domain's node count (the quorum is a majority of it). Joins the
  // group at once.
  // Throws moxa_rmf::RMRegistryError when the local updater cannot be made,
  // std::runtime_error when group services refuse the join outright; a join
  // that collides with another protocol is proposed again by readiness().
  RMAgVerUpd(const moxa_rmf::RMVerUpdObject* objects, std::uint32_t count, moxa_rmf::RMVerUpdHost* host,
             const char* clusterName, moxa_gscl_V1::GSController* controller, const char* className,
             std::uint32_t numNodes, const char* suffix);
  ~RMAgVerUpd();
  RMAgVerUpd(const RMAgVerUpd&) = delete;
  RMAgVerUpd& operator=(const RMAgVerUpd&) = delete;

  // Staging, as RMVerUpd (throws moxa_rmf::RMRegistryError the same way).
  void addResource(std::uint32_t objType, const qn_resource_handle* handle, const rm_attribute_value* values,
                   std::uint32_t count);
  void chgResource(std::uint32_t objType, const qn_resource_handle* handle, const rm_attribute_value* values,
                   std::uint32_t count);
  void delResource(std::uint32_t objType, const qn_resource_handle* handle);
  void chgClass(std::uint32_t objType, const rm_attribute_value* values, std::uint32_t count);
  void clearUpdates();

  // Sends what is staged and waits until every member committed it or the
  // group refused it. `why` (may be null) gets the refusal's reason.
  int sendUpdates(std::string* why = nullptr);

  // A check run on every member after its store accepted the change and
  // before it votes: false or an exception refuses the change for all.
  using ApplyCheck = std::function<bool(const void* buffer, std::uint32_t length)>;
  void setApplyCheck(ApplyCheck check);

  // See above. waitSeconds >= 0 waits (qn::clock()) up to that long for
  // readiness.
  int readiness(int waitSeconds = -1);
  // The group leader's node number; -1 when there is none yet.
  std::int64_t getLeaderNodeNumber() const;
  // Whether the node with `nodeNumber` is a member of the group.
  bool isMember(std::uint32_t nodeNumber) const;
  std::vector<std::uint32_t> getMembers() const;
  std::uint32_t getNumNodes() const;
  // Members a change needs: numNodes / 2 + 1 (1 when numNodes is 0).
  std::uint32_t getQuorum() const;
  // Whether this member is ready and its group holds the quorum.
  bool hasQuorum() const;
  const std::string& getGroupName() const;

  // Called (on a dispatch thread, no lock of this object held) after the
  // member list or this member's readiness changed. Set it before the
  // group's protocols matter to the caller; it must not block.
  using MembershipListener = std::function<void()>;
  void setMembershipListener(MembershipListener listener);

  // The local store.
  RMVerUpd& local();
  // Leaves the group (a leave protocol); waits for its end.
  void leave();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxa_rmf2v
