// Undefining objects (their links dissolved, what loses its reason to
// exist undefined too, the trees flagged changed) and deleting their
// registry entries; moving groups between trees; an aggregate's
// constituents; a member's new group name in the registry.
//
// Counts: an object that leaves a container takes with it what it gave
// the container (its member count through the link lists, its invalid
// unit through the group it leaves), so that an undefinition leaves every
// remaining object's counts as they were before the object came.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

bool isNull(const qn_resource_handle& h) {
  return h.header == 0 && h.id1 == 0 && h.id2 == 0 && h.id3 == 0 && h.id4 == 0;
}

RG* standsFor(ResBase* obj) {
  return obj != nullptr && obj->getKind(true) == RESOURCE ? static_cast<Resource*>(obj)->RsrcToRG() : nullptr;
}

void coreRemove(Lists which, ResBase* obj) {
  if (ObjectCore* core = objectCore()) core->removeThis(which, obj);
}

bool deleteResource(Resource* r) {
  ObjectCore* core = objectCore();
  return core != nullptr ? core->delRes(r) : delResWithoutCore(r);
}

// Deletes the registry entry of `type` with `handle` under the write
// rule; `deleted` is set when it was staged.
cu_error_t* deleteEntry(const char* function, bool Repl, bool Tarn, std::uint32_t type,
                        const qn_resource_handle& handle, bool* deleted) {
  return registryWrite(function, Repl, Tarn, [&](moxa_rmf2v::RMVerUpd& reg) {
    reg.delResource(type, &handle);
    *deleted = true;
  });
}

}  // namespace

// ---------------------------------------------------------------- undefinition

bool Resource::objUnDef(bool recursing, del_t del) {
  tarnTrace(3, "Resource::objUnDef %s recursing %d del %d", getNameConst(), recursing ? 1 : 0,
            static_cast<int>(del));
  RG* group = getRG();
  const bool internal = isZENORObj();
  if (!internal && group != nullptr) {
    group->chgResinList(CHG_REMOVE, MBRS, this, false, true);
    flagTreeChanged(group);
  }
  RG* nested = RsrcToRG();
  if (nested == nullptr || del == DEL_RG) {
    for (ResBase* rel : takeList(getPtr(SRC_OF, false, false))) rel->objUnDef(false);
    setPtr(SRC_OF, nullptr, false, false);
    for (ResBase* rel : takeList(getPtr(TGTS_OF, false, false))) {
      rel->chgResinList(CHG_REMOVE, MBRS, this, false, true);
      chgResinList(CHG_REMOVE, TGTS_OF, rel, false, true);
      // A relationship the daemon made itself (no control point of its
      // own) has no reason left to exist. Nor has one whose last target
      // goes with an undefined group: its row went in the same update
      // (ManagedRelationship::setAttrTgts(RG*)).
      if ((rel->emptyListPtr(TGTS_OF, false) && rel->isZENORObj()) ||
          (del == DEL_RG && rel->getSize(MBRS, false) == 0))
        rel->objUnDef(false);
    }
    setPtr(TGTS_OF, nullptr, false, false);
  }
  for (ResBase* e : takeList(getPtr(EQUIV_INVALID_RES, false, false))) {
    if (e->getKind() != EQUIVALENCY) continue;
    auto* equ = static_cast<Equivalency*>(e);
    ObjectCore* core = objectCore();
    ClassInfo* cls = core != nullptr ? core->findClassByName(equ->getMbrClass().c_str()) : nullptr;
    const auto classId = static_cast<std::uint32_t>(cu_get_resource_class_id(getRsrcHndl()) & 0xFFFFu);
    if (cls == nullptr || cls->getClassId() != classId) continue;
    // No longer a managed resource: a valid member now.
    removeInvalidMember(equ, this);
    equ->chgResinList(CHG_ADD, MBRS, this, false, true);
    chgResinList(CHG_ADD, EQUIVS, equ, false, true);
    equ->reevaluateGroups();
    flagTargetingTrees(equ);
  }
  if (internal) {
    if (!isMgdRes()) return deleteResource(this);
    return false;
  }
  setMgdRes(false);
  ResourceRcpLink* rcp = nullptr;
  {
    // What an object that stays (another container holds it) kept of its
    // definition goes: a later definition finds it as a resource in no
    // group, whose row is not known to be deleted.
    ObjLockUnlessHeld g(its_Lock, false);
    rcp = pRcp;
    pRcp = nullptr;
    MgdResHndl = qn_resource_handle{0, 0, 0, 0, 0};
    ResRGName.clear();
  }
  setDeletedFromRegistry(false);
  if (rcp != nullptr) rcp->setpRsrc(nullptr);
  setInError(false);
  if (nested != nullptr) {
    setRsrcToRG(nullptr);
    coreRemove(LISTMGDRSRC, this);
    if (del != DEL_RG) nested->switchTree(nullptr, false);
    return false;
  }
  {
    // The unit this resource gave its group leaves with it.
    ObjLockUnlessHeld g(its_Lock, false);
    const bool unit = !its_UsePreliminaryCt.load() && its_InvalidCt.load() > 0;
    RG* from = its_pRG;
    its_pRG = nullptr;
    its_pRoot = nullptr;
    if (unit && from != nullptr) static_cast<ResBase*>(from)->decInvalidCnt(1, false);
  }
  if (!notReferenced(false)) return false;
  // An aggregate that goes takes its constituents that nothing else refers
  // to: kept, they stayed listed with their registrations, and a later
  // definition of the same resource found them half made.
  if (getType() != RSRC_FIXED) ResSwitch(nullptr);
  return deleteResource(this);
}

