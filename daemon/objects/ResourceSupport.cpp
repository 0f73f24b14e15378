// Support entries of a managed resource: a resource of a class that names
// support classes stays invalid while a relationship of a required kind
// has no qualifying target of a required class.
#include <algorithm>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/Resource.h"

namespace {

constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;

// The class id a target is counted with, or kNoClass when it does not
// qualify: an equivalency with members (its members' class), a floating
// or concurrent resource, a fixed resource only with members. Runs with no
// lock of the counting resource held.
std::uint32_t qualifyingClass(ResBase* target) {
  if (target == nullptr) return kNoClass;
  if (target->getKind() == EQUIVALENCY) {
    if (target->getMemberCnt() <= 0) return kNoClass;
    std::uint32_t id = kNoClass;
    if (ResBasePtrList* members = target->getPtr(MBRS, false, false)) {
      for (ResBase* m : *members) {
        if (m->getClassInfo() != nullptr) {
          id = m->getClassId();
          break;
        }
      }
      delete members;
    }
    return id;
  }
  if (target->getKind() != RESOURCE) return kNoClass;
  auto* r = static_cast<Resource*>(target);
  if (r->getClassInfo() == nullptr) return kNoClass;
  std::uint32_t type = r->getType();
  if (type == RSRC_FLOATING || type == RSRC_CONCURRENT) return r->getClassId();
  if (type == RSRC_FIXED && r->getMemberCnt() > 0) return r->getClassId();
  return kNoClass;
}

}  // namespace

void Resource::setpClsInfo(ClassInfo* cls) {
  if (cls != nullptr) {
    setClassInfo(cls);
  } else {
    makeSupportEntries(nullptr);
  }
}

void Resource::makeSupportEntries(ClassInfo* cls) {
  std::vector<SupportEntry> entries;
  if (cls != nullptr) {
    const classIdRel* table = cls->getSupportCls();
    std::uint32_t n = cls->getSupportCnt();
    for (std::uint32_t i = 0; table != nullptr && i < n; ++i)
      entries.push_back(SupportEntry{0, table[i].id, table[i].rel});
  }
  ObjLockUnlessHeld g(its_Lock, false);
  its_Support = std::move(entries);
}

void Resource::changeTarget(ManagedRelationship* rel, ResBase* target, bool add) {
  if (rel == nullptr) return;
  countSupport(rel->getRelType().Rel, {qualifyingClass(target)}, add);
}

void Resource::validRelationship(ManagedRelationship* rel, bool add) {
  if (rel == nullptr) return;
  std::vector<std::uint32_t> ids;
  if (ResBasePtrList* members = rel->getPtr(MBRS, false, false)) {
    for (ResBase* m : *members) ids.push_back(qualifyingClass(m));
    delete members;
  }
  countSupport(rel->getRelType().Rel, ids, add);
}

void Resource::countSupport(Relationship kind, const std::vector<std::uint32_t>& classIds, bool add) {
  ObjLockUnlessHeld g(its_Lock, false);
  if (its_Support.empty()) return;
  bool unsupported = false;
  for (SupportEntry& e : its_Support) {
    if (e.rel != kind) continue;
    for (std::uint32_t id : classIds) {
      if (id == kNoClass || id != e.classId) continue;
      if (add)
        ++e.count;
      else if (e.count > 0)
        --e.count;
    }
    if (e.count == 0) unsupported = true;
  }
  if (its_Supported && unsupported) {
    its_Supported = false;
    incInvalidCnt(true, false);
  } else if (!its_Supported && !unsupported) {
    its_Supported = true;
    decInvalidCnt(true);
  }
}

bool Resource::isSupported() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_Supported;
}

std::vector<Resource::SupportEntry> Resource::getSupport() {
  ObjLockUnlessHeld g(its_Lock, false);
  return its_Support;
}
