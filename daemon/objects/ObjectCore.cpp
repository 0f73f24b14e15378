/*
 * Publishes one process-wide ObjectCore pointer and ties it to its helpers: setting a core also
 * makes it the default class directory and installs coreNamer for move targets. The pointer is
 * atomic, so it can change while other threads read it, and a reader must be ready for null. Two
 * checks on single objects follow: deleting a resource with no core involved, and admitting a
 * dynamically selected one to its container.
 */
#include "morvane/objects/ObjectCore.h"

#include <atomic>
#include <string>

#include "IString.h"
#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/classes/MoveState.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"

namespace {

std::atomic<ObjectCore*> gObjectCore{nullptr};

// The move target's engine name, from the core object's lists.
bool coreNamer(const qn_resource_handle* handle, std::string* name) {
  // The group list is searched before the managed resources; false means no core is set or neither
  // list holds the handle.
  ObjectCore* core = objectCore();
  if (core == nullptr) return false;
  ResBase* obj = core->findRsrcByRH(LISTRG, handle, false);
  if (obj == nullptr) obj = core->findRsrcByRH(LISTMGDRSRC, handle, false);
  if (obj == nullptr) return false;
  IString text;
  ZENOR_WEXA::getName2(obj, text, nullptr, false, false, false);
  // Until the bridge names objects, the object's own name stands in.
  const char* own = obj->getNameConst();
  *name = !text.empty() ? text.c_str() : (own != nullptr ? own : "");
  return true;
}

}  // namespace

ObjectCore* objectCore() { return gObjectCore.load(); }

void setObjectCore(ObjectCore* core) {
  gObjectCore.store(core);
  setDefaultClassDirectory(core);
  zenor_movestate_t::setDefaultTargetNamer(&coreNamer);
}

// The compare-exchange clears only a core that is still current. If another core has been set
// since, both the pointer and the class directory stay with the newer one.
void clearObjectCore(ObjectCore* core) {
  ObjectCore* expected = core;
  if (gObjectCore.compare_exchange_strong(expected, nullptr)) setDefaultClassDirectory(nullptr);
}

bool delResWithoutCore(Resource* pRes) {
  if (pRes == nullptr || pRes->isZENORObj()) return false;
  if (!pRes->notReferenced(false)) return false;
  return pRes->deleteSelf();
}

bool ObjectCore::verifyDynamicSelectRes(ResBase* pRes, ResBase* pContainerRes) {
  if (pRes == nullptr || pContainerRes == nullptr) return false;
  bool accepted = true;
  if (pContainerRes->getKind() == EQUIVALENCY) {
    const std::string memberClass = static_cast<Equivalency*>(pContainerRes)->getMbrClass();
    ClassInfo* cls = findClassByName(memberClass.c_str());
    // Only the low 16 bits are compared with the class id. This check is for equivalencies; other
    // container kinds go straight to the next one.
    const auto classId = static_cast<std::uint32_t>(cu_get_resource_class_id(pRes->getRsrcHndl()) & 0xFFFFu);
    accepted = cls != nullptr && cls->getClassId() == classId;
  }
  if (accepted) {
    ResBase* known = findRsrcByRH(LISTMGDRSRC, pRes->getRsrcHndl(), false);
    if (known != nullptr && known->getKind(true) == RESOURCE && static_cast<Resource*>(known)->isMgdRes())
      accepted = false;
  }
  if (!accepted) {
    tarnTrace(2, "selection: %s may not be a member of %s", pRes->getNameConst(),
              pContainerRes->getNameConst());
    ResBase::addInvalidMember(pContainerRes, pRes);
  }
  return accepted;
}