bool RG::objUnDef(bool recursing) {
  tarnTrace(3, "RG::objUnDef %s", getNameConst());
  if (Resource* companion = getRGToRsrc(false)) {
    const bool internal = companion->isZENORObj();
    setRGToRsrc(nullptr);
    companion->setRsrcToRG(nullptr);
    const bool gone = companion->objUnDef(true, DEL_RG);
    if (internal && !gone) {
      companion->setRoot(nullptr);
      companion->setRG(nullptr);
      companion->deleteSelf();
    }
  }
  for (ResBase* m : takeList(getPtr(MBRS, false, false))) {
    if (RG* nested = standsFor(m))
      nested->objUnDef(true);
    else if (m->getKind(true) == RESOURCE)
      static_cast<Resource*>(m)->objUnDef(true, DEL_RG);
  }
  for (ResBase* m : takeList(getPtr(MBRS, false, false))) chgResinList(CHG_REMOVE, MBRS, m, false, true);
  for (ResBase* n : takeList(getPtr(ALLOWEDNODES, false, false)))
    n->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, this, false, true);
  setPtr(ALLOWEDNODES, nullptr, false, false);
  setExcludedList(nullptr);
  setPtr(MBR_EXCLUDEDNODES, nullptr, false, false);
  if (ResBase* equ = getEquAN()) {
    equ->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, this, false, true);
    setEquAN(nullptr);
  }
  {
    ObjLockUnlessHeld g(its_Lock, false);
    RGAllowedNode = nullptr;
  }
  Root* root = getRoot();
  if (root != nullptr) root->setChanged();
  if (root != nullptr && root->getBaseRG(false) == this) {
    setRoot(nullptr);
    coreRemove(LISTROOT, root);
    root->setValid(false, false);
    root->deleteSelf();
  } else if (!recursing) {
    // Its units leave the enclosing group.
    const int units = getInvalidCt();
    if (units > 0) decInvalidCnt(units, false);
    setRG(nullptr);
  }
  coreRemove(LISTRG, this);
  return deleteSelf();
}

