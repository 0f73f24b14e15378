#include "morvane/rsrc/RsrcEngineRequests.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/classes/ClassNames.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRmcp.h"
#include "qn/clock.h"
#include "qn/node_log.h"

namespace morvane_rsrc {
namespace {

// Operational flag 0x10: requests travel through the versioned registry.
constexpr std::uint32_t kOpFlagRegistryRequests = 0x10;

std::atomic<moxa_rmf2v::RMRmcp*> gRmcp{nullptr};

// A request the engine made itself exists nowhere else: one the peers did
// not apply (rejected while another proposal ran, or not through in time)
// is sent again, a little later each time; after the last attempt the
// system log says it is lost.
constexpr int kPeerAttempts = 5;
constexpr std::chrono::seconds kPeerRetryPause{1};

moxa_rmf2v::RMRmcp* rmcpNow() {
  moxa_rmf2v::RMRmcp* r = gRmcp.load();
  return r != nullptr ? r : pRmcp;
}

// The object's control point, reserved (the caller unreserves it), or null.
moxa_rmf2v::RMRcp* reserveControlPoint(ResBase* obj) {
  moxa_rmf2v::RMRmcp* rmcp = rmcpNow();
  if (obj == nullptr || rmcp == nullptr) return nullptr;
  const ResKind kind = obj->getKind(true);
  if (kind == RESOURCE) {
    auto* r = dynamic_cast<Resource*>(obj);
    moxa_rmf2v::RMRccp* rccp = rmcp->findRccpByName(kClassManagedResource);
    if (r == nullptr || rccp == nullptr) return nullptr;
    const qn_resource_handle row = r->getMgdResHndl();
    return rccp->findAndReserveRcp(&row);
  }
  if (kind != RESGROUP) return nullptr;
  // A parallel resource is a group under its own class.
  for (const char* className : {kClassResourceGroup, kClassParallelResource}) {
    moxa_rmf2v::RMRccp* rccp = rmcp->findRccpByName(className);
    if (moxa_rmf2v::RMRcp* rcp = rccp != nullptr ? rccp->findAndReserveRcp(obj->getRsrcHndl()) : nullptr)
      return rcp;
  }
  return nullptr;
}

// Stages `value` as the object's Requests through its control point.
bool stageValue(ResBase* obj, const std::vector<request>& value) {
  moxa_rmf2v::RMRcp* rcp = reserveControlPoint(obj);
  if (rcp == nullptr) {
    tarnTrace(1, "engine request of %s: no control point, not staged", obj->getNameConst());
    return false;
  }
  bool staged = false;
  qn_array_t* list = toRequestsValue(value);
  if (list != nullptr) {
    if (auto* g = dynamic_cast<ResourceGroupRcp*>(rcp)) {
      // Taken over by the update, also when it is refused.
      staged = ResourceGroupRcp::queueRequestUpd(static_cast<RG*>(obj), *g->getResourceHandle(),
                                                 g->getMyObjectId(), list);
      list = nullptr;
    } else if (auto* m = dynamic_cast<ManagedResourceRcp*>(rcp)) {
      staged = m->stageRequests(list);
    }
  }
  if (list != nullptr) {
    qn_value_t v{};
    v.array = list;
    RMFreeValue(QN_SD_PTR_ARRAY, &v);
  }
  rcp->unreserve();
  return staged;
}

void activeRequestSink(ResBase* obj, const std::string& source) { publishActiveRequest(obj, source); }

}  // namespace

void installEngineRequests(moxa_rmf2v::RMRmcp* rmcp) {
  gRmcp.store(rmcp);
  ResBase::setRequestSelectionSink(&carryEngineSelection);
  ResBase::setActiveRequestSink(&activeRequestSink);
}

void uninstallEngineRequests() {
  ResBase::setRequestSelectionSink(nullptr);
  ResBase::setActiveRequestSink(nullptr);
  gRmcp.store(nullptr);
}

void carryEngineSelection(ResBase* obj, const request& selection, std::uint32_t outAction) {
  if (obj == nullptr) return;
  ZENOR* core = gpZENOR.load();
  const bool registry = core == nullptr || (core->getOperationalFlags() & kOpFlagRegistryRequests) != 0;
  if (!registry) {
    // As a submitted request travels, with the outgoing action and no nodes.
    request out = selection;
    out.action = outAction;
    out.nodeIDs.reset();
    out.nodes.clear();
    using PeerSend = ResourceGroupRcp::PeerSend;
    PeerSend sent = PeerSend::NotApplied;
    int attempt = 0;
    while (true) {
      ++attempt;
      sent = ResourceGroupRcp::sendToPeers(*obj, out);
      if (sent != PeerSend::NotApplied || attempt == kPeerAttempts || obj->isDeleted()) break;
      if (core != nullptr && !core->isMaster()) break;  // the new master's engine makes its own
      tarnTrace(1, "engine request of %s: not applied by the peers, sent again (attempt %d of %d)",
                obj->getNameConst(), attempt + 1, kPeerAttempts);
      qn::clock().sleepFor(kPeerRetryPause * attempt);
    }
    if (sent != PeerSend::Applied) {
      const std::string why = sent == PeerSend::NoSender ? "there is no way to the other nodes"
                                                         : "the other nodes did not apply it";
      tarnTrace(1, "engine request of %s: %s", obj->getNameConst(), why.c_str());
      qn::nodeLog(LOG_ERR, "Quor.Morvane",
                  "The request " + selection.source.value_or("") + " that the automation made for " +
                      obj->getNameConst() + " is not stored: " + why + " after " + std::to_string(attempt) +
                      (attempt == 1 ? " attempt." : " attempts."));
    }
    return;
  }
  const bool dropMove = outAction == kReqDropMove && selection.action == REQ_MOVE;
  if (!dropMove && selection.flag != kReqFlagNew) return;
  RequestList stored = obj->copyRequests();
  std::vector<request> value;
  // A made request the list holds already changes nothing.
  if (!makeRequestList(stored, &selection, dropMove, value) && !dropMove) return;
  if (!stageValue(obj, value)) tarnTrace(1, "engine request of %s: not staged", obj->getNameConst());
}

void publishActiveRequest(ResBase* obj, const std::string& source) {
  moxa_rmf2v::RMRcp* rcp = reserveControlPoint(obj);
  if (rcp == nullptr) return;
  if (auto* g = dynamic_cast<ResourceGroupRcp*>(rcp)) g->setActiveRequest(source.c_str());
  if (auto* m = dynamic_cast<ManagedResourceRcp*>(rcp)) m->setActiveRequest(source.c_str());
  rcp->unreserve();
}

}  // namespace morvane_rsrc
