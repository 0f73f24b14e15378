#include "morvane/objects/ResBase.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/objects/ObjectCore.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMErrors.h"

namespace {

Ixo_Mutex gTreeLock;

constexpr char kUnknownClass[] = "Unknown";
constexpr char kInvalidResource[] = "INVALID RESOURCE";
constexpr std::uint32_t kTpDeleteMe = 2000;
constexpr std::uint32_t kTpNotInTable = 2001;

using MaybeLock = ObjLockUnlessHeld;

bool listHolds(const ResBasePtrList* list, const ResBase* obj) {
  return list != nullptr && std::find(list->begin(), list->end(), obj) != list->end();
}

// Groups, equivalencies and floating or concurrent resources count as
// members only once they have members of their own.
bool countsByMembers(ResBase* obj) {
  ResKind k = obj->getKind(true);
  if (k == RESGROUP || k == EQUIVALENCY) return true;
  if (k == RESOURCE) {
    auto* r = static_cast<Resource*>(obj);
    return r->getType() == RSRC_FLOATING || r->getType() == RSRC_CONCURRENT;
  }
  return false;
}

void trace(std::uint32_t level, std::uint32_t point) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, level, point);
}

}  // namespace

Ixo_Mutex* treeLock = &gTreeLock;

namespace {
// Serialises the destructors' walks: a holder in a walk's snapshot cannot
// empty its own lists (and so leave its entries' holders) and finish its
// destructor meanwhile. Taken holding no object lock, before the object
// locks of the walk.
std::mutex gLeaveLinksLock;
}  // namespace

const char* getListName(ObjChg_t type) {
  switch (type) {
    case TGTS_OF:
      return "Targets Of";
    case SRC_OF:
      return "Source Of";
    case EQUIVS:
      return "Equivalencies";
    case MBRS:
      return "Members";
    case RG_ALLOWEDNODES:
      return "referenced from RG Allowed Nodes";
    case ALLOWEDNODES:
      return "RG Allowed Nodes";
    case RESOURCES:
      return "Resources on Node";
    case DELETE_LIST:
      return "Resources pending Deletion";
    case INVALID_RES:
      return "Invalid Resources from Select String";
    case NODELIST:
      return "Resource NodeList";
    case RG_EXCLUDEDNODES:
      return "RG Excluded Nodes";
    case EQUIV_INVALID_RES:
      return "Invalid Resource on Equivalency";
    default:
      return "Unknown ObjChg_t";
  }
}

const char* getChgName(chgd_t verb) {
  switch (verb) {
    case CHG_DELETE:
      return "Delete";
    case CHG_REMOVE:
      return "Remove";
    case CHG_ADD:
      return "Add";
    case CHG_REPLACE:
      return "Replace";
    default:
      return "Unknown chgd_t";
  }
}

// ---------------------------------------------------------------- life

ResBase::ResBase(ResKind simulated) : its_simulatedType(simulated) {
  if (simulated != UNDEFINED) return;
  gpGlobalTable.push_back(this);
}

ResBase::~ResBase() {
  leaveInvalidLinks();
  leaveAllLinks();
  releaseRegistrationsDetached();
  its_Lock.lock();
  std::free(rsrcName);
  std::free(rsrcOldName);
  rsrcName = rsrcOldName = nullptr;
  if (its_pError != nullptr) cu_rel_error_1(its_pError);
  its_pError = nullptr;
  its_Lock.unlock();
  dropOwnLists();  // any made since leaveAllLinks
  its_Valid.store(false);
  its_Touched.store(false);
  if (ObjectCore* core = objectCore()) core->clearMoveInProgress(this);
  its_DeleteMe.store(true);
}

void ResBase::leaveAllLinks() {
  std::lock_guard<std::mutex> walk(gLeaveLinksLock);
  if (its_simulatedType == UNDEFINED) {
    // Objects destroyed through deleteMe left the table before; others (made
    // and destroyed directly) leave it here.
    its_LeftTable.store(true);
    if (!gpGlobalTable.erase(this)) trace(4, kTpNotInTable);
  }
  // From here on no walk finds this object among the holders of its entries.
  dropOwnLists();
  std::vector<ResBase*> holders;
  {
    qn::MutexLock g(its_HoldersLock);
    holders.reserve(its_Holders.size());
    for (const auto& [holder, n] : its_Holders) holders.push_back(holder);
  }
  // Whoever lists this object forgets it, whatever kind of list it is and
  // whether or not this object lists it back.
  for (ResBase* h : holders) h->dropLinkEntries(this);
  qn::MutexLock g(its_HoldersLock);
  its_Holders.clear();
}