bool Equivalency::objUnDef(bool /*recursing*/) {
  ObjectCore* core = objectCore();
  if (core != nullptr && core->getDefaultEqu() == this) return false;
  tarnTrace(3, "Equivalency::objUnDef %s", getNameConst());
  if (isSelect()) setSelectStr(nullptr);
  const std::vector<ResBase*> members = takeList(getPtr(MBRS, false, false));
  for (ResBase* m : members) chgResinList(CHG_REMOVE, MBRS, m, false, true);
  // A member that nothing else refers to goes with its last link.
  for (ResBase* m : members) m->chgResinList(CHG_REMOVE, EQUIVS, this, false, false);
  clearInvalidMembers(this);
  for (ResBase* g : takeList(getPtr(RG_ALLOWEDNODES, false, false))) {
    if (g->getKind() != RESGROUP) continue;
    static_cast<RG*>(g)->setAllowedNode(nullptr, false);
    static_cast<RG*>(g)->setEquAN(nullptr);
  }
  setPtr(RG_ALLOWEDNODES, nullptr, false, false);
  for (ResBase* rel : takeList(getPtr(TGTS_OF, false, false))) {
    rel->chgResinList(CHG_REMOVE, MBRS, this, false, true);
    chgResinList(CHG_REMOVE, TGTS_OF, rel, false, true);
    flagTreeChanged(rel);
    // A relationship whose row went with this equivalency's (delfromReg)
    // has no target left.
    if (rel->isDeletedFromRegistry() && rel->emptyListPtr(MBRS, false)) rel->objUnDef(false);
  }
  coreRemove(LISTEQU, this);
  return deleteSelf();
}

void Equivalency::keepAfterFailedDelete() {
  setDeletedFromRegistry(false);
  for (ResBase* rel : takeList(getPtr(TGTS_OF, false, false))) {
    ResBasePtrList* targets = rel->getPtr(MBRS, false, false);
    const bool onlyThis = targets != nullptr && targets->size() == 1 && targets->front() == this;
    delete targets;
    if (onlyThis) rel->setDeletedFromRegistry(false);
  }
}

bool ManagedRelationship::objUnDef(bool /*recursing*/) {
  tarnTrace(3, "ManagedRelationship::objUnDef %s", getNameConst());
  ResBase* source = getSource();
  const std::vector<ResBase*> targets = takeList(getPtr(MBRS, false, false));
  // Its own list first: a target that goes with its last link below is
  // then no longer listed here.
  for (ResBase* t : targets) chgResinList(CHG_REMOVE, MBRS, t, false, true);
  if (source != nullptr) {
    flagTreeChanged(source);
    if (source->getKind(true) == RESOURCE) static_cast<Resource*>(source)->validRelationship(this, false);
  }
  // Its invalidity (the loss of its last supporter, above or before) was
  // counted once in its source group: that unit goes with it.
  {
    ObjLockUnlessHeld g(itsMgdRelLock, false);
    if (its_InvalidCt.load() > 0 && its_SrcGroup != nullptr) {
      its_InvalidCt.store(0);
      its_SrcGroup->decInvalidCnt(1, false);
    }
  }
  setSource(nullptr);
  if (source != nullptr) source->chgResinList(CHG_REMOVE, SRC_OF, this, false, false);
  for (ResBase* t : targets) t->chgResinList(CHG_REMOVE, TGTS_OF, this, false, false);
  if (its_Listed.exchange(false)) coreRemove(LISTMGDREL, this);
  return deleteSelf();
}

bool Resource::ResUnDef(bool Repl, del_t del) {
  if (isDeleted()) return false;
  tarnTrace(3, "Resource::ResUnDef %s", getNameConst());
  if (isMgdRes() && !isZENORObj()) {
    if (cu_error_t* e = delfromReg(Repl, true, del, nullptr, nullptr)) cu_rel_error_1(e);
    // Kept for the rest of this undefinition.
    const bool held = upRef(false, false);
    objUnDef(false, DEL_NONE);
    if (held && decRef(false)) return true;
  } else if (del != DEL_NODE) {
    for (ResBase* e : takeList(getPtr(EQUIVS, false, false))) {
      if (e->getKind() == EQUIVALENCY) static_cast<Equivalency*>(e)->updMbr(CHG_DELETE, this, Repl, true);
      chgResinList(CHG_REMOVE, EQUIVS, e, false, true);
    }
    for (ResBase* r : takeList(getPtr(TGTS_OF, false, false))) {
      if (r->getKind() == RELATIONSHIP) static_cast<ManagedRelationship*>(r)->updTgt(this, Repl, true);
      chgResinList(CHG_REMOVE, TGTS_OF, r, false, true);
    }
  }
  if (isDeleted()) return false;
  ResSwitch(nullptr);
  if (getType() == RSRC_FIXED) {
    if (Node* node = getNode()) node->chgResinList(CHG_REMOVE, RESOURCES, this, false, true);
  }
  coreRemove(LISTMGDRSRC, this);
  return deleteSelf();
}

