// The managed-resource class's control points: construction, the commit
// call-backs every node runs, and the dynamic values of a resource.
#include "morvane/rsrc/RsrcManagedResource.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "RsrcManagedResourceParts.h"
#include "RsrcValueText.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMRcpList_MT.h"

namespace morvane_rsrc {
namespace {

// The bound internal updates of a member's request list end where a
// command's would.
void mrRequestStep(UpdObj* update, int reason) {
  // Both conditions must hold before doRequestUpd runs: an update with another return code, or a
  // step reported for another reason, passes through here untouched.
  if (reason == BGN_DONE && update->getRC() == UPD_OWNED_RC)
    ManagedResourceRcp::doRequestUpd(UPD_OWNED_RC, update);
}

// The flags are read afresh at each call, so a change in the registry counts from the next commit
// on. Without the bit, a node that is not master builds and removes no objects in the two commit
// call-backs below.
bool mrPeersFollowCommits() { return (gOpFlagsInRegistry.load() & kOpFlagPeersFollowCommits) != 0; }

}  // namespace

ManagedResourceRccp::ManagedResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedResourceClassDef, kObjManagedResource, rmcp, core, true) {
  setTarnStep(CHG_SUBMITMBRREQUEST, &mrRequestStep);
  // A daemon started again serves the memberships stored before (the
  // rebuild binds each to its member).
  createStoredRcps();
}

ManagedResourceRccp::~ManagedResourceRccp() = default;

// A membership is named by the text of the handle it manages, not by its own row handle. A missing
// attribute, one of another data type or a null handle gives an empty name.
std::string ManagedResourceRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                         std::uint32_t count) {
  const rm_attribute_value* v = findValue(values, count, kMRManagedResource);
  if (v == nullptr || v->rm_data_type != QN_RSRC_HANDLE_PTR || v->rm_value.rh == nullptr) return {};
  return handleText(v->rm_value.rh);
}

RsrcRcp* ManagedResourceRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                      std::uint32_t variety) {
  return new ManagedResourceRcp(handle, this, name, variety);
}

// Repeats on a follower what defineResource does on the master after its commit: verify, create,
// bind, register. The row is committed already and no command waits for an answer, so a failure
// here ends in the trace and leaves the row as it is.
void ManagedResourceRccp::newResourceCommitted(const qn_resource_handle* handle,
                                               const rm_attribute_value* values, std::uint32_t count,
                                               const qn_structured_data*) {
  const char* fn = "ManagedResourceRccp::newResourceCommitted";
  ZENOR* core = gpZENOR.load();
  // The master built its objects in the define; the others follow only
  // when the stored flags ask them to.
  if (core == nullptr || core->isMaster() || !mrPeersFollowCommits()) return;
  mr::Values v;
  cu_error_t* e = mr::readValues(*core, def(), values, count, true, v, fn);
  RG* group = nullptr;
  ResBase* member = nullptr;
  if (e == nullptr && core->findRsrcByName(LISTRG, v.memberOf, nullptr) == nullptr)
    e = mr::error(mr::kMsgNoGroup, fn, __LINE__, v.memberOf);
  // A resource already managed keeps its registrations (as in the define).
  const ResBase* known = e == nullptr ? core->findRsrcByRH(LISTMGDRSRC, v.managed, false) : nullptr;
  if (e == nullptr) {
    try {
      // Fills in group and member, and may make the member itself. That is why known was looked up
      // before this call: afterwards a member just made could not be told from one that was
      // managed already.
      e = zenor_config::verifyRsrcObj(*core, v.managed, v.memberOf, v.instances, v.mandatory, v.ordering,
                                      v.recoveryPolicy, group, v.policy, member, false,
                                      ObjectCore::VERIFY_NORMAL);
    } catch (...) {
      e = moxa_rmf::RMMapExceptionToError(std::current_exception());
    }
    if (e == nullptr) {
      // The handle stored in the row comes first; the one passed to the call-back serves only when
      // the row gave none.
      const qn_resource_handle* own = v.handle != nullptr ? v.handle : handle;
      auto* rcp = dynamic_cast<ManagedResourceRcp*>(findRcpByHandle(own));
      Resource* companion = nullptr;
      e = zenor_config::createRsrcObj(own, v.instances, v.mandatory, v.ordering, v.recoveryPolicy, group,
                                      v.policy, member, companion, false);
      if (e == nullptr) {
        Resource* bound = mr::bindMember(*core, member, companion, own, v, rcp);
        // A nested group gets its parent only once createRsrcObj has succeeded, so a failed build
        // leaves no link to the outer group.
        if (member != nullptr && member->getKind() == RESGROUP) member->setParent(group);
        mr::registerNewMember(bound, member, known, fn);
      } else {
        // The check succeeded but the build did not, so the member it handed out goes back.
        mr::giveBack(*core, member);
      }
    } else {
      mr::giveBack(*core, member);
    }
  }
  if (e != nullptr) {
    tarnTrace(1, "%s: membership %s not built: error %d", fn, handleText(handle).c_str(), e->cu_error_id);
    // The error has no other taker on this path, so it is released here after its id has been
    // traced.
    cu_rel_error_1(e);
  }
}

