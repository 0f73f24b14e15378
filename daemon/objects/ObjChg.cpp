// The registry write rule, the handle arrays, the thread's trees and the
// engine work of change propagation.
#include "morvane/objects/ObjChg.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/shell/ZENOR_die.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {
// Row 13: "2621-013 Command not allowed - replication can not be started."
constexpr int kReplicationRefused = 13;
// An empty array for every empty list written (element_count 0).
qn_array_t gEmptyArray{};
}  // namespace

cu_error_t* registryWrite(const char* function, bool Repl, bool Tarn,
                          const std::function<void(moxa_rmf2v::RMVerUpd&)>& stage) {
  if (!Repl) return nullptr;
  ObjectCore* core = objectCore();
  cu_error_t* error = nullptr;
  moxa_rmf2v::RMVerUpd* reg = core != nullptr ? core->registry() : nullptr;
  if (core == nullptr || !core->updAllowed(Tarn) || reg == nullptr) {
    error = pkgError(kReplicationRefused, kReplicationRefused, function, __LINE__, __FILE__, nullptr);
  } else {
    try {
      stage(*reg);
    } catch (const std::exception& e) {
      core->setUpdInvalid(true);
      tarnTrace(1, "%s: registry refused the change: %s", function, e.what());
      error = moxa_rmf::RMMapExceptionToError(e);
    }
  }
  if (error != nullptr && Tarn) {
    cu_rel_error_1(error);
    return nullptr;
  }
  return error;
}

bool registryStage(const char* function, bool Repl, const std::function<void(moxa_rmf2v::RMVerUpd&)>& stage) {
  if (!Repl) return false;
  ObjectCore* core = objectCore();
  moxa_rmf2v::RMVerUpd* reg = core != nullptr ? core->registry() : nullptr;
  if (reg == nullptr) return false;
  try {
    stage(*reg);
    return true;
  } catch (const std::exception& e) {
    core->setUpdInvalid(true);
    tarnTrace(1, "%s: registry refused the change: %s", function, e.what());
    return false;
  }
}

qn_array_t* emptyHandleArray() { return &gEmptyArray; }

qn_array_t* bldHandleArray(const ResBasePtrList* list) {
  if (list == nullptr || list->empty()) return emptyHandleArray();
  const std::size_t n = list->size();
  auto* a = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + n * sizeof(qn_value_t)));
  if (a == nullptr) ZENOR_die(1, __LINE__, __FILE__, "handle array");
  a->element_count = static_cast<std::uint32_t>(n);
  std::size_t i = 0;
  for (ResBase* o : *list) a->elements[i++].rh = const_cast<qn_resource_handle*>(o->getRsrcHndl());
  return a;
}

void freeHandleArray(qn_array_t* array) {
  if (array != nullptr && array != &gEmptyArray) std::free(array);
}

cu_error_t* writeHandleArray(const char* function, bool Repl, bool Tarn, std::uint32_t objType,
                             const qn_resource_handle& handle, std::uint32_t attr,
                             const ResBasePtrList* list) {
  if (!Repl) return nullptr;
  qn_array_t* array = bldHandleArray(list);
  cu_error_t* e = registryWrite(function, Repl, Tarn, [&](moxa_rmf2v::RMVerUpd& reg) {
    rm_attribute_value v{};
    v.rm_attribute_id = attr;
    v.rm_data_type = QN_RSRC_HANDLE_PTR_ARRAY;
    v.rm_value.array = array;
    reg.chgResource(objType, &handle, &v, 1);
  });
  freeHandleArray(array);
  return e;
}

std::vector<ResBase*> takeList(ResBasePtrList* list) {
  std::vector<ResBase*> v;
  if (list != nullptr) {
    v.assign(list->begin(), list->end());
    delete list;
  }
  return v;
}

TreeList& Trees() {
  thread_local TreeList trees;
  return trees;
}

void reportTrees(TreeList& trees) {
  if (trees.empty()) return;
  if (ObjectCore* core = objectCore()) {
    informTrees(core->engineEnabled(), trees, true);
    return;
  }
  while (!trees.empty()) {
    Root* root = trees.front();
    trees.pop_front();
    root->decRef(false);
  }
}

void flagTreeChanged(ResBase* obj) {
  if (obj == nullptr) return;
  RG* group = obj->getKind() == RESGROUP ? static_cast<RG*>(obj) : obj->getRG();
  Root* root = group != nullptr ? group->getRoot() : obj->getRoot();
  if (root != nullptr) root->setChanged();
}

void flagTargetingTrees(ResBase* obj) {
  if (obj == nullptr) return;
  ResBasePtrList* rels = obj->getPtr(TGTS_OF, false, false);
  if (rels == nullptr) return;
  for (ResBase* rel : *rels) flagTreeChanged(rel);
  delete rels;
}

void queueEngineWork(ResBase* obj, int selector, bool parmB) {
  ObjectCore* core = obj != nullptr ? objectCore() : nullptr;
  if (core == nullptr) return;
  workparm_t parm{};
  parm.b = parmB;
  core->queueWork(obj, selector, false, parm);
}
