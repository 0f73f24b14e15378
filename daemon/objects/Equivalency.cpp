/*
 * Tracks whether a group of members is large enough to be valid by comparing its member count with
 * a minimum, and tells the objects that target it when it stops or starts being empty. incMembCnt
 * and decMembCnt work out both edges under its_Lock and adjust the invalid count once their guard
 * is gone; changeEqObj settles the same count when the minimum itself moves. A `locked` argument
 * of true says that the caller already holds its_Lock.
 */
#include "morvane/objects/Equivalency.h"

#include <cstring>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"

Equivalency::Equivalency(std::uint32_t minimum, ResSelPolicy policy)
    : its_Minimum(minimum), its_Policy(policy) {
  setKind(EQUIVALENCY);
  // With no members yet the minimum is not reached, and this one unit stands for that; incMembCnt
  // takes it back when the minimum is met.
  its_InvalidCt.store(1);
}
Equivalency::~Equivalency() {
  // Its invalid members forget it while it is whole.
  leaveInvalidLinks();
}

void Equivalency::incInvalidCnt(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  its_InvalidCt.fetch_add(1);
}

void Equivalency::decInvalidCnt(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  its_InvalidCt.fetch_sub(1);
}

void Equivalency::incInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) incInvalidCnt(locked);
}

void Equivalency::decInvalidCnt(int n, bool locked) {
  for (int i = 0; i < n; ++i) decInvalidCnt(locked);
}

void Equivalency::incMembCnt(int n, bool locked) {
  bool reachesMinimum = false;
  {
    ObjLockUnlessHeld g(its_Lock, locked);
    unsigned before = its_MbrCnt.load();
    unsigned after = static_cast<unsigned>(static_cast<int>(before) + n);
    std::uint32_t min = its_Minimum.load();
    bool first = before == 0 && after != 0;
    // With a minimum of 2, going from 1 to 3 members crosses it, while 3 to 4 does not, so one
    // crossing gives back one unit.
    reachesMinimum = before < min && after >= min;
    its_MbrCnt.store(after);
    if (first) {
      if (ResBasePtrList* rels = getPtr(TGTS_OF, true, false)) {
        // One unit per object whatever n is: 0 to 3 members still passes on 1. `locked` is false
        // because the lock held here is this object's, not theirs.
        for (ResBase* r : *rels) r->incMembCnt(1, false);
        delete rels;
      }
      // The groups allowed on it have nodes now: each gives its
      // allowed-node unit back (once, whoever tells it first).
      if (ResBasePtrList* groups = getPtr(RG_ALLOWEDNODES, true, false)) {
        for (ResBase* g2 : *groups)
          if (g2->getKind() == RESGROUP) static_cast<RG*>(g2)->releaseAllowedNodeUnit();
        delete groups;
      }
    }
  }
  // Runs after the guard's scope, as decInvalidCnt takes its_Lock itself when `locked` is false.
  if (reachesMinimum) decInvalidCnt(locked);
}

bool Equivalency::decMembCnt(int n, bool locked) {
  bool last = false;
  bool dropsBelow = false;
  {
    ObjLockUnlessHeld g(its_Lock, locked);
    unsigned before = its_MbrCnt.load();
    // Stops at 0 instead of wrapping round: 2 members less 5 gives 0.
    unsigned after = before >= static_cast<unsigned>(n) ? before - static_cast<unsigned>(n) : 0;
    std::uint32_t min = its_Minimum.load();
    last = before != 0 && after == 0;
    dropsBelow = before >= min && after < min;
    // Stored before the objects below are told, since a managed relationship recounts its
    // supporters by asking them for their member counts.
    its_MbrCnt.store(after);
    if (last) {
      if (ResBasePtrList* rels = getPtr(TGTS_OF, true, false)) {
        for (ResBase* r : *rels) r->decMembCnt(1, false);
        delete rels;
      }
    }
  }
  if (dropsBelow) incInvalidCnt(locked);
  return last;
}

bool Equivalency::keepsList(ObjChg_t type) const {
  return type == INVALID_RES || type == EQV_RMVDMBRS || ResBase::keepsList(type);
}