void Resource::ResDef(bool /*Repl*/) { tarnTrace(3, "Resource::ResDef %s", getNameConst()); }

bool Node::ResUnDef(bool Repl) {
  tarnTrace(3, "Node::ResUnDef %s", getNameConst());
  for (ResBase* r : takeList(getPtr(RESOURCES, false, false)))
    if (r->getKind(true) == RESOURCE) static_cast<Resource*>(r)->ResUnDef(Repl, DEL_NONE);
  for (ResBase* e : takeList(getPtr(EQUIVS, false, false))) {
    if (e->getKind() == EQUIVALENCY) static_cast<Equivalency*>(e)->updMbr(CHG_DELETE, this, Repl, true);
    chgResinList(CHG_REMOVE, EQUIVS, e, false, true);
  }
  for (ResBase* g : takeList(getPtr(RG_ALLOWEDNODES, false, false))) {
    if (g->getKind() == RESGROUP && static_cast<RG*>(g)->getAllowedNode() == this)
      static_cast<RG*>(g)->updAllowedNode(nullptr, Repl, true, false);
    chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, g, false, true);
  }
  for (ResBase* g : takeList(getPtr(RG_EXCLUDEDNODES, false, false))) {
    if (g->getKind() == RESGROUP) static_cast<RG*>(g)->rmvExcludedNode(this, Repl);
    chgResinList(CHG_REMOVE, RG_EXCLUDEDNODES, g, false, true);
  }
  for (ResBase* r : takeList(getPtr(TGTS_OF, false, false))) {
    if (r->getKind() == RELATIONSHIP) static_cast<ManagedRelationship*>(r)->updTgt(this, Repl, true);
    chgResinList(CHG_REMOVE, TGTS_OF, r, false, true);
  }
  if (ObjectCore* core = objectCore()) core->rmvExcludedNode(this, Repl);
  return deleteSelf();
}

// ---------------------------------------------------------------- registry entries

cu_error_t* Resource::delfromReg(bool Repl, bool Tarn, del_t del, ResBasePtrList* SRel,
                                 ResBasePtrList* TRel) {
  tarnTrace(3, "Resource::delfromReg %s", getNameConst());
  if (!Repl) return nullptr;
  const qn_resource_handle mgd = getMgdResHndl();
  RG* nested = RsrcToRG();
  if (isNull(mgd) && nested == nullptr) return nullptr;
  if (!isZENORObj() && !isDeletedFromRegistry() && !isNull(mgd)) {
    bool deleted = false;
    if (cu_error_t* e = deleteEntry("Resource::delfromReg", Repl, Tarn, kRegManagedResource, mgd, &deleted))
      return e;
    if (deleted) setDeletedFromRegistry(true);
  }
  if (nested == nullptr || del == DEL_RG) {
    for (ResBase* r : takeList(getPtr(SRC_OF, false, false))) {
      if (r->getKind() != RELATIONSHIP) continue;
      if (SRel != nullptr) SRel->push_back(r);
      if (cu_error_t* e = static_cast<ManagedRelationship*>(r)->delfromReg(Repl, Tarn)) return e;
    }
  }
  const std::vector<ResBase*> targeting = takeList(getPtr(TGTS_OF, false, false));
  if (del != DEL_NODE && del != DEL_RG && nested == nullptr) {
    for (ResBase* r : targeting) {
      if (r->getKind() != RELATIONSHIP) continue;
      auto* rel = static_cast<ManagedRelationship*>(r);
      ResBasePtrList rest;
      for (ResBase* t : takeList(rel->getPtr(MBRS, false, false)))
        if (t != this) rest.push_back(t);
      cu_error_t* e = nullptr;
      if (!rest.empty()) {
        e = rel->setAttrTgts(&rest, Repl, Tarn);
      } else {
        if (TRel != nullptr) TRel->push_back(rel);
        e = rel->delfromReg(Repl, Tarn);
      }
      if (e != nullptr) return e;
    }
  }
  if (del == DEL_RG && TRel != nullptr)
    for (ResBase* r : targeting)
      if (r->getKind() == RELATIONSHIP) TRel->push_back(r);
  return nullptr;
}

