// Changes of a managed resource's definition after it was made: a changed
// definition, the turn of an internal placeholder into a managed resource
// and back, and the move to another group.
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/ObjectCore.h"

qn_resource_handle Resource::getMgdResHndl() {
  ObjLockUnlessHeld g(its_Lock, false);
  return MgdResHndl;
}

std::string Resource::getRGName() {
  ObjLockUnlessHeld g(its_Lock, false);
  return ResRGName;
}

// The new string is built before the lock is taken and the old one is freed after it is released,
// so only the swap happens under the lock. Null stores an empty name.
void Resource::setRGName(const char* name) {
  std::string copy = name != nullptr ? name : "";
  ObjLockUnlessHeld g(its_Lock, false);
  ResRGName.swap(copy);
}

ResourceRcpLink* Resource::getpRcp() {
  ObjLockUnlessHeld g(its_Lock, false);
  return pRcp;
}

// A null handle leaves the stored handle and the managed flag as they are, so a control point can
// be detached with two null arguments.
void Resource::setpRcp(ResourceRcpLink* rcp, const qn_resource_handle* handle) {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (handle != nullptr) MgdResHndl = *handle;
    pRcp = rcp;
  }
  if (handle != nullptr) setMgdRes(true);
}

// Applies only what differs and returns whether anything did; the tree's root is then marked as
// changed. `handle` is not used.
bool Resource::changeRsrcObj(const qn_resource_handle* /*handle*/, const char* newGroupName,
                             std::uint32_t instance, std::uint32_t mandatory, std::uint32_t ordering,
                             std::uint32_t recoveryPolicy, RG* newGroup, ResSelPolicy policy) {
  bool changed = false;
  // The name follows the group: it is stored only after switchRG has accepted the move, so a
  // refused move leaves both as they were.
  if (newGroupName != nullptr && newGroup != nullptr && switchRG(newGroup)) {
    setRGName(newGroupName);
    changed = true;
  }
  if (instance != getInstances()) {
    setInstances(instance);
    changed = true;
  }
  if (mandatory != getMandatory() || ordering != getOrdering() || recoveryPolicy != getRecoveryPolicy()) {
    setMandatory(mandatory);
    setOrdering(ordering);
    setRecoveryPolicy(recoveryPolicy);
    // A resource that stands for a nested group hands these three attributes on to it. Instances
    // and policy are not passed on.
    if (RG* stands = RsrcToRG()) stands->chgAttr(mandatory, ordering, recoveryPolicy);
    changed = true;
  }
  if (policy != getRsrcPolicy()) {
    setRsrcPolicy(policy);
    changed = true;
  }
  // A new definition ends the error state even when nothing in it differs. The decrement gives
  // back the unit of invalidity held for the error, and this step does not count as a change.
  if (getInError()) {
    setInError(false);
    decInvalidCnt(false);
  }
  if (changed) {
    RG* group = getRG();
    Root* root = group != nullptr ? group->getRoot() : getRoot();
    if (root != nullptr) root->setChanged();
  }
  return changed;
}

bool Resource::chgMgdRes(const qn_resource_handle* handle, std::uint32_t instance, std::uint32_t mandatory,
                         std::uint32_t ordering, std::uint32_t recoveryPolicy, ResSelPolicy policy,
                         ResourceRcpLink* controlPoint) {
  // Only an internal placeholder can be turned into a managed resource; for any other the call
  // returns false and touches nothing.
  if (!isZENORObj()) return false;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    MgdResHndl = handle != nullptr ? *handle : qn_resource_handle{0, 0, 0, 0, 0};
    pRcp = controlPoint;
  }
  if (ObjectCore* core = objectCore()) core->enqueue(LISTMGDRSRC, this);
  setZENORObj(false);
  setMgdRes(true);
  // The link runs both ways: pRcp was set above under the lock, and the control point learns of
  // the resource here, after the lock is released.
  if (controlPoint != nullptr) controlPoint->setpRsrc(this);
  setMandatory(mandatory);
  setOrdering(ordering);
  setRecoveryPolicy(recoveryPolicy);
  setRsrcPolicy(policy);
  setInstances(instance);
  return true;
}

// The way back to a placeholder. The handle, the attributes and the managed flag stay as they
// were; what goes is the place in the core's list and the link to the control point.
bool Resource::chgMgdRes() {
  if (isZENORObj()) return false;
  if (ObjectCore* core = objectCore()) core->removeThis(LISTMGDRSRC, this);
  setZENORObj(true);
  ResourceRcpLink* old = nullptr;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    old = pRcp;
    pRcp = nullptr;
  }
  // The control point would otherwise still reach a resource that is no
  // longer its own.
  if (old != nullptr) old->setpRsrc(nullptr);
  return true;
}
