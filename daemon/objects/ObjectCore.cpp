#include "morvane/objects/ObjectCore.h"

#include <atomic>
#include <string>

#include "IString.h"
#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/MoveState.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"

namespace {

std::atomic<ObjectCore*> gObjectCore{nullptr};

// The move target's engine name, from the core object's lists.
bool coreNamer(const qn_resource_handle* handle, std::string* name) {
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

void clearObjectCore(ObjectCore* core) {
  ObjectCore* expected = core;
  if (gObjectCore.compare_exchange_strong(expected, nullptr)) setDefaultClassDirectory(nullptr);
}

bool delResWithoutCore(Resource* pRes) {
  if (pRes == nullptr || pRes->isZENORObj()) return false;
  if (!pRes->notReferenced(false)) return false;
  return pRes->deleteSelf();
}