cu_error_t* RG::delfromReg(bool Repl, bool Tarn, std::int32_t del, ResBasePtrList* SRel,
                           ResBasePtrList* TRel) {
  tarnTrace(3, "RG::delfromReg %s", getNameConst());
  (void)del;
  const qn_resource_handle handle = *getRsrcHndl();
  if (Repl) {
    ObjectCore* core = objectCore();
    if (core == nullptr || !core->updAllowed(Tarn)) {
      cu_error_t* e = pkgError(13, 13, "RG::delfromReg", __LINE__, __FILE__, nullptr);
      if (Tarn && e != nullptr) {
        cu_rel_error_1(e);
        return nullptr;
      }
      return e;
    }
  }
  if (!Repl || isNull(handle)) return nullptr;
  if (!isDeletedFromRegistry()) {
    bool deleted = false;
    if (cu_error_t* e = deleteEntry("RG::delfromReg", Repl, Tarn, getObjectID(), handle, &deleted)) return e;
    if (deleted) setDeletedFromRegistry(true);
  }
  ResBasePtrList ownS, ownT;
  const bool outermost = SRel == nullptr && TRel == nullptr;
  if (outermost) {
    SRel = &ownS;
    TRel = &ownT;
  }
  for (ResBase* m : takeList(getPtr(MBRS, false, false))) {
    cu_error_t* e = nullptr;
    if (RG* nested = standsFor(m)) {
      e = nested->delfromReg(Repl, Tarn, DEL_RG, SRel, TRel);
    } else if (m->getKind(true) == RESOURCE) {
      e = static_cast<Resource*>(m)->delfromReg(Repl, Tarn, DEL_RG, SRel, TRel);
    }
    if (e != nullptr) return e;
  }
  if (Resource* companion = getRGToRsrc(false)) {
    if (cu_error_t* e = companion->delfromReg(Repl, Tarn, DEL_RG, SRel, TRel)) return e;
  }
  if (outermost) {
    std::vector<ResBase*> targeting(TRel->begin(), TRel->end());
    std::sort(targeting.begin(), targeting.end());
    targeting.erase(std::unique(targeting.begin(), targeting.end()), targeting.end());
    for (ResBase* r : targeting) {
      if (std::find(SRel->begin(), SRel->end(), r) != SRel->end()) continue;  // deleted already
      if (cu_error_t* e = static_cast<ManagedRelationship*>(r)->setAttrTgts(this, Repl, Tarn))
        cu_rel_error_1(e);
    }
  }
  return nullptr;
}

