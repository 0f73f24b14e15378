#include "morvane/tarnapi/TarnCore.h"

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/tarnapi/TarnResource.h"

#include <atomic>

namespace {
std::atomic<TarnCore*> gCore{nullptr};
}  // namespace

TarnCore* tarnCore() {
  if (TarnCore* c = gCore.load()) return c;
  ZENOR* z = gpZENOR.load();
  if (z == nullptr) return nullptr;
  // The core object lives for the daemon's life; so does its form here.
  static ZenorTarnCore* form = new ZenorTarnCore(z);
  return form;
}
void setTarnCore(TarnCore* core) { gCore.store(core); }

void ZenorTarnCore::addClassInfo(ClassInfo* info) {
  core_->mapInsert(info->getClassId(), info);
  core_->mapInsert(std::string(info->getClsName()), info);
}

bool ZenorTarnCore::isManagedResource(ResBase* obj) {
  return obj != nullptr && static_cast<Resource*>(obj)->isMgdRes();
}

TarnResource* ZenorTarnCore::newManagedResource(const qn_resource_handle* handle, ClassInfo* cls) {
  if (handle == nullptr || cls == nullptr) return nullptr;
  // Its type is the handle's until its first events tell it (a floating
  // resource's may then turn out concurrent).
  auto* r = new Resource(ZENOR::isAFixedRsrc(handle) ? RSRC_FIXED : RSRC_FLOATING);
  r->setRsrcHndl(handle);
  r->setClassInfo(cls);
  core_->enqueue(LISTMGDRSRC, r);
  return tarnLinkOf(r);
}

bool ZenorTarnCore::groupIsEmpty(ResBase* group) {
  ResBasePtrList* members = group->getPtr(MBRS, false, false);
  const bool empty = members == nullptr || members->empty();
  delete members;
  return empty;
}
