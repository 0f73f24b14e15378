/*
 * Holds a relationship from a source to its supporters and turns changes in their number into a
 * validity that the source's group can count. The member counters decide whether a supporter is
 * left and then adjust the invalid count, which passes its edges to the group remembered by
 * setSource. Type, source handle and group are guarded by itsMgdRelLock, which comes after
 * its_Lock. An object can also serve as a mere carrier of a work item: doWork creates the
 * container relationship through the object core and then retires the carrier.
 */
#include "morvane/objects/ManagedRelationship.h"

#include <algorithm>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/objects/ObjectCore.h"
#include "moxa_base/CTraceManager.h"

namespace {
constexpr std::uint32_t kTpRelWork = 2020;
}  // namespace

ManagedRelationship::ManagedRelationship() { setKind(RELATIONSHIP); }

ManagedRelationship::ManagedRelationship(Relationship rel, Conditional cond) {
  setKind(RELATIONSHIP);
  itsMgdRelLock.lock();
  MgdRelType = {rel, cond};
  itsMgdRelLock.unlock();
}

ManagedRelationship::ManagedRelationship(const qn_resource_handle* own,
                                         const qn_resource_handle* sourceHandle, Relationship rel,
                                         Conditional cond, const char* name) {
  setKind(RELATIONSHIP);
  if (own != nullptr) setRsrcHndl(own);
  if (name != nullptr) setName(name);
  itsMgdRelLock.lock();
  MgdRelType = {rel, cond};
  if (sourceHandle != nullptr) MgdRelSrcRH = *sourceHandle;
  itsMgdRelLock.unlock();
  if (ObjectCore* core = objectCore()) {
    // Comes after the handle, name and type are set, as other threads can find the object through
    // the list from here on.
    core->enqueue(LISTMGDREL, this);
    its_Listed.store(true);
  }
}

ManagedRelationship::~ManagedRelationship() {
  // The exchange lets just one of doWork and this destructor take the object off the list.
  if (its_Listed.exchange(false)) {
    if (ObjectCore* core = objectCore()) core->removeThis(LISTMGDREL, this);
  }
}

void ManagedRelationship::setSource(ResBase* source) {
  RG* group = source != nullptr ? source->getRG() : nullptr;
  its_pSource.store(source);
  setRG(group);
  itsMgdRelLock.lock();
  its_SrcGroup = group;
  MgdRelSrcRH = source != nullptr ? *source->getRsrcHndl() : qn_resource_handle{0, 0, 0, 0, 0};
  itsMgdRelLock.unlock();
}

qn_resource_handle ManagedRelationship::getSourceRH() {
  ObjLockUnlessHeld g(itsMgdRelLock, false);
  return MgdRelSrcRH;
}

void ManagedRelationship::doWork(WorkBlock* work) {
  if (work == nullptr) return;
  if (work->getReason() != REL_WORK_CONTAINER) {
    if (pTrace != nullptr)
      pTrace->recordValue(kCatInfo, 2, kTpRelWork, static_cast<std::uint32_t>(work->getReason()));
    return;
  }
  // Errors and standard exceptions are dealt with inside, so the placeholder is retired below
  // whether or not a relationship came out of it.
  makeContainerRelationship(work->parm.rh);
  // This placeholder carried the item and is no relationship of the
  // configuration: it leaves the relationship list and goes once the item
  // lets it go.
  if (its_Listed.exchange(false)) {
    if (ObjectCore* core = objectCore()) core->removeThis(LISTMGDREL, this);
  }
  markDeleted();
}

void ManagedRelationship::makeContainerRelationship(const qn_resource_handle& container) {
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  try {
    const qn_resource_handle src = getSourceRH();
    // One resource-handle value naming the container.
    alignas(qn_array_t) unsigned char buffer[sizeof(qn_array_t) + sizeof(qn_value_t)];
    auto* targets = reinterpret_cast<qn_array_t*>(buffer);
    // The array points at this local copy and itself lies in stack memory, so it is valid only
    // until this function returns.
    qn_resource_handle target = container;
    targets->element_count = 1;
    targets->elements[0].rh = &target;
    ResBasePtrList found;
    Resource* source = nullptr;
    // Fills `found` and `source`, which createRelObj then takes. An error ends the work here,
    // before a new handle is drawn.
    if (cu_error_t* e = core->verifyRelObj(&src, targets, DEPENDSON, NOCONDITION, nullptr, &found, source,
                                           nullptr, false, ObjectCore::VERIFY_INIT_CONTAINER)) {
      cu_rel_error_1(e);
      return;
    }
    qn_resource_handle handle = core->newRelationshipHandle();
    ManagedRelationship* made = nullptr;
    if (cu_error_t* e =
            core->createRelObj(&handle, &src, DEPENDSON, NOCONDITION, nullptr, &found, source, &made, false))
      cu_rel_error_1(e);
  } catch (const std::exception& e) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpRelWork, "container relationship: %s", e.what());
  }
}

