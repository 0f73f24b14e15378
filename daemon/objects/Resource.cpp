/*
 * Ties a managed resource to the objects around it: its group, aggregate, node, control point,
 * equivalencies and relationships. Two counts carry most of the control flow. The member count
 * going from zero to nonzero or back changes the invalid count, and the invalid count's own steps
 * between 0 and 1 are passed on to the group, so one resource weighs one unit there however many
 * reasons it has to be invalid. The time-out part stores the configured seconds, while timers that
 * are running belong to a separately registered keeper. its_Lock guards the plain fields, and a
 * `locked` argument of true means the caller already holds it.
 */
#include "morvane/objects/Resource.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/ObjectCore.h"

// With `preliminary` true the resource starts in the mode where decInvalidCnt collects its
// decrements apart and the group hears nothing, until noLongerPreliminaryCnt ends it.
Resource::Resource(std::uint32_t type, bool preliminary)
    : its_ResType(type), its_UsePreliminaryCt(preliminary) {
  setKind(RESOURCE);
  its_Lock.lock();
  ResMoveState.setMoveState(QN_MOVESTATE_NOTSUPPORTED);
  ReportedMoveState.setMoveState(QN_MOVESTATE_NOTSUPPORTED);
  its_Lock.unlock();
}
Resource::~Resource() {
  // First, while the resource is whole: an equivalency that lists it as an
  // invalid member must not find it any more.
  leaveInvalidLinks();
  // Nothing that points at this resource may keep the pointer: its node,
  // its constituents, the group it stands for and the core's list.
  Node* node = its_pNode.exchange(nullptr);
  // A fixed resource sits in its node's RESOURCES list and has to be taken out. A node marked for
  // deletion is left alone, and dontDelete is passed because this object is already being
  // destroyed.
  if (node != nullptr && getType() == RSRC_FIXED && !node->isMarkedForDeletion())
    node->chgResinList(CHG_REMOVE, RESOURCES, this, false, /*dontDelete=*/true);
  setPtr(NODELIST, nullptr, false, false);
  // getPtr hands out a copy that the caller deletes. The check on getAggregate spares a
  // constituent that meanwhile belongs to another aggregate.
  if (ResBasePtrList* members = getPtr(MBRS, false, false)) {
    for (ResBase* m : *members)
      if (m->getAggregate() == this) m->setAggregate(nullptr);
    delete members;
  }
  cancelResetTO();
  // A control point that outlives its resource must not reach back into it
  // (one that goes first tells the resource through setpRcp).
  ResourceRcpLink* rcp = nullptr;
  // The pointer is taken and cleared under the lock but used after it is released, so the control
  // point is not called with its_Lock held.
  its_Lock.lock();
  rcp = pRcp;
  pRcp = nullptr;
  its_Lock.unlock();
  if (rcp != nullptr) rcp->setpRsrc(nullptr);
  // The group's back pointer is cleared only while it still names this resource; a group that
  // already stands behind another one keeps its link.
  if (RG* group = its_RsrcToRG.exchange(nullptr); group != nullptr && group->getRGToRsrc(false) == this)
    group->setRGToRsrc(nullptr);
  if (ObjectCore* core = objectCore()) core->removeThis(LISTMGDRSRC, this);
  // The callbacks of registrations still held reach the resource through
  // its link: they are made invalid (and their ids unregistered without a
  // wait) before the link goes.
  releaseRegistrationsDetached();
  // Same pattern as for the control point: detach under the lock, destroy outside it. A link that
  // was made without a destroy function is just dropped.
  its_Lock.lock();
  void* link = its_Link;
  void (*destroy)(void*) = its_LinkDestroy;
  its_Link = nullptr;
  its_Lock.unlock();
  if (link != nullptr && destroy != nullptr) destroy(link);
}

// Makes the link on first use and returns the same one afterwards. `make` runs with its_Lock held,
// so two threads cannot both create a link; it must therefore not wait for another thread that
// needs this lock. `destroy` is kept for the destructor and is ignored once a link exists. A null
// `make` only asks for the present link.
void* Resource::tarnLink(void* (*make)(Resource*), void (*destroy)(void*)) {
  ObjLockUnlessHeld g(its_Lock, false);
  if (its_Link == nullptr && make != nullptr) {
    its_Link = make(this);
    its_LinkDestroy = destroy;
  }
  return its_Link;
}

// Overwrites whatever was recorded, unlike setContainerResource, which keeps the first container.
// Null arguments store a zeroed handle and an empty name.
void Resource::setContainer(const qn_resource_handle* container, const char* className) {
  ObjLockUnlessHeld g(its_Lock, false);
  containerRH = container != nullptr ? *container : qn_resource_handle{0, 0, 0, 0, 0};
  containerClassName = className != nullptr ? className : "";
}