void ResBase::dropOwnLists() {
  ResBasePtrList* lists[CHG_MAX] = {};
  {
    MaybeLock g(its_Lock, false);
    MaybeLock m(its_MbrLock, false);
    for (int type = 0; type < CHG_MAX; ++type) lists[type] = std::exchange(its_Lists[type], nullptr);
  }
  for (ResBasePtrList* l : lists) {
    noteEntries(l, false);
    delete l;
  }
}

void ResBase::listedBy(ResBase* holder, unsigned n) {
  qn::MutexLock g(its_HoldersLock);
  its_Holders[holder] += n;
}

void ResBase::unlistedBy(ResBase* holder, unsigned n) {
  qn::MutexLock g(its_HoldersLock);
  auto it = its_Holders.find(holder);
  if (it == its_Holders.end()) return;
  if (it->second > n) {
    it->second -= n;
  } else {
    its_Holders.erase(it);
  }
}

bool ResBase::isListedBy(ResBase* holder) {
  qn::MutexLock g(its_HoldersLock);
  return its_Holders.find(holder) != its_Holders.end();
}

std::size_t ResBase::holderCount() {
  qn::MutexLock g(its_HoldersLock);
  return its_Holders.size();
}

void ResBase::noteEntries(const ResBasePtrList* list, bool listed) {
  if (list == nullptr) return;
  for (ResBase* e : *list) {
    if (listed)
      e->listedBy(this);
    else
      e->unlistedBy(this);
  }
}

// ---------------------------------------------------------------- virtual operations

std::uint32_t ResBase::getClassId() { return cu_get_resource_class_id(&rsrcHndl) & 0xFFFFu; }

bool ResBase::deleteMe(bool onWEXAQ) {
  if (!its_DeleteMe.load()) return false;
  its_Lock.lock();
  bool inUse = its_Destroying || its_Touched.load() || its_RefCt != 0 || !notReferenced(true);
  if (inUse) {
    its_Lock.unlock();
    return false;
  }
  const bool release = !onWEXAQ && getKind() != NODE;
  // While the registrations are released this call holds a reference of
  // its own: an answer that comes meanwhile cannot bring the count to 0,
  // so it never starts a deletion of its own (from decRef, after letting
  // go of the object lock) that this thread could overtake. Whoever lets
  // the last reference go afterwards decides alone.
  if (release)
    ++its_RefCt;
  else
    its_Destroying = true;
  its_Lock.unlock();
  trace(2, kTpDeleteMe);
  if (onWEXAQ) {
    deleteNow(true);
    return false;
  }
  if (release) {
    // unreg true: nothing was sent. False: answers may be due (they hold
    // references, and the last one brings the object back here), or a
    // release made earlier has finished.
    const bool sent = !unreg(true);
    its_Lock.lock();
    if (its_RefCt > 0) --its_RefCt;
    bool stay = its_Destroying || its_RefCt != 0 || its_Touched.load() || !notReferenced(true) ||
                (sent && registrationsLeft(true));
    if (!stay) its_Destroying = true;
    its_Lock.unlock();
    if (stay) return false;
  }
  ObjectCore* core = objectCore();
  deleteNow(core != nullptr && core->engineEnabled());
  return true;
}

void ResBase::deleteNow(bool viaEngine) {
  its_LeftTable.store(true);
  if (its_simulatedType == UNDEFINED) gpGlobalTable.erase(this);
  ObjectCore* core = viaEngine ? objectCore() : nullptr;
  if (core == nullptr || !core->deleteAfterEngine(this)) delete this;
}

bool ResBase::deleteSelf() {
  its_Lock.lock();
  markDeleted();
  its_Lock.unlock();
  return deleteMe(false);
}

// The item or timer drops its own reference on the owner once this returns.
void ResBase::doWork(WorkBlock* work) { runSelectionWork(work); }
void ResBase::dropWork(WorkBlock* work) { dropSelectionWork(work); }
void ResBase::doTime(TimeBlock* /*timer*/) {}

namespace {
std::atomic<WexaWorkHandler> gWexaWorkHandler{nullptr};
}  // namespace

