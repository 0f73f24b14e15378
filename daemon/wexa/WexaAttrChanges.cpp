// Attribute changes of mirrored objects into the engine.
#include "morvane/wexa/WexaAttrChanges.h"

#include <string>

#include "IString.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaRequests.h"
#include "morvane/wexa/WexaSimulation.h"

namespace attr_detail {

// Passes the simulation state read at the time of the call, so the result can differ between
// calls. The name is returned as a std::string, because the IString buffer ends with this
// function. An empty result is how modifyAttrName learns that there is no old name.
std::string attrNameOf(ResBase* obj, bool old) {
  IString n;
  engineName(obj, n, nullptr, old, WexaSimulation::simulating(), false);
  return n.c_str();
}

}  // namespace attr_detail

using namespace attr_detail;

// Looks up both names and logs what it finds, but changes nothing in the engine. Neither a missing
// old name nor a clash sets a return code, so modifyAttr goes on to the configuration sync in each
// case.
void WexaAttrChanges::modifyAttrName(WexaBridge& b, ResBase* res) {
  const std::string oldName = attrNameOf(res, true);
  if (oldName.empty()) {
    b.log("ModifyAttrName: Resource does not have an old name!", res->getNameConst());
    return;
  }
  const std::string newName = attrNameOf(res, false);
  if (IXOfindResource(b.engine(), oldName.c_str()) == nullptr)
    b.log("ModifyAttrName: Unable to find old WEXA resource for", oldName.c_str());
  if (IXOfindResource(b.engine(), newName.c_str()) != nullptr)
    b.log("ModifyAttrName: WEXA Resource with new name already exists for", newName.c_str());
  b.log("ModifyAttrName, oldName ", oldName.c_str());
  b.log("ModifyAttrName, newName ", newName.c_str());
}

void WexaAttrChanges::modifyAttrRG(WexaBridge& b, ResBase* res) {
  const ResKind kind = whatIs(res);
  const std::string name = attrNameOf(res, false);
  // This test is what makes the static_cast to RG further down valid; another kind must not get
  // past it.
  if (kind != RESGROUP && kind != CONCURRENT_AGGREGATOR) {
    b.setRc(RC_NOGO, "6802", "ModifyAttrRG: called for non RG resource", name.c_str());
    return;
  }
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.setRc(RC_NOGO, "6812", "ModifyAttrRG: resource does not exist", name.c_str());
    b.log("ModifyAttrRG: Unable to find WEXA resource for", res->getNameConst());
    return;
  }
  b.log("ModifyAttrRG: Processing", name.c_str());
  b.updateRGAttr(r, static_cast<RG*>(res), name);
  // Cleared first so that the name added below does not join an earlier selection. Both 0 and 4
  // count as success here. On failure the group's attributes have already been updated and stay
  // so.
  const int rc = IXOinsClearResourceSelection(b.engine());
  if (rc != 0 && rc != 4) {
    b.setRc(RC_OH_NO, "6831");
    b.log("modifyAttrRG, Processing", name.c_str());
    b.log("Clear_Resource_Selection failed");
    return;
  }
  // The array points into name's own buffer, so name must stay alive and unchanged until the call
  // returns.
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure sel{1, one};
  if (IXOinsAddByName(b.engine(), &sel) != 0) {
    b.setRc(RC_OH_NO, "6847");
    b.log("ModifyAttrRG, Processing", name.c_str());
    b.log("Add_By_Name failed");
  }
}