bool Equivalency::copyKeeps(ObjChg_t type, ResBase* element) {
  return type != MBRS || element->getKind(true) != RESOURCE || element->getHasInfo();
}

bool Equivalency::hasPtr(ObjChg_t type, bool locked) {
  if (type == INVALID_RES) return ownListSize(INVALID_RES, locked) != 0;
  if (type < 0 || type >= CHG_MAX) return false;
  if (!ResBase::keepsList(type)) return false;
  return getSize(type, locked) != 0;
}

void Equivalency::getTrees(TreeList& trees, ResBase* pRes) {
  if (pRes == this) return;
  for (ObjChg_t kind : {TGTS_OF, RG_ALLOWEDNODES}) {
    if (ResBasePtrList* l = getPtr(kind, false, false)) {
      for (ResBase* o : *l) o->getTrees(trees, nullptr);
      delete l;
    }
  }
  // When called on behalf of another object the duplicates stay in, for that caller to remove, as
  // Node::getTrees does after its last list.
  if (pRes == nullptr) Root::removeDuplicates(trees);
}

std::string Equivalency::getMbrClass() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_MbrClass;
}
void Equivalency::setMbrClass(const char* className) {
  ObjLockUnlessHeld g(its_Lock, false);
  its_MbrClass = className != nullptr ? className : "";
}
std::string Equivalency::getSelectStr() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_SelectStr;
}
void Equivalency::setSelectStr(const char* selection) {
  ObjLockUnlessHeld g(its_Lock, false);
  its_SelectStr = selection != nullptr ? selection : "";
}

// A null or empty name or class, a minimum of 0 and null pointers leave their part as it is. A
// member list wins over a selection and counts as a change even if it holds the same members.
bool Equivalency::changeEqObj(const char* name, const char* memberClass, const ResBasePtrList* memberList,
                              const char* selection, ResSelPolicy policy, std::uint32_t minimum,
                              const qn_array_t* subscription) {
  bool changed = false;
  if (name != nullptr && name[0] != '\0') {
    const char* now = getNameConst();
    if (now == nullptr || std::strcmp(now, name) != 0) {
      setName(name);
      changed = true;
    }
  }
  std::uint16_t classId = getMbrClassId();
  if (memberClass != nullptr && memberClass[0] != '\0' && getMbrClass() != memberClass) {
    setMbrClass(memberClass);
    changed = true;
  }
  // Looked up after the class name is set, so the id belongs to the new class; if the class is not
  // found, the id read above stays.
  if (ObjectCore* core = objectCore()) {
    if (ClassInfo* info = core->findClassByName(getMbrClass().c_str()))
      classId = static_cast<std::uint16_t>(info->getClassId());
  }
  if (its_Policy.exchange(policy) != policy) changed = true;
  if (minimum != 0 && minimum != its_Minimum.load()) {
    // Valid while the usable members reach the minimum: the move of the
    // threshold across the member count moves the invalid count.
    bool becomesInvalid = false;
    bool becomesValid = false;
    {
      ObjLockUnlessHeld g(its_Lock, false);
      // Count and minimum are compared under one lock, so no member change falls between them.
      // With 3 members, moving the minimum from 2 to 4 makes it invalid, and from 4 to 3 valid.
      const std::uint32_t count = its_MbrCnt.load();
      const std::uint32_t before = its_Minimum.exchange(minimum);
      becomesInvalid = count >= before && count < minimum;
      becomesValid = count < before && count >= minimum;
    }
    if (becomesInvalid) incInvalidCnt(false);
    if (becomesValid) decInvalidCnt(false);
    changed = true;
  }
  if (memberList != nullptr) {
    // Members in place of a selection: the selection's registrations end.
    const bool selecting = isSelect();
    updMbrs(new ResBasePtrList(*memberList), classId);
    if (selecting) unreg(false);
    changed = true;
  } else if (selection != nullptr) {
    if (getSelectStr() != selection) {
      updSelStr(selection, classId);
      changed = true;
    }
  }
  if (subscription != nullptr) setSubscription(subscription);
  return changed;
}