void setWexaWorkHandler(WexaWorkHandler handler) { gWexaWorkHandler.store(handler); }

bool ResBase::doWEXAWork(WorkBlock* work, bool flag) {
  // The queue drops the item's reference itself once this answers false.
  if (WexaWorkHandler h = gWexaWorkHandler.load()) return h(this, work, flag);
  return false;
}

void ResBase::getTrees(TreeList& /*trees*/, ResBase* /*pRes*/) {}
void ResBase::incInvalidCnt(int, bool) {}
void ResBase::decInvalidCnt(int, bool) {}
int ResBase::getInvalidCt() { return its_InvalidCt.load(); }
void ResBase::incMembCnt(int, bool) {}
bool ResBase::decMembCnt(int, bool) { return false; }

namespace {
ObjChg_t containerList(ResKind kind) {
  switch (kind) {
    case EQUIVALENCY:
      return EQUIVS;
    case TGTMBR:
      return TGTS_OF;
    case SOURCE:
      return SRC_OF;
    case RESGROUP:
      return RG_ALLOWEDNODES;
    default:
      return CHG_MAX;
  }
}
}  // namespace

void ResBase::addContainer(ResKind kind, ResBase* container) {
  ObjChg_t l = containerList(kind);
  if (l != CHG_MAX) chgResinList(CHG_ADD, l, container, false, false);
}

ResBasePtrList* ResBase::getContainer(ResKind kind) {
  ObjChg_t l = containerList(kind);
  return l != CHG_MAX ? getPtr(l, false, false) : nullptr;
}

void ResBase::rmvContainer(ResKind kind, ResBase* /*container*/) {
  ObjChg_t l = containerList(kind);
  if (l != CHG_MAX) setPtr(l, nullptr, false, false);
}

void ResBase::addMember(ResBase* member) { chgResinList(CHG_ADD, MBRS, member, false, false); }
void ResBase::addMembers(ResBasePtrList* list) { chgList(CHG_ADD, MBRS, list, false); }
bool ResBase::objUnDef(bool) { return false; }

ResBase* ResBase::findMbrByRH(const qn_resource_handle* handle, bool lockMbr) {
  if (handle == nullptr) return nullptr;
  MaybeLock g(its_MbrLock, !lockMbr);
  ResBase* found = nullptr;
  if (const ResBasePtrList* l = its_Lists[MBRS]) {
    for (ResBase* m : *l)
      if (cu_rsrcs_are_same(m->getRsrcHndl(), handle)) {
        found = m;
        break;
      }
  }
  return found;
}

void ResBase::setRG(RG* group) {
  its_Lock.lock();
  its_pRG = group;
  its_Lock.unlock();
}
RG* ResBase::getRG() {
  MaybeLock g(its_Lock, false);
  return its_pRG;
}
void ResBase::rmvRG() { setRG(nullptr); }

void ResBase::setAggregate(Resource* aggregate) {
  its_Lock.lock();
  const bool had = its_pAggr != nullptr;
  its_Lock.unlock();
  // Outside the object lock: the callbacks' container lock comes first.
  if (had) detachSelectionCallbacks();
  its_Lock.lock();
  its_pAggr = aggregate;
  its_Lock.unlock();
}
Resource* ResBase::getAggregate() {
  MaybeLock g(its_Lock, false);
  return its_pAggr;
}
void ResBase::rmvAggregate() { setAggregate(nullptr); }

ClassInfo* ResBase::getClassInfo() { return nullptr; }
char* ResBase::getClassName() { return strdup(kUnknownClass); }
const char* ResBase::getClassName(bool) { return kUnknownClass; }

// ---------------------------------------------------------------- link lists

bool ResBase::keepsList(ObjChg_t type) const {
  switch (type) {
    case TGTS_OF:
    case SRC_OF:
    case EQUIVS:
    case MBRS:
    case RG_ALLOWEDNODES:
    case RG_EXCLUDEDNODES:
    case EQUIV_INVALID_RES:
      return true;
    default:
      return false;
  }
}

bool ResBase::copyKeeps(ObjChg_t, ResBase*) { return true; }