cu_error_t* Equivalency::delfromReg(bool Repl, bool Tarn) {
  if (isZENORObj()) return nullptr;
  tarnTrace(3, "Equivalency::delfromReg %s", getNameConst());
  const qn_resource_handle handle = *getRsrcHndl();
  if (!Repl || isNull(handle)) return nullptr;
  if (!isDeletedFromRegistry()) {
    bool deleted = false;
    if (cu_error_t* e = deleteEntry("Equivalency::delfromReg", Repl, Tarn, kRegEquivalency, handle, &deleted))
      return e;
    if (deleted) setDeletedFromRegistry(true);
  }
  cu_error_t* last = nullptr;
  for (ResBase* r : takeList(getPtr(TGTS_OF, false, false))) {
    if (r->getKind() != RELATIONSHIP) continue;
    auto* rel = static_cast<ManagedRelationship*>(r);
    ResBasePtrList rest;
    for (ResBase* t : takeList(rel->getPtr(MBRS, false, false)))
      if (t != this) rest.push_back(t);
    if (last != nullptr) cu_rel_error_1(last);
    if (!rest.empty()) {
      last = rel->setAttrTgts(&rest, Repl, Tarn);
    } else {
      // Its row goes in the same update; the object goes with this
      // equivalency's undefinition (objUnDef), once the update committed.
      last = rel->delfromReg(Repl, Tarn);
    }
  }
  for (ResBase* g : takeList(getPtr(RG_ALLOWEDNODES, false, false)))
    if (g->getKind() == RESGROUP) {
      if (cu_error_t* e = static_cast<RG*>(g)->altNodeAttr(Repl, Tarn)) cu_rel_error_1(e);
    }
  return last;
}

cu_error_t* ManagedRelationship::delfromReg(bool Repl, bool Tarn) {
  if (isZENORObj()) return nullptr;
  tarnTrace(3, "ManagedRelationship::delfromReg %s repl %d", getNameConst(), Repl ? 1 : 0);
  const qn_resource_handle handle = *getRsrcHndl();
  if (!Repl || isNull(handle) || isDeletedFromRegistry()) return nullptr;
  bool deleted = false;
  cu_error_t* e =
      deleteEntry("ManagedRelationship::delfromReg", Repl, Tarn, kRegManagedRelationship, handle, &deleted);
  if (deleted) setDeletedFromRegistry(true);
  return e;
}

// ---------------------------------------------------------------- moves between trees

void Root::setBase(RG* base) {
  ObjLockUnlessHeld g(its_Lock, false);
  pBaseRG = base;
}

void Root::testForDeletion() {
  its_Lock.lock();
  const bool defined = its_DefinedtoWEXA;
  its_Lock.unlock();
  if (defined) return;
  setValid(false, false);
  coreRemove(LISTROOT, this);
  deleteSelf();
}

void RG::switchTree(Root* pRoot, bool recursing) {
  Root* oldRoot = getRoot();
  if (oldRoot == pRoot && pRoot != nullptr) return;
  tarnTrace(3, "switchTree %s", getNameConst());
  Resource* companion = getRGToRsrc(false);
  if (pRoot != nullptr) {
    pRoot->setChanged();
    if (companion != nullptr) companion->setRoot(pRoot);
  } else {
    // A tree of its own, with the group's units.
    pRoot = new Root(this);
    pRoot->setName(getNameConst());
    if (ObjectCore* core = objectCore()) core->enqueue(LISTROOT, pRoot);
    const int units = moveOuter(nullptr);
    const bool hasMembers = getMemberCnt() != 0;
    pRoot->incInvalidCnt(units + (hasMembers ? 1 : 0), false);
    if (hasMembers) pRoot->incMembCnt(1, false);
    if (companion != nullptr) {
      companion->chgMgdRes();
      companion->setRsrcToRG(this);
      companion->setRG(this);
      companion->setRoot(pRoot);
    }
  }
  setRoot(pRoot);
  for (ResBase* m : takeList(getPtr(MBRS, false, false))) {
    if (RG* nested = standsFor(m)) {
      nested->switchTree(pRoot, true);
      m->setRoot(pRoot);
    } else {
      m->setRoot(pRoot);
    }
  }
  (void)recursing;
  if (oldRoot != nullptr && oldRoot->getBaseRG(false) == this) oldRoot->testForDeletion();
}

