/*
 * Builds a resource group together with its root and companion resource, and keeps its invalid and
 * member counts in step with the groups around it. A change in a count climbs from the group to
 * its outer group, or to the root when there is none. Validity and trees are read through the
 * root, while deletion goes through the companion when one exists.
 */
#include "morvane/objects/RG.h"

#include <algorithm>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/ObjectCore.h"

RG::RG() {
  setKind(RESGROUP);
  // No counts: no allowed-node unit either.
  its_Lock.lock();
  its_ANUnit = false;
  its_Lock.unlock();
}

RG::RG(const char* name, const qn_resource_handle* handle, std::uint32_t mbrLocation, std::uint32_t priority,
       tarn_opstate_t nominal) {
  setKind(RESGROUP);
  its_Nominal.store(nominal);
  its_MbrLocation.store(mbrLocation);
  its_Priority.store(priority);
  setName(name);
  if (handle != nullptr) setRsrcHndl(handle);
  if (handle != nullptr) takeOverTemporary();
  ObjectCore* core = objectCore();
  if (core != nullptr) core->enqueue(LISTRG, this);
  auto* root = new Root(this);
  if (core != nullptr) core->enqueue(LISTROOT, root);
  setRoot(root);
  root->setName(name);
  // The companion stands for the group inside an outer group and carries
  // the relationships that attach to the group.
  auto* companion = new Resource(RSRC_GROUP_COMPANION);
  companion->setZENORObj(true);
  companion->setName(name);
  if (handle != nullptr) companion->setRsrcHndl(handle);
  companion->setRsrcToRG(this);
  companion->setRG(this);
  companion->setRoot(root);
  setRGToRsrc(companion);
  // The group starts with two invalid units. incMembCnt takes one of them back when the first
  // member arrives, and decMembCnt puts it back when the last one leaves.
  incInvalidCnt(2, false);
}

RG::~RG() {
  // A companion that outlives its group must not reach back into it.
  if (Resource* companion = its_RGToRsrc.exchange(nullptr);
      companion != nullptr && companion->RsrcToRG() == this)
    companion->setRsrcToRG(nullptr);
}

void RG::setOuter(RG* outer) { setRG(outer); }

// Swaps the outer group under the lock and carries the outstanding invalid units along. With 2
// units, the old outer group loses 2 and the new one gains 2; moving to the same group changes no
// count.
int RG::moveOuter(RG* outer) {
  ObjLockUnlessHeld g(its_Lock, false);
  RG* from = its_pRG;
  its_pRG = outer;
  const int units = its_InvalidCt.load();
  if (units != 0 && from != outer) {
    if (from != nullptr) from->decInvalidCnt(units, false);
    if (outer != nullptr) outer->incInvalidCnt(units, false);
  }
  return units;
}

void RG::chgAttr(std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy) {
  setMandatory(mandatory);
  setOrdering(ordering);
  setRecoveryPolicy(recoveryPolicy);
}

// The same n is added here and at each level above, so an outer count includes the units from
// below. Pass locked as true only when its_Lock is already held.
void RG::incInvalidCnt(int n, bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  its_InvalidCt.fetch_add(n);
  if (its_pRG != nullptr)
    its_pRG->incInvalidCnt(n, false);
  else if (its_pRoot != nullptr)
    static_cast<ResBase*>(its_pRoot)->incInvalidCnt(n, false);
}

void RG::decInvalidCnt(int n, bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  its_InvalidCt.fetch_sub(n);
  if (its_pRG != nullptr)
    its_pRG->decInvalidCnt(n, false);
  else if (its_pRoot != nullptr)
    static_cast<ResBase*>(its_pRoot)->decInvalidCnt(n, false);
}

// Only the step from no members to some matters further up. From 0, adding 3 drops one invalid
// unit and passes 3 to the outer level; adding 2 more gives 5 and stops here.
void RG::incMembCnt(int n, bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  unsigned before = its_MbrCnt.load();
  its_MbrCnt.store(static_cast<unsigned>(static_cast<int>(before) + n));
  if (before != 0 || its_MbrCnt.load() == 0) return;
  its_InvalidCt.fetch_sub(1);
  if (its_pRG != nullptr)
    its_pRG->incMembCnt(n, false);
  else if (its_pRoot != nullptr)
    static_cast<ResBase*>(its_pRoot)->incMembCnt(n, false);
}

// Counterpart of incMembCnt; the count is held at zero, so 2 minus 5 gives 0. Returns true only
// when this call emptied the group, which then regains one invalid unit.
bool RG::decMembCnt(int n, bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  int before = static_cast<int>(its_MbrCnt.load());
  int now = std::max(0, before - n);
  its_MbrCnt.store(static_cast<unsigned>(now));
  if (before == 0 || now != 0) return false;
  its_InvalidCt.fetch_add(1);
  if (its_pRG != nullptr)
    its_pRG->decMembCnt(n, false);
  else if (its_pRoot != nullptr)
    static_cast<ResBase*>(its_pRoot)->decMembCnt(n, false);
  return true;
}

bool RG::isGroupValid() {
  Root* root = getRoot();
  return root != nullptr && ResBase::isValid(root);
}

// The excluded nodes are kept as the group's MBR_EXCLUDEDNODES list, so
// that a node that goes leaves it like every other list.
bool RG::keepsList(ObjChg_t type) const {
  return type == ALLOWEDNODES || type == MBR_EXCLUDEDNODES || ResBase::keepsList(type);
}

bool RG::hasPtr(ObjChg_t type, bool locked) {
  if (type == ALLOWEDNODES) return ownListSize(ALLOWEDNODES, locked) != 0;
  return ResBase::hasPtr(type, locked);
}

bool RG::deleteMe(bool onWEXAQ) {
  // Nothing happens until the object is marked deleted.
  if (!isDeleted()) return false;
  if (Resource* companion = getRGToRsrc(false)) return companion->deleteMe(false);
  return ResBase::deleteMe(onWEXAQ);
}

void RG::getTrees(TreeList& trees, ResBase* pRes) {
  if (Root* root = getRoot()) root->getTrees(trees, this);
  // Duplicates are removed only when no pRes was given.
  if (pRes == nullptr) Root::removeDuplicates(trees);
}