ResBasePtrList* ResBase::getPtr(ObjChg_t type, bool locked, bool actual) {
  if (type < 0 || type >= CHG_MAX || !keepsList(type)) return nullptr;
  MaybeLock g(its_Lock, locked);
  ResBasePtrList*& own = its_Lists[type];
  if (actual || own == nullptr) return own;
  // Every entry is a live object (an object leaves every list before it is
  // destroyed), so its own mark tells whether it left the table; the table's
  // lock is never taken under an object lock.
  auto* copy = new ResBasePtrList();
  for (auto it = own->begin(); it != own->end();) {
    if ((*it)->its_LeftTable.load()) {
      (*it)->unlistedBy(this);
      it = own->erase(it);  // gone from the table: no longer a link
      continue;
    }
    if (copyKeeps(type, *it)) copy->push_back(*it);
    ++it;
  }
  if (own->empty()) {
    MaybeLock m(its_MbrLock, type != MBRS);
    delete own;
    own = nullptr;
  }
  if (copy->empty()) {
    delete copy;
    return nullptr;
  }
  return copy;
}

void ResBase::setPtr(ObjChg_t type, ResBasePtrList* ptr, bool locked, bool actual) {
  if (actual) return;
  if (type < 0 || type >= CHG_MAX || !keepsList(type)) {
    // Not a list this object keeps: it does not take the list either.
    return;
  }
  if (ptr != nullptr && ptr->empty()) {
    delete ptr;
    ptr = nullptr;
  }
  MaybeLock g(its_Lock, locked);
  MaybeLock m(its_MbrLock, type != MBRS);
  ResBasePtrList*& own = its_Lists[type];
  if (own != ptr) {
    noteEntries(ptr, true);
    noteEntries(own, false);
    delete own;
  }
  own = ptr;
}

bool ResBase::hasPtr(ObjChg_t type, bool locked) {
  if (type < 0 || type > CHG_MAX) return false;
  if (type > RG_ALLOWEDNODES) return true;
  MaybeLock g(its_Lock, locked);
  return its_Lists[type] != nullptr;
}

unsigned ResBase::getSize(ObjChg_t type, bool locked) {
  if (type < 0 || type >= CHG_MAX || !ResBase::keepsList(type)) return 0;
  MaybeLock g(its_Lock, locked);
  const ResBasePtrList* l = its_Lists[type];
  return l != nullptr ? static_cast<unsigned>(l->size()) : 0;
}

unsigned ResBase::ownListSize(ObjChg_t type, bool locked) {
  if (type < 0 || type >= CHG_MAX || !keepsList(type)) return 0;
  MaybeLock g(its_Lock, locked);
  const ResBasePtrList* l = its_Lists[type];
  return l != nullptr ? static_cast<unsigned>(l->size()) : 0;
}

bool ResBase::emptyListPtr(ObjChg_t type, bool locked) {
  switch (type) {
    case TGTS_OF:
    case SRC_OF:
    case EQUIVS:
    case MBRS:
    case RG_ALLOWEDNODES: {
      MaybeLock g(its_Lock, locked);
      const ResBasePtrList* l = its_Lists[type];
      return l == nullptr || l->empty();
    }
    default:
      return false;
  }
}

int ResBase::chgResinList(chgd_t ctl, ObjChg_t chg, ResBase* pChg, bool locked, bool dontDelete) {
  if (pChg == nullptr || chg < 0 || chg >= CHG_MAX) return 0;
  if (ctl == CHG_ADD) {
    {
      MaybeLock g(its_Lock, locked);
      if (!addToListLocked(chg, pChg)) return 0;
    }
    if (chg == MBRS) {
      if (countsByMembers(pChg) && pChg->getMemberCnt() == 0) return 1;
      incMembCnt(1, locked);
    }
    return 1;
  }
  if (ctl != CHG_REMOVE && ctl != CHG_DELETE) return 0;

  // Resources that nothing refers to any more go. Which ones is decided
  // here; they are deleted only once this object's lock is released, since
  // this object may be one of them.
  ResBase* victims[2] = {nullptr, nullptr};
  // A fixed constituent stands for its aggregate.
  auto victimOf = [](ResBase* r, ResBase* aggr) -> ResBase* {
    return static_cast<Resource*>(r)->getType() == RSRC_FIXED && aggr != nullptr ? aggr : r;
  };
  auto standsForGroup = [](ResBase* r) {
    return r->getKind(true) == RESOURCE && static_cast<Resource*>(r)->RsrcToRG() != nullptr;
  };
  {
    MaybeLock g(its_Lock, locked);
    if (!removeFromListLocked(chg, pChg)) return 0;
    if (getKind(true) == RESOURCE && its_Lists[chg] == nullptr && !standsForGroup(pChg) &&
        notReferenced(true))
      victims[0] = victimOf(this, its_pAggr);
  }
  if (pChg->getKind(true) == RESOURCE && !standsForGroup(pChg) && pChg->notReferenced(false))
    victims[1] = victimOf(pChg, pChg->getAggregate());
  int result = 1;
  if (dontDelete) return result;
  if (victims[1] == victims[0]) victims[1] = nullptr;
  // The other end is held while this one goes: this object's destruction
  // unlinks it from its neighbours, which must not destroy it under our
  // feet; its last reference, let go below, destroys it when it was due.
  const bool held = victims[1] != nullptr && victims[1]->upRef(false, false);
  for (ResBase* v : victims) {
    if (v == nullptr) continue;
    ObjectCore* core = objectCore();
    bool deleted = core != nullptr ? core->delRes(static_cast<Resource*>(v))
                                   : delResWithoutCore(static_cast<Resource*>(v));
    if (deleted) result = 2;
  }
  if (held && victims[1]->decRef(false)) result = 2;
  return result;
}

