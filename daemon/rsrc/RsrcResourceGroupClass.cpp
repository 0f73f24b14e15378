// The group classes' class control point: definition and removal on the
// master, the commit call-backs every node runs, and the resource control
// points of the stored rows.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <qn/node_log.h>

#include "RsrcAttrFamily.h"
#include "RsrcGroupDefinition.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {
namespace {

using group::msgError;

// Bit of the stored operational flags that lets the other nodes build and
// remove their group objects in the commit call-backs.
constexpr std::uint32_t kOpFlagPeerObjects = 0x40;

constexpr rm_attribute_id_t kDynResourceDefined = 0;
constexpr rm_attribute_id_t kDynResourceUndefined = 1;

const qn_resource_handle kZeroHandle{};

bool committedUpd(int endRc, const UpdObj* u) {
  return endRc != UPD_INVALID_RC && endRc != UPD_CANCEL_RC && u != nullptr && u->getRC() == UPD_SUCCESSFUL_RC;
}

// Whether the other nodes keep their group objects in step with the
// commits (the operational flags as the registry holds them).
bool peersBuildObjects() { return (gOpFlagsInRegistry.load() & kOpFlagPeerObjects) != 0; }

// Out of gpRcpGlobalTable, so that no writer from the engine side reaches
// a control point being removed. True when it was listed (or there is no
// table).
bool takeOutOfGlobalTable(RsrcRcp* rcp) {
  if (gpRcpGlobalTable == nullptr) return true;
  return gpRcpGlobalTable->erase(rcp, true, false);
}

void putBackIntoGlobalTable(RsrcRcp* rcp) {
  if (gpRcpGlobalTable != nullptr) gpRcpGlobalTable->push_back(rcp);
}

ResourceGroupRcp* groupRcp(moxa_rmf2v::RMRcp* rcp) { return dynamic_cast<ResourceGroupRcp*>(rcp); }

// Whether options {QN_UINT32 1} ask for the trees to be taken by force.
bool forced(const qn_structured_data* options) {
  return options != nullptr && options->element_count >= 1 && options->elements[0].data_type == QN_UINT32 &&
         options->elements[0].value.u32 == 1;
}

bool activeState(tarn_opstate_t s) {
  return s == TARN_OPSTATE_ONLINE || s == TARN_OPSTATE_PENDING_ONLINE || s == TARN_OPSTATE_PENDING_OFFLINE ||
         s == TARN_OPSTATE_STUCK_ONLINE;
}

// Whether the group, or a member of it or of a group nested in it, is
// online or on its way. The engine grants a lock on a group at rest, online
// or not, so the tree lock alone does not keep an online group from going.
bool holdsOnline(RG* group, int depth = 0) {
  if (group == nullptr || depth > 64) return false;
  if (activeState(group->getRGState())) return true;
  std::unique_ptr<ResBasePtrList> members(group->getPtr(MBRS, false, false));
  if (members == nullptr) return false;
  for (ResBase* m : *members) {
    if (m->getKind(false) != RESOURCE) continue;
    auto* r = static_cast<Resource*>(m);
    if (RG* nested = r->RsrcToRG()) {
      if (holdsOnline(nested, depth + 1)) return true;
    } else if (activeState(r->getState(true))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ResourceGroupRccp::lockTrees(TreeList& trees, bool force) {
  return gpWEXAQ == nullptr || ::lockTrees(*gpWEXAQ, trees, force);
}

void ResourceGroupRccp::informTrees(TreeList& trees) {
  if (trees.empty()) return;
  if (gpWEXAQ != nullptr) {
    ::informTrees(*gpWEXAQ, trees, true);
    return;
  }
  // No engine queue: only the list's references go.
  while (!trees.empty()) {
    Root* root = trees.front();
    trees.pop_front();
    root->decRef(false);
  }
}

void ResourceGroupRccp::defineResource(moxa_rmf2v::RMDefineResourceResponse* response,
                                       const rm_attribute_value* values, std::uint32_t count,
                                       const qn_structured_data*) {
  static const char* const kFunc = "ResourceGroupRccp::defineResource";
  ZENOR* core = gpZENOR.load();
  const int allowed = core != nullptr ? core->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  auto answer = [response](const qn_resource_handle* h, const Error& e) {
    response->addResourceHandle(h, e.get());
    response->complete();
  };
  if (Error e = group::refusal(allowed, kFunc)) return answer(&kZeroHandle, e);

  group::Definition d;
  if (Error e = group::readDefinition(*core, def(), values, count, false, d)) return answer(&kZeroHandle, e);

  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(COMMAND_UPD) : nullptr;
  const int began = ctl != nullptr ? ctl->bgnUpdate(u) : UPD_INVALID_RC;
  if (began == UPD_INVALID_RC || began == UPD_CANCEL_RC) {
    if (ctl != nullptr) ctl->deleteUpdObj(u);
    return answer(&kZeroHandle, msgError(group::kMsgNoReplication, kFunc, __LINE__));
  }

  ResBase* allowedNode = nullptr;
  Error warning = group::verifyNew(*core, d, allowedNode, ObjectCore::VERIFY_NORMAL);
  if (warning && !isNameWarning(warning.get())) {
    ctl->cancelUpd(u);
    ctl->deleteUpdObj(u);
    return answer(&kZeroHandle, warning);
  }

  qn_resource_handle handle{};
  bool inUpdate = true;
  bool needsComplete = false;  // committed, CMDComplete not yet called
  try {
    handle = makeResourceHandles(core->getMyNodeNum(), 0, 1);
    std::vector<rm_attribute_value> row;
    rm_attribute_value key{};
    key.rm_attribute_id = group::kHandle;
    key.rm_data_type = QN_RSRC_HANDLE_PTR;
    key.rm_value.rh = &handle;
    row.push_back(key);
    // The variety is always stored (1, as no client may give it): the
    // control point the commit makes takes its variety from the row, and
    // one of variety 0 refuses every attribute of the class.
    rm_attribute_value variety{};
    variety.rm_attribute_id = group::kVariety;
    variety.rm_data_type = QN_UINT32;
    variety.rm_value.u32 = 1;
    row.push_back(d.value[group::kVariety] != nullptr ? *d.value[group::kVariety] : variety);
    for (rm_attribute_id_t id = group::kVariety + 1; id < group::kAttrCount; ++id)
      if (d.value[id] != nullptr) row.push_back(*d.value[id]);
    ctl->registry()->addResource(getMyObjectId(), &handle, row.data(), static_cast<std::uint32_t>(row.size()),
                                 nullptr);
    inUpdate = false;
    const int ended = ctl->endUpdate(u);
    if (!committedUpd(ended, u)) {
      tarnTrace(1, "%s: %s not committed (%d, %d)", kFunc, d.name, ended, u->getRC());
      ctl->deleteUpdObj(u);
      return answer(&handle, msgError(group::kMsgNotCommitted, kFunc, __LINE__));
    }
    needsComplete = true;
    // The framework made the control point during the commit.
    ResourceGroupRcp* rcp = groupRcp(findRcpByHandle(&handle));
    RG* made = group::build(&handle, d, allowedNode, false, rcp);
    if (made != nullptr) made->setObjectID(getMyObjectId());
    needsComplete = false;
    ctl->CMDComplete(u);
    ctl->deleteUpdObj(u);
  } catch (...) {
    Error e(moxa_rmf::RMMapExceptionToError(std::current_exception()));
    if (inUpdate) ctl->cancelUpd(u);
    // A stored group whose object failed: the update is over all the same.
    if (needsComplete) ctl->CMDComplete(u);
    ctl->deleteUpdObj(u);
    return answer(&handle, e);
  }
  answer(&handle, warning);
  reportDynAttributeValues(&kDynResourceDefined, 1, nullptr);
}

void ResourceGroupRccp::undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response,
                                          const qn_resource_handle* handles, std::uint32_t count,
                                          const qn_structured_data* options) {
  static const char* const kFunc = "ResourceGroupRccp::undefineResources";
  ZENOR* core = gpZENOR.load();
  const int allowed = core != nullptr ? core->cmdAllowed() : CMD_TOO_EARLY;
  if (allowed == CMD_OK && redirected(response)) return;
  auto answer = [response](const qn_resource_handle* h, const Error& e) {
    response->addHandleResponse(h, e.get());
  };
  if (Error e = group::refusal(allowed, kFunc)) {
    answer(&kZeroHandle, e);
    response->complete();
    return;
  }
  const bool force = forced(options);

  UpdCtl* ctl = gpUpdCtl;
  UpdObj* u = ctl != nullptr ? ctl->newUpdObj(COMMAND_UPD) : nullptr;
  const int began = ctl != nullptr ? ctl->bgnUpdate(u) : UPD_INVALID_RC;
  if (began == UPD_INVALID_RC || began == UPD_CANCEL_RC) {
    if (ctl != nullptr) ctl->deleteUpdObj(u);
    answer(&kZeroHandle, msgError(group::kMsgNoReplication, kFunc, __LINE__));
    response->complete();
    return;
  }

  // What an undefine took out of the global table. The control point may
  // be gone once the removal is committed (the framework deletes it then):
  // it is only used again when found again by its handle.
  struct Taken {
    qn_resource_handle handle;
    ResourceGroupRcp* rcp;
    RG* group;
  };
  std::vector<Taken> taken;
  TreeList trees;
  bool failed = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    ResourceGroupRcp* rcp = groupRcp(findRcpByHandle(&handles[i]));
    if (rcp != nullptr && takeOutOfGlobalTable(rcp)) {
      RG* g = rcp->getpRG();
      taken.push_back({handles[i], rcp, g});
      if (g != nullptr) g->getTrees(trees, nullptr);
    } else {
      answer(&handles[i], group::commonErr(moxa_rmf::RM_E_RSRC_HANDLE, kFunc, __LINE__));
      failed = true;
    }
  }
  bool locked = false;
  if (!taken.empty()) {
    locked = lockTrees(trees, force);
    if (!locked) {
      answer(&kZeroHandle, msgError(group::kMsgTreesOnline, kFunc, __LINE__));
      failed = true;
    }
  }
  // An online group goes only when forced; its resources are then left
  // as they are, no longer automated (the removal takes the automation
  // away, not what it started), and the node's log says so once removed.
  std::vector<std::string> leftOnline;
  for (const Taken& t : taken) {
    if (failed || !holdsOnline(t.group)) continue;
    if (!force) {
      answer(&kZeroHandle, msgError(group::kMsgTreesOnline, kFunc, __LINE__));
      failed = true;
    } else {
      tarnTrace(1, "%s: %s removed by force while online: its resources are left as they are", kFunc,
                t.group->getNameConst());
      leftOnline.emplace_back(t.group->getNameConst() != nullptr ? t.group->getNameConst() : "");
    }
  }
  bool inUpdate = true;
  if (!failed) {
    try {
      for (std::uint32_t i = 0; i < count && !taken.empty(); ++i) {
        ResourceGroupRcp* rcp = groupRcp(findRcpByHandle(&handles[i]));
        if (rcp == nullptr) {
          answer(&handles[i], group::commonErr(moxa_rmf::RM_E_RSRC_HANDLE, kFunc, __LINE__));
          failed = true;
          break;
        }
        Error e;
        if (RG* g = rcp->getpRG())
          e.reset(g->delfromReg(true, false, DEL_NONE, nullptr, nullptr));
        else
          // A row without an object here: its row goes all the same.
          ctl->registry()->delResource(getMyObjectId(), &handles[i], nullptr);
        if (e) {
          answer(&handles[i], e);
          failed = true;
          break;
        }
      }
    } catch (...) {
      Error e(moxa_rmf::RMMapExceptionToError(std::current_exception()));
      answer(&kZeroHandle, e);
      failed = true;
    }
  }
  if (!failed) {
    inUpdate = false;
    const int ended = ctl->endUpdate(u);
    if (!committedUpd(ended, u)) {
      tarnTrace(1, "%s: removal not committed (%d, %d)", kFunc, ended, u->getRC());
      answer(&kZeroHandle, msgError(group::kMsgNotCommitted, kFunc, __LINE__));
      failed = true;
    }
  }
  if (failed) {
    if (inUpdate) ctl->cancelUpd(u);
    ctl->deleteUpdObj(u);
    // The groups stay defined: their control points take engine writes
    // again.
    for (const Taken& t : taken)
      if (findRcpByHandle(&t.handle) == t.rcp) putBackIntoGlobalTable(t.rcp);
    informTrees(trees);
    response->complete();
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) response->addHandleResponse(&handles[i], nullptr);
  for (const Taken& t : taken) {
    if (ResourceGroupRcp* still = groupRcp(findRcpByHandle(&t.handle))) still->setpRG(nullptr);
    if (t.group != nullptr) t.group->objUnDef(false);
  }
  ctl->CMDComplete(u);
  ctl->deleteUpdObj(u);
  informTrees(trees);
  for (const std::string& name : leftOnline)
    qn::nodeLogf(LOG_NOTICE, "Quor.Morvane",
                 "The resource group %s was removed by force while online: its resources are left as they "
                 "are, no longer automated.",
                 name.c_str());
  response->complete();
  reportDynAttributeValues(&kDynResourceUndefined, 1, nullptr);
}

void ResourceGroupRccp::newResourceCommitted(const qn_resource_handle* handle,
                                             const rm_attribute_value* values, std::uint32_t count,
                                             const qn_structured_data*) {
  static const char* const kFunc = "ResourceGroupRccp::newResourceCommitted";
  tarnTrace(2, "%s %s", kFunc, handleText(handle).c_str());
  ZENOR* core = gpZENOR.load();
  // The master built its object in the command.
  if (core == nullptr || core->isMaster() || !peersBuildObjects()) return;
  group::Definition d;
  if (Error e = group::readDefinition(*core, def(), values, count, true, d)) {
    tarnTrace(1, "%s: committed row not taken", kFunc);
    return;
  }
  ResBase* allowedNode = nullptr;
  Error e = group::verifyNew(*core, d, allowedNode, ObjectCore::VERIFY_NORMAL);
  if (e && !isNameWarning(e.get())) {
    tarnTrace(1, "%s: %s refused by its checks", kFunc, d.name != nullptr ? d.name : "");
    return;
  }
  RG* made = group::build(handle, d, allowedNode, false, groupRcp(findRcpByHandle(handle)));
  if (made != nullptr) made->setObjectID(getMyObjectId());
}

void ResourceGroupRccp::delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data*) {
  static const char* const kFunc = "ResourceGroupRccp::delResourceCommitted";
  tarnTrace(2, "%s %s", kFunc, handleText(handle).c_str());
  ResourceGroupRcp* rcp = groupRcp(findRcpByHandle(handle));
  if (rcp == nullptr) return;
  rcp->doNotPublish();
  ZENOR* core = gpZENOR.load();
  if (core == nullptr || core->isMaster() || !peersBuildObjects()) return;
  RG* g = rcp->getpRG();
  // A group built before its control point was linked is found by handle.
  if (g == nullptr) g = static_cast<RG*>(core->findRsrcByRH(LISTRG, handle, false));
  rcp->setpRG(nullptr);
  if (g != nullptr) g->objUnDef(false);
}

std::uint32_t ResourceGroupRccp::ownerNodeOf(const qn_resource_handle&) {
  RsrcCore* core = getCore();
  if (core == nullptr) return 0;
  std::uint32_t master = 0;
  if (core->redirectRequest(&master)) return master;
  return getRmcp() != nullptr ? getRmcp()->getNodeNumber() : 0;
}

}  // namespace morvane_rsrc