// Pushes the whole attribute set rather than the changed part, which is why the managed and the
// general bit can share it; with both bits set it runs twice.
void WexaAttrChanges::modifyAttrAttr(WexaBridge& b, ResBase* res) {
  const std::string name = attrNameOf(res, false);
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.setRc(RC_NOGO, "7061", "ModifyAttrAttr: resource does not exist", name.c_str());
    b.log("ModifyAttrAttr, processing", res->getNameConst());
    b.log("Unable to find WEXA resource for ZENOR resource");
    return;
  }
  b.log("ModifyAttrAttr: Processing", name.c_str());
  const ResKind kind = whatIs(res);
  // A parallel-resource group offers its members in their order, as its
  // push tells the engine: a change of its other attributes keeps that.
  unsigned selPol = res->getRsrcPolicy();
  if (kind == EQUIVALENCY)
    selPol = static_cast<unsigned>(static_cast<Equivalency*>(res)->getPolicy());
  else if (kind == CONCURRENT_AGGREGATOR)
    selPol = ORDERED;
  // The second field comes from the resource's own policy bits, not from selPol, so forcing
  // ORDERED above does not alter it.
  const ResAttr attr{res->getMandatory() != 0, (res->getRsrcPolicy() & SELPOL_UNCONTROLLABLE) == 0,
                     res->getOrdering()};
  b.updateResAttr(kind, r, attr, selPol, res->getRecoveryPolicy());
  IXOResourceSetVarInt(r, "flag/color", res->getColor());
}

void WexaAttrChanges::modifyAttrPolicy(WexaBridge& b, ResBase* res) {
  if (whatIs(res) == EQUIVALENCY) return;  // reaches the engine with its tree's next push
  b.setRc(RC_NOGO, "7096");
  b.log("ModifyAttr: called for POLICY on non Equivalency resource", res->getNameConst());
}

WEXA_RC WexaAttrChanges::modifyAttr(WexaBridge& b, ResBase* res, long what, RequestList* requests) {
  b.resetRc();
  if (b.engine() == nullptr || b.engineLock() == nullptr) {
    b.log("ModifyAttr", ": MY_WEXAE pointer not set");
    b.setRc(RC_OH_NO, "8415");
    if (requests != nullptr) requests->clear();
    return b.rc();
  }
  b.log("MODIFY ATTR what", what);
  // One known bit is enough to pass: unknown bits beside it are ignored. Here, as in the engine
  // check above, the caller's requests are dropped and not kept on the object.
  if ((what & kAttrKnownBits) == 0 || res == nullptr) {
    b.setRc(RC_NOGO, "8464");
    b.log("ModifyAttr: Call to modifyAttr with a bad attribute mask.", what);
    if (requests != nullptr) requests->clear();
    return b.rc();
  }
  // Reads the return code afresh at each call, so the first failure stops the handlers after it.
  // With kAttrGroup and kAttrManaged set on a resource that is no group, modifyAttrRG sets RC_NOGO
  // and modifyAttrAttr is skipped.
  auto runs = [&](long bit) { return (what & bit) != 0 && b.rc() == RC_OK; };
  // Must stay first: the handlers below find the engine's resource by its new name.
  if (runs(kAttrName)) {
    modifyAttrName(b, res);
    b.markConfigSyncNeeded();
    b.Sync_Config();
  }
  if (runs(kAttrGroup)) modifyAttrRG(b, res);
  if (runs(kAttrManaged)) modifyAttrAttr(b, res);
  if (runs(kAttrGeneral)) modifyAttrAttr(b, res);
  if (runs(kAttrPolicy)) modifyAttrPolicy(b, res);
  if (runs(kAttrRequests)) modifyAttrRequests(b, res, requests);
  if (runs(kAttrGroupExcluded)) modifyAttrRGExcludeList(b, res);
  if (runs(kAttrSubscriptions)) modifyAttrSubscriptionList(b, res, true);
  if (runs(kAttrCleanup)) modifyAttrCleanup(b, res);
  if (requests != nullptr && (what & kAttrRequests) != 0 && b.rc() != RC_OK && !requests->empty()) {
    // A list that an earlier handler kept from the engine waits on the
    // object for its next mirror.
    res->keepNewRequests(std::move(*requests));
    // A moved-from list has no guaranteed content, so it is emptied explicitly for the caller.
    requests->clear();
  }
  return b.rc();
}