// Returns true only when this call recorded the container. The join to the default storage group
// comes before the argument checks, so it is tried even when no container is given.
bool Resource::setContainerResource(const qn_resource_handle* container, const char* className,
                                    const ClassInfo* containerClass) {
  if (getType() == RSRC_FIXED) return false;
  joinDefaultStorageGroup();
  if (container == nullptr || !ClassInfo::isStorageResource(containerClass)) return false;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    // A container once recorded is never replaced.
    if (!cu_rsrcs_are_same(&containerRH, cu_ptr_invld_rsrc_hndl)) return false;
    containerRH = *container;
    containerClassName = className != nullptr ? className : "";
  }
  // Runs after the lock scope has closed, because the scheduling goes through the core and creates
  // a relationship object.
  scheduleContainerRelationship(*container);
  return true;
}

qn_resource_handle Resource::getContainerRH() {
  ObjLockUnlessHeld g(its_Lock, false);
  return containerRH;
}

void Resource::setClassInfo(ClassInfo* info) {
  its_pClass.store(info);
  // Every resource that gets its class gets the class's support entries.
  makeSupportEntries(info);
  // Both move states get the same start value. setMoveState reports when the two differ, so
  // setting one alone would look like a change still to be reported.
  qn_movestate_t start =
      info != nullptr && info->getSupportsMove() ? QN_MOVESTATE_UNKNOWN : QN_MOVESTATE_NOTSUPPORTED;
  its_Lock.lock();
  ResMoveState.setMoveState(start);
  ReportedMoveState.setMoveState(start);
  its_Lock.unlock();
}

void Resource::setReport(bool v) {
  its_Lock.lock();
  its_Report = v;
  its_Lock.unlock();
}

// ---- validity ----

void Resource::incInvalidCnt(bool locked, bool quiet) {
  // Only the step from 0 to 1 reaches the group. For counts 0, 1, 2, 1, 0 the group gets +1 at the
  // first step and -1 at the last, and nothing between. `quiet` and the preliminary mode hold the
  // +1 back.
  ObjLockUnlessHeld g(its_Lock, locked);
  int now = its_InvalidCt.fetch_add(1) + 1;
  if (now == 1 && !quiet && !its_UsePreliminaryCt.load() && its_pRG != nullptr)
    static_cast<ResBase*>(its_pRG)->incInvalidCnt(1, false);
}

void Resource::decInvalidCnt(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  // In preliminary mode the decrement goes to the separate count, which may run below zero, and
  // its_InvalidCt keeps its value until both are added up.
  if (its_UsePreliminaryCt.load()) {
    its_PreliminaryInvalidCt.fetch_sub(1);
    return;
  }
  int now = its_InvalidCt.fetch_sub(1) - 1;
  if (now == 0 && its_pRG != nullptr) static_cast<ResBase*>(its_pRG)->decInvalidCnt(1, false);
}

// Calls the one-step form n times, so the group still sees at most one step up. The overloads
// differ by int or bool in the first argument: incInvalidCnt(1, false) lands here, while a bool
// first argument means `locked`.
void Resource::incInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) incInvalidCnt(locked, false);
}

void Resource::decInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) decInvalidCnt(locked);
}

void Resource::noLongerPreliminaryCnt(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  if (!its_UsePreliminaryCt.load()) return;
  its_UsePreliminaryCt.store(false);
  // Folds the collected decrements in. With its_InvalidCt 2 and a preliminary count of -2 the sum
  // is 0 and the group is told now. With -1 the sum is 1, and the later decInvalidCnt from 1 to 0
  // tells it instead.
  int sum = its_InvalidCt.load() + its_PreliminaryInvalidCt.exchange(0);
  its_InvalidCt.store(sum);
  if (sum == 0 && its_pRG != nullptr) static_cast<ResBase*>(its_pRG)->decInvalidCnt(1, false);
}

// Moves the resource's unit of invalidity along with it: the old group gives one back and the new
// one takes one, whatever the size of the count. A valid or preliminary resource, or one that
// stays in its group, moves no unit.
void Resource::enterGroup(RG* group, Root* root) {
  ObjLockUnlessHeld g(its_Lock, false);
  RG* from = its_pRG;
  its_pRG = group;
  its_pRoot = root;
  if (from == group || its_UsePreliminaryCt.load() || its_InvalidCt.load() <= 0) return;
  if (from != nullptr) static_cast<ResBase*>(from)->decInvalidCnt(1, false);
  if (group != nullptr) static_cast<ResBase*>(group)->incInvalidCnt(1, false);
}

// ---- members ----