bool ResBase::addToListLocked(ObjChg_t chg, ResBase* pChg) {
  if (chg == DELETE_LIST || !keepsList(chg)) return false;
  ResBasePtrList*& list = its_Lists[chg];
  // The holders tell at once what this object does not list at all; only
  // an entry it lists somewhere is looked for in the list (a long list,
  // such as the groups of the default equivalency, is not walked for every
  // new entry).
  if (pChg->isListedBy(this) && listHolds(list, pChg)) return false;
  pChg->listedBy(this);
  MaybeLock m(its_MbrLock, chg != MBRS);
  if (list == nullptr)
    list = new ResBasePtrList{pChg};
  else
    list->push_back(pChg);
  return true;
}

bool ResBase::removeFromListLocked(ObjChg_t chg, ResBase* pChg) {
  if (!keepsList(chg)) return false;
  ResBasePtrList*& list = its_Lists[chg];
  if (!listHolds(list, pChg)) return false;
  {
    MaybeLock m(its_MbrLock, chg != MBRS);
    list->erase(std::find(list->begin(), list->end(), pChg));
    pChg->unlistedBy(this);
    if (list->empty()) {
      delete list;
      list = nullptr;
    }
  }
  // A member that raised the count on its way in lowers it on its way out:
  // one that counts by its own members while it has some, any other
  // always (a fixed resource, a node). Left raised, the count of a
  // container whose fixed members move or go would only ever grow.
  if (chg == MBRS && (!countsByMembers(pChg) || pChg->getMemberCnt() != 0)) decMembCnt(1, true);
  return true;
}

// ---------------------------------------------------------------- invalid members

namespace {
// Guards the two ends of every invalid-member link together; taken before
// any object lock, never while one is held.
std::mutex invalidLinksLock;
}  // namespace

void ResBase::addInvalidMember(ResBase* equivalency, ResBase* member) {
  if (equivalency == nullptr || member == nullptr) return;
  std::lock_guard<std::mutex> g(invalidLinksLock);
  equivalency->chgResinList(CHG_ADD, INVALID_RES, member, false, false);
  member->chgResinList(CHG_ADD, EQUIV_INVALID_RES, equivalency, false, false);
}