bool Resource::switchRG(RG* group) {
  // A companion's own group is the group it stands for; as a member it
  // belongs to the group that one is nested in, which it moves from.
  RG* nested = RsrcToRG();
  RG* old = nested != nullptr ? nested->getRG() : getRG();
  if (group == nullptr || old == nullptr || group == old || group == nested) return false;
  Root* oldRoot = old->getRoot();
  Root* newRoot = group->getRoot();
  // Kept while it is in neither group's list.
  old->chgResinList(CHG_REMOVE, MBRS, this, false, /*dontDelete=*/true);
  if (oldRoot != nullptr) oldRoot->setChanged();
  int units = 0;
  if (nested != nullptr) {
    // A group passes all its units on to its enclosing group, whose tree
    // takes them; in another tree the nested group moves with all inside.
    units = nested->moveOuter(group);
    setRG(group);
    if (oldRoot != newRoot) nested->switchTree(newRoot, false);
  } else {
    // A resource gave its group one unit while invalid (and none while it
    // counts preliminarily): that unit moves, taken under the resource's
    // lock so that no edge reaches the group it is leaving meanwhile.
    ObjLockUnlessHeld g(its_Lock, false);
    units = !its_UsePreliminaryCt.load() && its_InvalidCt.load() > 0 ? 1 : 0;
    its_pRG = group;
    its_pRoot = newRoot;
    if (units > 0) {
      static_cast<ResBase*>(old)->decInvalidCnt(1, false);
      static_cast<ResBase*>(group)->incInvalidCnt(1, false);
    }
  }
  if (units > 0 && newRoot != nullptr) newRoot->setValid(false, false);
  group->chgResinList(CHG_ADD, MBRS, this, false, false);
  if (newRoot != nullptr) newRoot->setChanged();
  return true;
}

// ---------------------------------------------------------------- constituents

void Resource::ResSwitch(Resource* pRes) {
  Resource* current = getAggregate();
  const std::uint32_t type = getType();
  const bool fixed = type == RSRC_FIXED;
  if (current == pRes && !(current == nullptr && !fixed)) return;
  tarnTrace(3, "ResSwitch %s to %s", getNameConst(), pRes != nullptr ? pRes->getNameConst() : "(none)");
  if (!fixed) {
    for (ResBase* c : takeList(getPtr(MBRS, false, false))) {
      c->setAggregate(nullptr);
      chgResinList(CHG_REMOVE, MBRS, c, false, true);
      // A constituent nothing else refers to goes with its link.
      if (c->getKind(true) == RESOURCE && c->notReferenced(false)) deleteResource(static_cast<Resource*>(c));
    }
  } else if (current != nullptr) {
    setAggregate(nullptr);
    current->chgResinList(CHG_REMOVE, MBRS, this, false, true);
    if (current->notReferenced(false)) {
      deleteResource(current);
    } else if (Node* node = getNode()) {
      current->chgResinList(CHG_REMOVE, NODELIST, node, false, true);
    }
  }
  if (pRes != nullptr) {
    pRes->chgResinList(CHG_ADD, MBRS, this, false, false);
    setAggregate(pRes);
  }
}

void Resource::chgRGName(const char* name) {
  setRGName(name);
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  UpdObj* u = core->newUpdObj(ObjectCore::kCommandUpd);
  const int rc = core->bgnUpdate(u);
  if (rc == ObjectCore::kUpdInvalid || rc == ObjectCore::kUpdCancel) {
    core->deleteUpdObj(u);
    if (cu_error_t* e = pkgError(13, 13, "Resource::chgRGName", __LINE__, __FILE__, nullptr))
      cu_rel_error_1(e);
    return;
  }
  const qn_resource_handle mgd = getMgdResHndl();
  std::string text = name != nullptr ? name : "";
  try {
    moxa_rmf2v::RMVerUpd* reg = core->registry();
    if (reg == nullptr) throw std::runtime_error("no registry");
    rm_attribute_value v{};
    v.rm_attribute_id = kAttrMemberOf;
    v.rm_data_type = QN_CHAR_PTR;
    v.rm_value.str = text.data();
    reg->chgResource(kRegManagedResource, &mgd, &v, 1);
  } catch (const std::exception& e) {
    tarnTrace(1, "chgRGName %s: %s", getNameConst(), e.what());
    core->setUpdInvalid(true);
    core->cancelUpd(u);
    core->deleteUpdObj(u);
    return;
  }
  core->endUpdate(u);
  core->CMDComplete(u);
  core->deleteUpdObj(u);
}
