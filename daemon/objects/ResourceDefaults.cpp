// The relationships the daemon makes for a managed resource by itself: the
// default dependencies from the class start sequences of a group's members,
// and the dependency of a storage resource on its container.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/ZENORError.h"

namespace {

constexpr char kUnknownClassName[] = "Unknown";

// The start sequence of a class (empty without class information).
std::vector<std::uint16_t> startSequence(ClassInfo* cls) {
  std::vector<std::uint16_t> seq;
  if (cls == nullptr) return seq;
  std::uint32_t count = 0;
  std::uint16_t* ids = nullptr;
  cls->getStartSeq(count, ids);
  if (ids != nullptr) seq.assign(ids, ids + count);
  delete[] ids;
  return seq;
}

// Makes one internal DependsOn relationship from `source` to `targets`.
void makeDefaultDependency(ObjectCore* core, Resource* source, const ResBasePtrList& targets) {
  ManagedRelationship* made = nullptr;
  cu_error_t* e = core->createRelObj(nullptr, source->getRsrcHndl(), DEPENDSON, NOCONDITION, nullptr,
                                     &targets, source, &made, false);
  if (e != nullptr) {
    tarnTrace(1, "default dependency of %s not made (%u)",
              source->getNameConst() != nullptr ? source->getNameConst() : "(no name)",
              ZENOR_get_error_num(e));
    cu_rel_error_1(e);
    return;
  }
  if (made != nullptr) made->setZENORObj(true);
}

}  // namespace

std::uint32_t Resource::getClassId() {
  ClassInfo* cls = its_pClass.load();
  return cls != nullptr ? cls->getClassId() : ResBase::getClassId();
}

char* Resource::getClassName() { return strdup(getClassName(true)); }

const char* Resource::getClassName(bool) {
  ClassInfo* cls = its_pClass.load();
  return cls != nullptr ? cls->getClsName() : kUnknownClassName;
}

void Resource::mkDftStartAfter() {
  ObjectCore* core = objectCore();
  if (core == nullptr) return;
  const std::uint32_t myClass = getClassId();
  const std::vector<std::uint16_t> mySeq = startSequence(getClassInfo());
  RG* group = getRG();
  ResBasePtrList* members = group != nullptr ? group->getPtr(MBRS, false, false) : nullptr;
  if (members == nullptr) return;
  ResBasePtrList mine;
  for (ResBase* m : *members) {
    if (m->getKind(true) != RESOURCE) continue;
    auto* member = static_cast<Resource*>(m);
    for (std::uint16_t id : startSequence(member->getClassInfo())) {
      if (id != myClass) continue;
      ResBasePtrList toMe{this};
      makeDefaultDependency(core, member, toMe);
    }
    for (std::uint16_t id : mySeq)
      if (id == member->getClassId()) mine.push_back(member);
  }
  delete members;
  if (!mine.empty()) makeDefaultDependency(core, this, mine);
}

void Resource::joinDefaultStorageGroup() {
  ObjectCore* core = objectCore();
  RG* storage = core != nullptr ? core->getDefaultRG() : nullptr;
  if (storage == nullptr || getRG() != nullptr || !ClassInfo::isStorageResource(getClassInfo())) return;
  if (!getRGName().empty()) return;
  storage->chgResinList(CHG_ADD, MBRS, this, false, false);
  {
    // While it had no group an invalid resource gave no group its unit:
    // the group takes it now, under the resource's lock so that no edge
    // passes meanwhile (its valid edge later takes it back from the group).
    Root* root = storage->getRoot();
    ObjLockUnlessHeld g(its_Lock, false);
    its_pRG = storage;
    its_pRoot = root;
    if (!its_UsePreliminaryCt.load() && its_InvalidCt.load() > 0)
      static_cast<ResBase*>(storage)->incInvalidCnt(1, false);
  }
  setRsrcPolicy(ANY);
  setMgdRes(true);
  setZENORObj(true);
}

void Resource::scheduleContainerRelationship(const qn_resource_handle& container) {
  ObjectCore* core = objectCore();
  if (core == nullptr || !core->hasWorker(ObjectCore::WorkerThread::kTimer)) {
    tarnTrace(1, "container relationship of %s not made: no timer worker",
              getNameConst() != nullptr ? getNameConst() : "(no name)");
    return;
  }
  // The placeholder carries the item: no handle, this resource's handle as
  // its source; it goes once the item has run.
  auto* carrier = new ManagedRelationship(nullptr, getRsrcHndl(), DEPENDSON, NOCONDITION, nullptr);
  carrier->setZENORObj(true);
  workparm_t parm{};
  parm.rh = container;
  if (!core->scheduleWork(ObjectCore::WorkerThread::kTimer, carrier, REL_WORK_CONTAINER, false, parm, {}))
    carrier->deleteSelf();
}