// Publishing stops on every node, before the early return. The objects are taken down here only on
// followers; on the master undefineResources does that itself.
void ManagedResourceRccp::delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data*) {
  auto* rcp = dynamic_cast<ManagedResourceRcp*>(findRcpByHandle(handle));
  if (rcp != nullptr) rcp->doNotPublish();
  ZENOR* core = gpZENOR.load();
  if (core == nullptr || core->isMaster() || !mrPeersFollowCommits()) return;
  // The row's own object: the member that the control point stands for.
  Resource* r = rcp != nullptr ? rcp->getpRsrc() : nullptr;
  // The pointer may have outlived its resource, so the table is asked before anything is called on
  // it. The reference taken last keeps the resource alive through objUnDef and until decRef.
  if (r != nullptr && gpGlobalTable.contains(r) && r->upRef(false, true)) {
    // Fetched before the resource is undefined, since the nested group must still lose its parent
    // afterwards.
    RG* nested = r->RsrcToRG();
    r->objUnDef(false, DEL_NONE);
    if (nested != nullptr) nested->setParent(nullptr);
    r->decRef(false);
  }
  if (rcp != nullptr) rcp->setpRsrc(nullptr);
}

// Binds a membership loaded from storage to its member. Returns null when there is no core or no
// control point for the row, and then binds nothing.
Resource* ManagedResourceRccp::bindRebuilt(const qn_resource_handle& row, ResBase* member,
                                           Resource* companion, const char* memberOf) {
  ZENOR* core = gpZENOR.load();
  auto* rcp = dynamic_cast<ManagedResourceRcp*>(findRcpByHandle(&row));
  if (core == nullptr || rcp == nullptr) return nullptr;
  // The membership's values are on the member already (createRsrcObj).
  mr::Values v;
  v.memberOf = memberOf;
  if (Resource* on = companion != nullptr                                 ? companion
                     : member != nullptr && member->getKind() == RESOURCE ? static_cast<Resource*>(member)
                                                                          : nullptr) {
    // The companion is preferred as the source when there is one; otherwise the member is used,
    // but only if its kind is RESOURCE, which also makes the cast valid. A group without a
    // companion leaves these fields at their initial values.
    v.instances = on->getInstances();
    v.mandatory = on->getMandatory();
    v.ordering = on->getOrdering();
    v.recoveryPolicy = on->getRecoveryPolicy();
    v.policy = static_cast<std::uint32_t>(on->getRsrcPolicy());
  }
  Resource* bound = mr::bindMember(*core, member, companion, &row, v, rcp);
  // The parent is the group the member already names through getRG; with none named, the parent
  // stays as it is.
  if (bound != nullptr && member != nullptr && member->getKind() == RESGROUP && member->getRG() != nullptr)
    member->setParent(member->getRG());
  return bound;
}

// True means a control point was found for the resource's membership, false that there was none or
// that the arguments were unusable.
bool ManagedResourceRccp::deliverAutoDetails(Resource* resource, const std::int32_t* states,
                                             std::int32_t count, const std::string& constituent) {
  if (resource == nullptr || states == nullptr || count < 0) return false;
  // Control points of this class are found by the membership's row handle, so the resource's own
  // handle would not do here.
  const qn_resource_handle row = resource->getMgdResHndl();
  moxa_rmf2v::RMRcp* found = findAndReserveRcp(&row);
  if (found == nullptr) return false;
  if (auto* rcp = dynamic_cast<ManagedResourceRcp*>(found)) {
    // Each signed state becomes an unsigned word of the same width: -1 arrives as 4294967295.
    std::vector<std::uint32_t> words(states, states + count);
    rcp->setAutoDetails(words.data(), constituent.c_str(), static_cast<std::uint32_t>(words.size()));
  }
  found->unreserve();
  return true;
}

