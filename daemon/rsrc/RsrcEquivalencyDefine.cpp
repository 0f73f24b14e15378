// Definition and removal of equivalencies on the master.
#include <exception>
#include <vector>

#include "RsrcEquivalencyParts.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyEqu.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {

using namespace equ;

namespace {

const qn_resource_handle kZeroHandle{};

void answerDefine(moxa_rmf2v::RMDefineResourceResponse* response, const qn_resource_handle* handle,
                  const cu_error_t* error) {
  response->addResourceHandle(handle, error);
  response->complete();
}

// The registry row of a definition: the handle, the variety (the class's
// one: a row without it would make a control point of variety 0, to which
// no attribute applies), then the attributes given (2 to 9) in identifier
// order, with the values the client gave.
std::vector<rm_attribute_value> definitionRow(const qn_resource_handle* handle, std::uint32_t variety,
                                              const rm_attribute_value* values, std::uint32_t count) {
  std::vector<rm_attribute_value> row;
  rm_attribute_value key{};
  key.rm_attribute_id = kHandle;
  key.rm_data_type = QN_RSRC_HANDLE_PTR;
  key.rm_value.rh = const_cast<qn_resource_handle*>(handle);
  row.push_back(key);
  rm_attribute_value kind{};
  kind.rm_attribute_id = kVariety;
  kind.rm_data_type = QN_UINT32;
  kind.rm_value.u32 = variety;
  row.push_back(kind);
  for (rm_attribute_id_t id = kName; id < kAttrCount; ++id)
    for (std::uint32_t i = 0; i < count; ++i)
      if (values[i].rm_attribute_id == id) row.push_back(values[i]);
  return row;
}

}  // namespace

void EquivalencyRccp::defineResource(moxa_rmf2v::RMDefineResourceResponse* response,
                                     const rm_attribute_value* values, std::uint32_t count,
                                     const qn_structured_data*) {
  ZENOR* z = zenor();
  const cmd_allowed_t allowed = z != nullptr ? z->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  if (Error e = refusal(allowed, __func__, __LINE__)) return answerDefine(response, &kZeroHandle, e.get());

  EquDef def;
  if (Error e = readDefinition(*z, values, count, true, def))
    return answerDefine(response, &kZeroHandle, e.get());
  if (Error e = requiredMissing(def)) return answerDefine(response, &kZeroHandle, e.get());

  UpdObj* update = gpUpdCtl != nullptr ? gpUpdCtl->newUpdObj(COMMAND_UPD, nullptr) : nullptr;
  if (update == nullptr || !begun(update, gpUpdCtl->bgnUpdate(update))) {
    Error e = msgError(kMsgNoReplication, __func__, __LINE__);
    return answerDefine(response, &kZeroHandle, e.get());
  }
  ResBasePtrList members;
  Error warning(zenor_config::verifyEquObj(*z, def.name, def.memberClass, def.members, def.selection,
                                           def.policy, def.minimum, &members, nullptr, false,
                                           ObjectCore::VERIFY_NORMAL));
  if (warning && !isWarning(warning.get())) {
    z->releaseRsrcList(&members);
    gpUpdCtl->cancelUpd(update);
    gpUpdCtl->deleteUpdObj(update);
    return answerDefine(response, &kZeroHandle, warning.get());
  }

  bool inUpdate = true;  // begun and not yet ended
  qn_resource_handle handle{};
  Equivalency* made = nullptr;
  // The object built for a definition that is not stored goes again, and
  // the members made for it with their last link.
  auto unmake = [&made] {
    if (made == nullptr) return;
    made->objUnDef(false);
    made = nullptr;
  };
  try {
    handle = makeResourceHandles(z->getMyNodeNum(), 0, 1);
    // The object, and the registrations of its selection, before the row:
    // an equivalency whose selection cannot be registered (an attribute or
    // a form its members' manager does not know) would never have a
    // member, so it is refused with nothing stored.
    Error built(zenor_config::createEquObj(*z, &handle, def.name, def.memberClass, def.selection,
                                           static_cast<ResSelPolicy>(def.policy), def.minimum, &members, made,
                                           false));
    members.clear();  // linked to the object now
    if (built) {
      tarnTrace(1, "EquivalencyRccp::defineResource: %s: selection not registered: refused", def.name);
      unmake();
      gpUpdCtl->cancelUpd(update);
      gpUpdCtl->deleteUpdObj(update);
      return answerDefine(response, &kZeroHandle, built.get());
    }
    std::vector<rm_attribute_value> row = definitionRow(&handle, def.variety, values, count);
    moxa_rmf2v::RMVerUpd* reg = gpUpdCtl->registry();
    if (reg == nullptr) throw std::runtime_error("no versioned registry");
    reg->addResource(kObjEquivalency, &handle, row.data(), static_cast<std::uint32_t>(row.size()));
    inUpdate = false;
    const int rc = gpUpdCtl->endUpdate(update);
    if (!committed(update, rc)) {
      unmake();
      gpUpdCtl->deleteUpdObj(update);
      Error e = msgError(kMsgNotCommitted, __func__, __LINE__);
      return answerDefine(response, &handle, e.get());
    }
    // The framework made the control point during the commit.
    EquivalencyRcp* rcp = findEquRcp(&handle);
    if (rcp != nullptr) rcp->setpEqu(made);
    made->setColor(static_cast<int>(def.color));
    answerDefine(response, &handle, warning.get());
    reportDefined(kDynResourceDefined);
    if (def.color != 0 && isPeerNodeClass(def.memberClass)) colourMembers(made, made->getColor(), false);
    gpUpdCtl->CMDComplete(update);
    gpUpdCtl->deleteUpdObj(update);
  } catch (...) {
    Error e = currentError();
    z->releaseRsrcList(&members);
    if (inUpdate) {
      unmake();
      gpUpdCtl->cancelUpd(update);
    }
    gpUpdCtl->deleteUpdObj(update);
    if (!response->isComplete()) answerDefine(response, &handle, e.get());
  }
}