namespace {
// Each object of a copied list of this resource, then the copy goes.
void eachOf(ResBasePtrList* copy, bool inc) {
  // Takes ownership of the copied list, null included; the objects in it are not deleted.
  if (copy == nullptr) return;
  for (ResBase* o : *copy) {
    if (inc)
      o->incMembCnt(1, false);
    else
      o->decMembCnt(1, false);
  }
  delete copy;
}

// The group that counts `r` among its members, or null. An aggregate
// counts for its group only while it has constituents, so the group learns
// of its first and its last one.
ResBase* countingGroupOf(Resource* r) {
  RG* g = r->getRG();
  if (g == nullptr) return nullptr;
  ResBase* group = static_cast<ResBase*>(g);
  ResBasePtrList* members = group->getPtr(MBRS, false, false);
  const bool listed = members != nullptr && std::find(members->begin(), members->end(), r) != members->end();
  delete members;
  return listed ? group : nullptr;
}
}  // namespace

// Neighbours and group react only to the first member. Going from 0 to 2 gives each equivalency
// and relationship +1, not +2, and going on from 2 to 3 gives them nothing.
void Resource::incMembCnt(int n, bool locked) {
  bool first = false;
  {
    ObjLockUnlessHeld g(its_Lock, locked);
    unsigned before = its_MbrCnt.load();
    its_MbrCnt.store(static_cast<unsigned>(static_cast<int>(before) + n));
    first = before == 0 && its_MbrCnt.load() != 0;
    if (first) {
      // The lists are fetched with locked=true because the guard above, or the caller, holds
      // its_Lock here.
      eachOf(getPtr(EQUIVS, true, false), true);
      eachOf(getPtr(SRC_OF, true, false), true);
      eachOf(getPtr(TGTS_OF, true, false), true);
    }
  }
  // The first member makes the resource valid, and a member of its group.
  if (first) {
    // By now the guard's scope has ended, so passing the caller's own `locked` is right: with
    // false, decInvalidCnt takes the lock itself.
    decInvalidCnt(locked);
    if (ResBase* group = countingGroupOf(this)) group->incMembCnt(1, false);
  }
}

bool Resource::decMembCnt(int n, bool locked) {
  bool last = false;
  {
    ObjLockUnlessHeld g(its_Lock, locked);
    // The count stops at zero: 1 member less 3 gives 0, and `last` is true. A call on a count that
    // is already 0 leaves `last` false, so the resource is not made invalid twice.
    int now = std::max(0, static_cast<int>(its_MbrCnt.load()) - n);
    last = its_MbrCnt.load() != 0 && now == 0;
    its_MbrCnt.store(static_cast<unsigned>(now));
    if (last) {
      eachOf(getPtr(EQUIVS, true, false), false);
      eachOf(getPtr(SRC_OF, true, false), false);
      eachOf(getPtr(TGTS_OF, true, false), false);
    }
  }
  if (last) {
    incInvalidCnt(locked, false);
    if (ResBase* group = countingGroupOf(this)) group->decMembCnt(1, false);
  }
  return last;
}

// ---- time-out values ----

void Resource::initTimeoutValues(std::uint32_t start, std::uint32_t monitorPeriod,
                                 std::uint32_t monitorTimeout, std::uint32_t stop, std::uint32_t reset,
                                 std::uint32_t cleanup, std::uint32_t /*runSync*/) {
  // Take start 60, period 10, monitor time-out 30, stop 20, reset 0 and cleanup 0. Registration
  // becomes 35, stop and reset are raised to 30 and stored as 35, online becomes 60 + 10 + 30 + 5
  // = 105, and cleanup stays unset. A stop or reset of 0 therefore still yields a time-out when
  // the monitor values are nonzero.
  if (monitorTimeout > 25) setRegistrationTO(monitorTimeout + 5);
  stop = std::max({stop, monitorPeriod, monitorTimeout});
  reset = std::max({reset, monitorPeriod, monitorTimeout});
  if (start != 0) setOnlineTO(start + monitorPeriod + monitorTimeout + 5);
  if (stop != 0) setOfflineTO(stop + 5);
  if (reset != 0) setResetTO(reset + 5);
  if (cleanup != 0) setCleanupTO(cleanup + 5);
}

// One value serves both the online and the pending time-out. The flag records that a value was
// set, which the number alone does not tell.
void Resource::setOnlineTO(std::uint32_t s) {
  its_Lock.lock();
  itsTimeOut = s;
  itsPendingTO = s;
  itHasOnlineTimeout = true;
  its_Lock.unlock();
}
void Resource::setOfflineTO(std::uint32_t s) {
  its_Lock.lock();
  itsOfflineTO = s;
  itHasOfflineTimeout = true;
  its_Lock.unlock();
}
void Resource::setResetTO(std::uint32_t s) {
  its_Lock.lock();
  itsResetTO = s;
  itHasResetTimeout = true;
  its_Lock.unlock();
}
void Resource::setCleanupTO(std::uint32_t s) {
  its_Lock.lock();
  itsCleanupTO = s;
  itHasCleanupTimeout = true;
  its_Lock.unlock();
}