// ---- the resource control point ----

ManagedResourceRcp::ManagedResourceRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                                       std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  enterGlobalList();
}

ManagedResourceRcp::~ManagedResourceRcp() {
  // The resource keeps no pointer to a control point that is gone (one
  // that went first has cleared ours through setpRsrc).
  if (Resource* r = pRsrc.exchange(nullptr); r != nullptr && gpGlobalTable.contains(r)) {
    // The resource may have been bound to another control point since; its pointer is cleared only
    // while it still names this one.
    if (r->getpRcp() == this) r->setpRcp(nullptr, nullptr);
  }
  leaveGlobalList();
}

// Takes valueMu_ itself, so the setters below let go of that mutex before they report. Returns
// false for an id whose value is not kept here.
bool ManagedResourceRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case kMRDynAutomationDetails:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case kMRDynConfigValidity:
      text(value, pItsConfigValid);
      return true;
    default:
      return false;
  }
}

// Without a monitor nothing is sent, but the stored details stay readable through dynValue and
// getAutoDetails.
void ManagedResourceRcp::reportAutoDetails() {
  if (!testMonitoringFlag(kMRDynAutomationDetails)) return;
  const rm_attribute_id_t id = kMRDynAutomationDetails;
  reportDynAttributeValues(&id, 1, nullptr);
}

void ManagedResourceRcp::setAutoDetails(const std::uint32_t* words, const char* constituent,
                                        std::uint32_t count) {
  if (gpRcpGlobalTable == nullptr || words == nullptr) return;
  gpRcpGlobalTable->lock();
  // The result tells whether this control point may still be used; if not, the details are
  // dropped. The table stays locked until the report is done.
  if (gpRcpGlobalTable->erase(this, false, true) && canPublish()) {
    {
      qn::MutexLock lk(valueMu_);
      // Every word given has its element: words 0 to 6 the first seven,
      // words 7 onward the last four (at most 11 in all).
      const std::uint32_t n = std::min<std::uint32_t>(count, std::size(itsAutoDetails.words));
      // A short delivery overwrites only its own elements: with 3 words, elements 0 to 2 change
      // and the rest keep their earlier values. Of 15 words, the first 11 are taken.
      std::copy(words, words + n, itsAutoDetails.words);
      itsAutoDetails.constituent = constituent != nullptr ? constituent : "";
    }
    reportAutoDetails();
  }
  gpRcpGlobalTable->unlock();
}

// Changes only the request text; words and constituent stay as last delivered, and the details are
// reported as one value. A null request leaves the old text standing, whereas an empty one
// replaces it.
void ManagedResourceRcp::setActiveRequest(const char* request) {
  if (gpRcpGlobalTable == nullptr || request == nullptr) return;
  gpRcpGlobalTable->lock();
  if (gpRcpGlobalTable->erase(this, false, true)) {
    {
      qn::MutexLock lk(valueMu_);
      itsAutoDetails.request = request;
    }
    reportAutoDetails();
  }
  gpRcpGlobalTable->unlock();
}

void ManagedResourceRcp::setConfigValidity(const std::string& validity) {
  {
    qn::MutexLock lk(valueMu_);
    pItsConfigValid = validity;
  }
  // Asked after the value is stored, so a change made while nobody monitors is still there for a
  // later query.
  if (!testMonitoringFlag(kMRDynConfigValidity)) return;
  const rm_attribute_id_t id = kMRDynConfigValidity;
  reportDynAttributeValues(&id, 1, nullptr);
}

// Hands out a copy made under the mutex, so words, constituent and request belong to the same
// moment and the caller needs no lock to read them.
AutoDetails ManagedResourceRcp::getAutoDetails() {
  qn::MutexLock lk(valueMu_);
  return itsAutoDetails;
}

}  // namespace morvane_rsrc