ResBase* ResBase::findInvalidMbrByRH(ResBase* equivalency, const qn_resource_handle* handle) {
  if (equivalency == nullptr || handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(invalidLinksLock);
  ResBase* found = nullptr;
  equivalency->its_Lock.lock();
  if (const ResBasePtrList* l = equivalency->its_Lists[INVALID_RES]) {
    for (ResBase* o : *l) {
      if (cu_rsrcs_are_same(o->getRsrcHndl(), handle)) {
        found = o;
        break;
      }
    }
  }
  equivalency->its_Lock.unlock();
  // Still live: it could leave the list only under invalidLinksLock. The
  // reference is taken outside the equivalency's lock (no object lock is
  // taken under another object's here).
  if (found != nullptr && !found->upRef(false, true)) found = nullptr;
  return found;
}

bool ResBase::removeInvalidMember(ResBase* equivalency, ResBase* member) {
  if (equivalency == nullptr || member == nullptr) return false;
  std::lock_guard<std::mutex> g(invalidLinksLock);
  const bool was = equivalency->chgResinList(CHG_REMOVE, INVALID_RES, member, false, true) != 0;
  member->chgResinList(CHG_REMOVE, EQUIV_INVALID_RES, equivalency, false, true);
  return was;
}

void ResBase::clearInvalidMembers(ResBase* equivalency) {
  if (equivalency == nullptr) return;
  std::lock_guard<std::mutex> g(invalidLinksLock);
  equivalency->its_Lock.lock();
  ResBasePtrList* invalid = std::exchange(equivalency->its_Lists[INVALID_RES], nullptr);
  equivalency->its_Lock.unlock();
  if (invalid == nullptr) return;
  equivalency->noteEntries(invalid, false);
  for (ResBase* m : *invalid) m->chgResinList(CHG_REMOVE, EQUIV_INVALID_RES, equivalency, false, true);
  delete invalid;
}

void ResBase::dropLinkEntry(ObjChg_t type, const ResBase* entry) {
  // A destruction run by a holder of this object's lock (a locked
  // chgResinList deleting what nothing refers to any more) changes the list
  // under that hold: the error-checking lock would refuse a second taking.
  const bool held = pthread_equal(its_Lock.getThreadId(), pthread_self()) != 0;
  MaybeLock g(its_Lock, held);
  ResBasePtrList*& l = its_Lists[type];
  if (l == nullptr) return;
  MaybeLock m(its_MbrLock, type != MBRS);
  auto* e = const_cast<ResBase*>(entry);
  const std::size_t before = l->size();
  l->remove(e);
  if (l->size() != before) e->unlistedBy(this, static_cast<unsigned>(before - l->size()));
  if (l->empty()) {
    delete l;
    l = nullptr;
  }
}

void ResBase::dropLinkEntries(const ResBase* entry) {
  for (int type = 0; type < CHG_MAX; ++type) dropLinkEntry(static_cast<ObjChg_t>(type), entry);
}

void ResBase::leaveInvalidLinks() {
  std::lock_guard<std::mutex> g(invalidLinksLock);
  its_Lock.lock();
  ResBasePtrList* listedBy = std::exchange(its_Lists[EQUIV_INVALID_RES], nullptr);
  ResBasePtrList* invalid = std::exchange(its_Lists[INVALID_RES], nullptr);
  its_Lock.unlock();
  noteEntries(listedBy, false);
  noteEntries(invalid, false);
  if (listedBy != nullptr)
    for (ResBase* e : *listedBy) e->dropLinkEntry(INVALID_RES, this);
  if (invalid != nullptr)
    for (ResBase* m : *invalid) m->dropLinkEntry(EQUIV_INVALID_RES, this);
  delete listedBy;
  delete invalid;
}

void ResBase::chgList(chgd_t ctl, ObjChg_t chg, ResBasePtrList* list, bool me) {
  if (list == nullptr) return;
  for (ResBase* e : *list) {
    if (me)
      chgResinList(ctl, chg, e, false, false);
    else
      e->chgResinList(ctl, chg, this, false, false);
  }
}

namespace {

// Whether `o` is source or target of a relationship or a member of an
// equivalency (the caller holds `o`'s lock when `held`).
bool linked(ResBase* o, bool held) {
  return !o->emptyListPtr(SRC_OF, held) || !o->emptyListPtr(TGTS_OF, held) || !o->emptyListPtr(EQUIVS, held);
}

}  // namespace

bool ResBase::notReferenced(bool locked) {
  switch (getKind(true)) {
    case RESGROUP: {
      auto* g = static_cast<RG*>(this);
      return !(g->getRGToRsrc(true) != nullptr || !emptyListPtr(MBRS, locked) || linked(this, locked));
    }
    case ROOT: {
      RG* base = static_cast<Root*>(this)->getBaseRG(locked);
      return !(base != nullptr && base->getRoot() == static_cast<Root*>(this));
    }
    case EQUIVALENCY:
      return !(!emptyListPtr(MBRS, locked) || linked(this, locked));
    case RELATIONSHIP:
      return !(static_cast<ManagedRelationship*>(this)->getSource() != nullptr ||
               !emptyListPtr(MBRS, locked));
    case RESOURCE: {
      auto* r = static_cast<Resource*>(this);
      bool nestedGroup = r->isMgdRes() && r->RsrcToRG() != nullptr;
      if (linked(this, locked) || nestedGroup) return false;
      std::uint32_t type = r->getType();
      if (type != RSRC_FIXED && type != RSRC_FLOATING && type != RSRC_CONCURRENT) return true;
      if (its_DeleteMe.load()) return true;
      ResBase* aggr;
      {
        MaybeLock g(its_Lock, locked);
        aggr = its_pAggr;
      }
      if (type == RSRC_FIXED && aggr != nullptr)
        return !(linked(aggr, false) || static_cast<Resource*>(aggr)->isMgdRes());
      if (r->isMgdRes()) return false;
      ResBasePtrList* members = getPtr(MBRS, locked, false);
      bool held = false;
      if (members != nullptr) {
        for (ResBase* m : *members)
          if (linked(m, false) || (m->getKind(true) == RESOURCE && static_cast<Resource*>(m)->isMgdRes()))
            held = true;
        delete members;
      }
      return !held;
    }
    default:
      return true;
  }
}

// ---------------------------------------------------------------- registrations, members

ResBasePtrList* ResBase::getMembers(bool locked) {
  if (ownListSize(MBRS, locked) == 0) return nullptr;
  ResBasePtrList* copy = getPtr(MBRS, locked, false);
  if (copy == nullptr) return nullptr;
  ResKind kind = getKind();
  if (kind != RESGROUP && kind != RELATIONSHIP) return copy;
  for (auto it = copy->begin(); it != copy->end();) {
    ResBase* m = *it;
    if (m->getKind(true) == RESOURCE) {
      if (m->getInError()) {
        it = copy->erase(it);
        continue;
      }
      if (RG* nested = static_cast<Resource*>(m)->RsrcToRG()) *it = nested;
    }
    ++it;
  }
  return copy;
}

// ---------------------------------------------------------------- locks, kind, names

void ResBase::lockMbr(ResBase* obj) { obj->its_MbrLock.lock(); }
void ResBase::unlockMbr(ResBase* obj) { obj->its_MbrLock.unlock(); }

ResKind ResBase::getKind(bool asResource) const {
  ResKind k = its_RsrcKind.load();
  if (asResource && (k == TGTMBR || k == EQUMBR || k == AGGREGATE)) return RESOURCE;
  return k;
}

char* ResBase::getName(ResBase* obj, bool own) {
  if (obj == nullptr) return nullptr;
  MaybeLock g(obj->its_Lock, false);
  if (obj->rsrcName == nullptr) return nullptr;
  return own ? obj->rsrcName : strdup(obj->rsrcName);
}

const char* ResBase::getNameConst() {
  MaybeLock g(its_Lock, false);
  return rsrcName != nullptr ? rsrcName : kInvalidResource;
}

// The lock is error-checking: a caller that holds it already gets EDEADLK
// and keeps its hold, which this then leaves alone. The analysis cannot
// follow a lock that is taken only when the caller does not hold it.
bool ResBase::nameInto(std::string& out) QN_NO_THREAD_SAFETY_ANALYSIS {
  const bool took = its_Lock.lock() == 0;
  const bool named = rsrcName != nullptr;
  if (named) out = rsrcName;
  if (took) its_Lock.unlock();
  return named;
}

namespace {
// A copy of `name` (null for null); throws when none can be made.
char* copyName(const char* name, const char* function) {
  if (name == nullptr) return nullptr;
  char* copy = strdup(name);
  if (copy == nullptr) throw moxa_rmf::RMOperError(function, __LINE__, __FILE__, "strdup", errno);
  return copy;
}
}  // namespace

void ResBase::setName(const char* name) {
  its_Lock.lock();
  if (name != nullptr && rsrcName != nullptr && std::strcmp(name, rsrcName) == 0) {
    its_Lock.unlock();
    return;
  }
  char* copy;
  try {
    copy = copyName(name, "ResBase::setName");
  } catch (...) {
    its_Lock.unlock();
    throw;
  }
  std::swap(copy, rsrcName);
  its_Lock.unlock();
  std::free(copy);
  if (ObjectCore* core = objectCore()) core->identityChanged(this);
}

void ResBase::setOldName(const char* name) {
  its_Lock.lock();
  char* copy;
  try {
    copy = copyName(name, "ResBase::setOldName");
  } catch (...) {
    its_Lock.unlock();
    throw;
  }
  std::swap(copy, rsrcOldName);
  its_Lock.unlock();
  std::free(copy);
}

void ResBase::modifyName(const char* name) {
  char* current = getName(false);
  try {
    setOldName(current);
    setName(name);
  } catch (...) {
    std::free(current);
    throw;
  }
  std::free(current);
}

bool ResBase::nameModified(const char* name) {
  MaybeLock g(its_Lock, false);
  if (name != nullptr) return rsrcName != nullptr && std::strcmp(name, rsrcName) == 0;
  if (rsrcName == nullptr || rsrcOldName == nullptr) return rsrcName == rsrcOldName;
  return std::strcmp(rsrcName, rsrcOldName) == 0;
}

char* ResBase::getOldName(bool own) {
  MaybeLock g(its_Lock, false);
  if (rsrcOldName == nullptr) return nullptr;
  return own ? rsrcOldName : strdup(rsrcOldName);
}

const qn_resource_handle* ResBase::getRsrcHndl(const ResBase* obj) {
  return obj != nullptr ? &obj->rsrcHndl : &ZENOR_NullHandle;
}

void ResBase::setRsrcHndl(const qn_resource_handle* handle) {
  const qn_resource_handle next = handle != nullptr ? *handle : ZENOR_NullHandle;
  if (cu_rsrcs_are_same(&next, &rsrcHndl)) return;
  rsrcHndl = next;
  if (ObjectCore* core = objectCore()) core->identityChanged(this);
}

bool ResBase::isInitialized(ResBase* obj) {
  if (obj == nullptr) return false;
  MaybeLock g(obj->its_Lock, false);
  return obj->rsrcName != nullptr;
}

bool ResBase::isValid(ResBase* obj) { return isInitialized(obj) && obj->its_Valid.load(); }

void ResBase::setValid(bool v, bool) { its_Valid.store(v); }

bool ResBase::mayBeDeleted() {
  MaybeLock g(its_Lock, false);
  return its_RefCt == 0 && its_DeleteMe.load();
}

void ResBase::setError(cu_error_t* error) {
  its_Lock.lock();
  cu_error_t* old = its_pError;
  its_pError = error;
  its_Lock.unlock();
  if (old != nullptr && old != error) cu_rel_error_1(old);
}

cu_error_t* ResBase::getError() {
  MaybeLock g(its_Lock, false);
  return its_pError;
}

void ResBase::setRoot(Root* root) {
  MaybeLock g(its_Lock, false);
  its_pRoot = root;
}

Root* ResBase::getRoot(ResBase* obj) {
  if (obj == nullptr) return nullptr;
  MaybeLock g(obj->its_Lock, false);
  return obj->its_pRoot;
}

void ResBase::setParent(RG* parent) {
  MaybeLock g(its_Lock, false);
  itspParent = parent;
}

RG* ResBase::getParent() {
  MaybeLock g(its_Lock, false);
  return itspParent;
}

// ---------------------------------------------------------------- references

bool ResBase::upRef(bool locked, bool force) {
  MaybeLock g(its_Lock, locked);
  if (force && its_DeleteMe.load()) return false;
  ++its_RefCt;
  return true;
}

// The last reference of an object marked for deletion destroys it without
// its lock, a locked caller's too: the destruction takes the object table's
// lock, never taken under an object lock. A locked caller whose object
// stays has its lock back; one whose object went has none to release.
bool ResBase::decRef(bool locked) {
  MaybeLock g(its_Lock, locked);
  if (its_RefCt > 0) --its_RefCt;
  if (its_RefCt != 0 || !its_DeleteMe.load()) return false;
  g.releaseAll();
  const bool gone = deleteMe(false);
  if (!gone) g.restoreCallers();
  return gone;
}

unsigned ResBase::getRefCt() {
  MaybeLock g(its_Lock, false);
  return its_RefCt;
}

bool ResBase::isMarkedForDeletion() const { return gpGlobalTable.isDeleted(this); }

void ResBase::inUse(bool touch) {
  if (touch) {
    its_Touched.store(true);
    return;
  }
  if (!its_Touched.exchange(false)) return;
  if (getKind() == RESOURCE) static_cast<Resource*>(this)->cancelALLTimeOuts();
  if (its_DeleteMe.load()) deleteMe(false);
}