std::uint32_t Resource::getRegistrationTO() const {
  return std::max(itsRegistrationTimeOut.load(), kMinRegistrationTO);
}

Resource::TimeOuts Resource::getTimeOuts() {
  // All values are read under one lock, so they belong together. The initializer is positional and
  // has to follow the order of the fields in TimeOuts.
  ObjLockUnlessHeld g(its_Lock, false);
  return TimeOuts{itHasOnlineTimeout, itHasOfflineTimeout, itHasResetTimeout, itHasCleanupTimeout, itsTimeOut,
                  itsPendingTO,       itsOfflineTO,        itsResetTO,        itsCleanupTO};
}

namespace {
// The one keeper for the whole process. It is not owned here, and while it is null cancelRunningTO
// returns false without doing anything.
std::atomic<ResourceTimeOuts*> gTimeOuts{nullptr};
}  // namespace

void setResourceTimeOuts(ResourceTimeOuts* keeper) { gTimeOuts.store(keeper); }
ResourceTimeOuts* resourceTimeOuts() { return gTimeOuts.load(); }

bool Resource::cancelRunningTO(RESOURCE_TO kind) {
  // The keeper is told whether this thread holds its_Lock, since both cases occur: setState
  // cancels through cancelStateTimeOuts under the lock, and cancels for other constituents without
  // it.
  ResourceTimeOuts* keeper = gTimeOuts.load();
  // The holder alone writes the owner id, so reading one's own id there is
  // a sound answer to "do I hold it".
  return keeper != nullptr &&
         keeper->cancel(this, kind, pthread_equal(its_Lock.getThreadId(), pthread_self()) != 0);
}

bool Resource::cancelTimeOut(RESOURCE_TO kind) {
  switch (kind) {
    case MAXIMUM_TO:
      return cancelMaxTO();
    case ONLINE_TO:
      return cancelOnlineTO();
    case PENDING_TO:
      return cancelPendingTO();
    case OFFLINE_TO:
      return cancelOfflineTO();
    case RESET_TO:
      return cancelResetTO();
    case CLEANUP_TO:
      return cancelCleanupTO();
    default:
      return false;
  }
}

// Has to name the same kinds as the switch in cancelTimeOut; a new kind needs an entry in both.
void Resource::cancelALLTimeOuts() {
  cancelMaxTO();
  cancelOnlineTO();
  cancelPendingTO();
  cancelOfflineTO();
  cancelResetTO();
  cancelCleanupTO();
}

// ---- link lists ----

bool Resource::keepsList(ObjChg_t type) const {
  return type == NODELIST || type == MOVEFROMNODES || ResBase::keepsList(type);
}

bool Resource::copyKeeps(ObjChg_t type, ResBase* element) {
  if (type == NODELIST && element->getKind() == NODE) return !static_cast<Node*>(element)->getNodeDeletion();
  return true;
}

bool Resource::hasPtr(ObjChg_t type, bool locked) {
  if (type == NODELIST) return ownListSize(NODELIST, locked) != 0;
  return ResBase::hasPtr(type, locked);
}

// pRes is the neighbour the walk came from and is not walked back into. Equivalencies are followed
// when there is no group or the walk came from it; relationships that target this resource are
// followed only for a live resource without a group.
void Resource::getTrees(TreeList& trees, ResBase* pRes) {
  RG* group = getRG();
  if (group != nullptr && static_cast<ResBase*>(group) != pRes) {
    if (Root* root = getRoot()) root->getTrees(trees, this);
  } else if (ResBasePtrList* equivs = getPtr(EQUIVS, false, false)) {
    for (ResBase* e : *equivs)
      if (e != pRes) e->getTrees(trees, this);
    delete equivs;
  }
  ResBase* aggr = getAggregate();
  if (aggr != nullptr && aggr != pRes) aggr->getTrees(trees, this);
  if (!isDeleted() && group == nullptr) {
    if (ResBasePtrList* rels = getPtr(TGTS_OF, false, false)) {
      for (ResBase* m : *rels) m->getTrees(trees, nullptr);
      delete rels;
    }
  }
  // A null pRes marks a walk that did not come from a neighbour, and duplicates are removed there,
  // once the branches have added their trees.
  if (pRes == nullptr) Root::removeDuplicates(trees);
}