void EquivalencyRccp::undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response,
                                        const qn_resource_handle* handles, std::uint32_t count,
                                        const qn_structured_data*) {
  ZENOR* z = zenor();
  const cmd_allowed_t allowed = z != nullptr ? z->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  if (Error e = refusal(allowed, __func__, __LINE__)) {
    response->addHandleResponse(&kZeroHandle, e.get());
    response->complete();
    return;
  }
  UpdObj* update = gpUpdCtl != nullptr ? gpUpdCtl->newUpdObj(COMMAND_UPD, nullptr) : nullptr;
  if (update == nullptr || !begun(update, gpUpdCtl->bgnUpdate(update))) {
    Error e = msgError(kMsgNoReplication, __func__, __LINE__);
    response->addHandleResponse(&kZeroHandle, e.get());
    response->complete();
    return;
  }

  TreeList trees;
  bool failed = false;
  std::uint32_t found = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (findEquRcp(&handles[i]) == nullptr) {
      Error e = commonError(moxa_rmf::RM_E_RSRC_HANDLE, __func__, __LINE__);
      response->addHandleResponse(&handles[i], e.get());
      failed = true;
      continue;
    }
    ++found;
    if (EquRef eq = findEquivalency(*z, &handles[i])) eq->getTrees(trees, nullptr);
  }
  bool locked = false;
  if (!failed && found > 0) {
    locked = gpWEXAQ == nullptr || lockTrees(*gpWEXAQ, trees, false);
    if (!locked) {
      Error e = msgError(kMsgOnline, __func__, __LINE__);
      response->addHandleResponse(&kZeroHandle, e.get());
      failed = true;
    }
  }

  // What this undefine marked, so that a failure puts it back.
  std::vector<EquRef> staged;
  bool inUpdate = true;
  if (!failed) {
    moxa_rmf2v::RMVerUpd* reg = gpUpdCtl->registry();
    for (std::uint32_t i = 0; i < count && !failed; ++i) {
      EquivalencyRcp* rcp = findEquRcp(&handles[i]);
      if (rcp == nullptr) {
        Error e = commonError(moxa_rmf::RM_E_RSRC_HANDLE, __func__, __LINE__);
        response->addHandleResponse(&handles[i], e.get());
        failed = true;
        break;
      }
      EquRef eq = findEquivalency(*z, &handles[i]);
      Error e;
      if (eq) {
        e.reset(eq->delfromReg(true, false));
        staged.push_back(std::move(eq));
      } else {
        // A row without an object (never built here) still goes.
        try {
          if (reg == nullptr) throw std::runtime_error("no versioned registry");
          reg->delResource(kObjEquivalency, &handles[i]);
        } catch (...) {
          e = currentError();
        }
      }
      if (e) {
        response->addHandleResponse(&handles[i], e.get());
        failed = true;
      }
    }
    if (!failed) {
      inUpdate = false;
      if (!committed(update, gpUpdCtl->endUpdate(update))) {
        Error e = msgError(kMsgNotCommitted, __func__, __LINE__);
        response->addHandleResponse(&kZeroHandle, e.get());
        failed = true;
      }
    }
  }

  if (failed) {
    if (inUpdate) gpUpdCtl->cancelUpd(update);
    gpUpdCtl->deleteUpdObj(update);
    // Nothing was removed: each equivalency stays as it was, its row
    // still to be deleted by the next undefine.
    for (EquRef& eq : staged) eq->keepAfterFailedDelete();
    staged.clear();
    informTrees(trees);
    response->complete();
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) response->addHandleResponse(&handles[i], nullptr);
  for (EquRef& eq : staged) {
    Equivalency* gone = eq.release();
    gone->objUnDef(false);
    gone->decRef(false);
  }
  gpUpdCtl->CMDComplete(update);
  gpUpdCtl->deleteUpdObj(update);
  informTrees(trees);
  response->complete();
  reportDefined(kDynResourceUndefined);
}

}  // namespace morvane_rsrc