RelType ManagedRelationship::getRelType() {
  ObjLockUnlessHeld g(itsMgdRelLock, false);
  return MgdRelType;
}

// Changes one half of the pair and leaves the other alone. The value is cast without a range
// check, so the caller must pass one that fits the chosen enum.
void ManagedRelationship::modifyRelType(std::int32_t value, bool isKind) {
  ObjLockUnlessHeld g(itsMgdRelLock, false);
  if (isKind)
    MgdRelType.Rel = static_cast<Relationship>(value);
  else
    MgdRelType.Cond = static_cast<Conditional>(value);
}

// `locked` is the object-model convention (the caller holds its_Lock);
// itsMgdRelLock is this object's own and always taken here.
void ManagedRelationship::incInvalidCnt(bool /*locked*/) {
  ObjLockUnlessHeld g(itsMgdRelLock, false);
  int now = its_InvalidCt.fetch_add(1) + 1;
  // Going from 0 to 1 tells the group, 1 to 2 does not. The lock is held across the call so that
  // the group hears of raising and lowering in the order they happened.
  if (now == 1 && its_SrcGroup != nullptr) its_SrcGroup->incInvalidCnt(1, false);
}

void ManagedRelationship::decInvalidCnt(bool /*locked*/) {
  ObjLockUnlessHeld g(itsMgdRelLock, false);
  int now = its_InvalidCt.fetch_sub(1) - 1;
  if (now == 0 && its_SrcGroup != nullptr) its_SrcGroup->decInvalidCnt(1, false);
}

void ManagedRelationship::incInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) incInvalidCnt(locked);
}

void ManagedRelationship::decInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) decInvalidCnt(locked);
}

void ManagedRelationship::incMembCnt(int n, bool locked) {
  bool first = false;
  {
    ObjLockUnlessHeld g(itsMgdRelLock, false);
    // From 0, an n of 3 stores 3; a further increment changes nothing while the count is nonzero.
    if (its_MbrCnt.load() == 0 && n > 0) {
      its_MbrCnt.store(static_cast<unsigned>(n));
      first = true;
    }
  }
  // Kept outside the block, since decInvalidCnt takes itsMgdRelLock itself.
  if (first) decInvalidCnt(locked);
}

int ManagedRelationship::usableSupporters(bool locked) {
  ResBasePtrList* mbrs = getPtr(MBRS, locked, false);
  if (mbrs == nullptr) return 0;
  int n = 0;
  for (ResBase* m : *mbrs) {
    // A fixed resource counts even with a member count of 0, while other members need a nonzero
    // one. The kind is checked first because the cast holds for resources only.
    bool fixed = m->getKind(true) == RESOURCE && static_cast<Resource*>(m)->getType() == RSRC_FIXED;
    if (fixed || m->getMemberCnt() != 0) ++n;
  }
  delete mbrs;
  return n;
}

bool ManagedRelationship::decMembCnt(int n, bool locked) {
  // Only the first increment is counted, so the arithmetic alone cannot
  // tell whether a supporter is left; the member list can.
  bool keepsMembers = hasPtr(MBRS, locked);
  // The list is read before itsMgdRelLock is taken, which keeps the lock order. The value -1 marks
  // that there is no list to recount, as 0 is a real result.
  int remaining = keepsMembers ? usableSupporters(locked) : -1;
  bool last = false;
  {
    ObjLockUnlessHeld g(itsMgdRelLock, false);
    int before = static_cast<int>(its_MbrCnt.load());
    // With 2 usable supporters in the list the count becomes 2 whatever n is; without a list, 1
    // less 2 stops at 0.
    int now = remaining >= 0 ? remaining : std::max(0, before - n);
    its_MbrCnt.store(static_cast<unsigned>(now));
    // A count that was 0 already is no new loss, so a repeated call adds no second invalid unit.
    last = before != 0 && now == 0;
  }
  if (last) incInvalidCnt(locked);
  return last;
}

int ManagedRelationship::getSupporterCnt() {
  // The member list is guarded by its_Lock, which getSize takes; taking
  // itsMgdRelLock first would reverse the order the counters keep
  // (its_Lock, then itsMgdRelLock).
  return static_cast<int>(getSize(MBRS, false));
}

bool ManagedRelationship::copyKeeps(ObjChg_t type, ResBase* element) {
  return type != MBRS || element->getKind(true) != RESOURCE || element->getHasInfo();
}

void ManagedRelationship::getTrees(TreeList& trees, ResBase* /*pRes*/) {
  // The relationship contributes the tree of its source, and none while it has no source.
  if (ResBase* source = getSource()) Root::addTree(trees, source->getRoot());
}
