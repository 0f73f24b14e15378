#include "morvane/rsrc/RsrcInstall.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/core/MorvaneRmcp.h"
#include "morvane/core/ZENOR.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcClasses.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcEngineRequests.h"
#include "morvane/classes/ClassNames.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/WexaObserver.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/update/DaemonUpdates.h"
#include "moxa_base/CTraceManager.h"
#include "qn/clock.h"
#include "tarn/ResourceManagerLink.h"

namespace morvane_rsrc {
namespace {

class ZenorRsrcView : public RsrcCore {
 public:
  explicit ZenorRsrcView(ZENOR* core) : core_(core) {}
  bool redirectRequest(std::uint32_t* nodeNumber) override {
    if (core_->isMaster()) return false;
    if (nodeNumber != nullptr) *nodeNumber = core_->getMasterNodeNum();
    return true;
  }
  std::uint64_t getMasterID() override { return core_->getMasterID(); }

 private:
  ZENOR* const core_;
};

constexpr std::uint32_t kTpTarnLink = 1802;
constexpr std::uint32_t kTpMakeClass = 1803;

// The classes' link to the node's Tarn server, once made: it lives as long
// as the process (the daemon ends by exiting, with its control point).
std::atomic<tarn::ResourceManagerLink*> gLink{nullptr};

// Offers the classes that have a class control point to the node's Tarn
// server, trying again once a second until the server can be reached.
void offerClasses(ZENOR*) {
  MorvaneRmcp* rmcp = pRmcp;
  if (rmcp == nullptr || gLink.load() != nullptr) return;
  std::vector<std::string> names;
  for (const auto& o : clusterObjects())
    if (rmcp->findRccpByName(o.pClassDef->pClassName) != nullptr) names.emplace_back(o.pClassDef->pClassName);
  if (names.empty()) return;
  std::thread([rmcp, names] {
    bool told = false;
    for (;;) {
      std::string why;
      if (auto link = tarn::ResourceManagerLink::connect(rmcp, names, &why)) {
        gLink.store(link.release());
        if (pTrace != nullptr)
          pTrace->recordString(kCatInfo, 1, kTpTarnLink, "classes offered: %zu", names.size());
        return;
      }
      if (!told && pTrace != nullptr)
        pTrace->recordString(kCatErrors, 1, kTpTarnLink, "no Tarn server yet: %s", why.c_str());
      told = true;
      qn::clock().sleepFor(std::chrono::seconds(1));
    }
  }).detach();
}

// The daemon serves its own classes: their ids are its own to tell the
// core, whatever the domain's class list said at start-up (the first
// master of a new domain read it before its classes were served, and the
// definitions that name them by id were refused there).
moxa_rmf2v::RMRccp* learnClassId(moxa_rmf2v::RMRccp* rccp, ZENOR* core) {
  if (rccp == nullptr) return rccp;
  const int slot = ownClassList(rccp->getResourceClassName());
  if (slot >= 0 && rccp->getClassId() != 0 && core->getZENORclass(slot) != rccp->getClassId())
    core->setZENORclass(slot, rccp->getClassId());
  return rccp;
}

moxa_rmf2v::RMRccp* makeForCore(const char* className, std::uint32_t, MorvaneRmcp* rmcp, ZENOR* core) {
  if (rmcp == nullptr || core == nullptr) return nullptr;
  // The core looks its classes up by class id, which the control class may
  // not have yet when the start-up made it early: one control point per
  // class name.
  if (moxa_rmf2v::RMRccp* made = rmcp->findRccpByName(className)) return learnClassId(made, core);
  try {
    return learnClassId(makeClassRccp(className, rmcp, coreRsrcView(core)), core);
  } catch (const std::exception& e) {
    // The core object answers the failure; why it failed is only here.
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpMakeClass, "%s: %s", className != nullptr ? className : "",
                           e.what());
    throw;
  }
}

// The engine's automation details of one object, to the control point
// that publishes them (held reserved meanwhile): a managed resource's
// membership, a group's or an equivalency's own. Details of an object
// without a control point here are dropped.
void deliverAutomationDetails(ResBase* obj, const std::int32_t* states, std::int32_t length,
                              const std::string& constituent) {
  MorvaneRmcp* rmcp = pRmcp;
  if (obj == nullptr || rmcp == nullptr || states == nullptr || length <= 0) return;
  const auto count = static_cast<std::uint32_t>(length);
  std::vector<std::uint32_t> words(states, states + length);
  const ResKind kind = obj->getKind(true);
  if (kind == RESOURCE) {
    if (auto* mr = dynamic_cast<ManagedResourceRccp*>(rmcp->findRccpByName(kClassManagedResource)))
      mr->deliverAutoDetails(static_cast<Resource*>(obj), states, length, constituent);
    return;
  }
  if (kind != RESGROUP && kind != EQUIVALENCY) return;
  const char* className = kind == EQUIVALENCY ? kClassEquivalency : kClassResourceGroup;
  moxa_rmf2v::RMRccp* rccp = rmcp->findRccpByName(className);
  moxa_rmf2v::RMRcp* rcp = nullptr;
  if (rccp != nullptr) rcp = rccp->findAndReserveRcp(obj->getRsrcHndl());
  if (rcp == nullptr && kind == RESGROUP) {
    // A parallel resource is a group under its own class.
    rccp = rmcp->findRccpByName(kClassParallelResource);
    if (rccp != nullptr) rcp = rccp->findAndReserveRcp(obj->getRsrcHndl());
  }
  if (rcp == nullptr) return;
  if (auto* g = dynamic_cast<ResourceGroupRcp*>(rcp))
    g->setAutoDetails(words.data(), constituent.c_str(), count);
  if (auto* e = dynamic_cast<EquivalencyRcp*>(rcp)) e->setAutoDetails(words.data(), count);
  rcp->unreserve();
}

// The group's dynamic OpState and LockState (the ids
// ResourceGroupRcp::setDynAttrValue takes for them).
constexpr rm_attribute_id_t kGroupDynOpState = 1;
constexpr rm_attribute_id_t kGroupDynLockState = 6;

// A group's state as the engine published it, to the group's control
// point (held reserved meanwhile), which reports its OpState and LockState; a group
// without a control point here is passed over.
void deliverGroupState(RG* group, tarn_opstate_t state) {
  MorvaneRmcp* rmcp = pRmcp;
  if (group == nullptr || rmcp == nullptr) return;
  for (const char* className : {kClassResourceGroup, kClassParallelResource}) {
    moxa_rmf2v::RMRccp* rccp = rmcp->findRccpByName(className);
    moxa_rmf2v::RMRcp* rcp = rccp != nullptr ? rccp->findAndReserveRcp(group->getRsrcHndl()) : nullptr;
    if (rcp == nullptr) continue;
    if (auto* g = dynamic_cast<ResourceGroupRcp*>(rcp)) {
      qn_value_t v{};
      v.u32 = static_cast<std::uint32_t>(state);
      g->setDynAttrValue(kGroupDynOpState, v);
      // A lock that holds the group shows as it is published, with its state.
      v.u32 = group->getRGLockStatus();
      g->setDynAttrValue(kGroupDynLockState, v);
    }
    rcp->unreserve();
    return;
  }
}

}  // namespace

RsrcCore* coreRsrcView(ZENOR* core) {
  static std::mutex mu;
  static std::map<ZENOR*, std::unique_ptr<ZenorRsrcView>> views;
  std::lock_guard<std::mutex> lk(mu);
  auto& v = views[core];
  if (!v) v = std::make_unique<ZenorRsrcView>(core);
  return v.get();
}

void installRsrcClasses() {
  // The daemon's versioned registry replicates the tables of all six
  // classes, under their object types.
  setDaemonClusterObjects(clusterObjects());
  setClassRccpMaker(&makeForCore);
  WexaQueue::setAutomationDetailsSink(&deliverAutomationDetails);
  WexaObserver::setGroupStateSink(&deliverGroupState);
  // What the engine selects on a group's or managed resource's requests
  // comes back through their control points' request updates, and their
  // active request is published there.
  installEngineRequests();
  ZENOR::setCommandServiceAction(&offerClasses);
  // The start-up load rebuilds the classes' objects through their control
  // points.
  installRsrcBuilders();
}

}  // namespace morvane_rsrc
