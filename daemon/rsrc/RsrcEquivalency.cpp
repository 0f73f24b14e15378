// The equivalency class's control points: construction, the commit
// call-backs, the dynamic attributes and the automation details.
#include "morvane/rsrc/RsrcEquivalency.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "RsrcAttrFamily.h"
#include "RsrcEquivalencyParts.h"
#include "RsrcValueText.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyEqu.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"

namespace morvane_rsrc {

using namespace equ;

// Keeps equivalency objects and control points in step with the registry's rows. Construction
// makes a control point for each stored row. The commit call-backs follow later rows: a node that
// is not master, and whose flags hold kOpFlagPeersBuild, builds or undefines its own object there
// and sets or clears the control point's pEqu. Clients read the state through dynValue, which
// looks the object up by handle or reads the words and text kept under valueMu_; the setters store
// under that lock and report after it.
EquivalencyRccp::EquivalencyRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core, ZENOR* zenor)
    : RsrcRccp(&equivalencyClassDef, kObjEquivalency, rmcp, core, true), zenor_(zenor) {
  // A control point for every stored row, named later by its object.
  createStoredRcps();
}

// The global is loaded anew on each call and may still be null, so callers test the result before
// use.
ZENOR* EquivalencyRccp::zenor() const { return zenor_ != nullptr ? zenor_ : gpZENOR.load(); }

// Null both for an unknown handle and for a control point of another type, so callers test the
// result.
EquivalencyRcp* EquivalencyRccp::findEquRcp(const qn_resource_handle* handle) {
  return dynamic_cast<EquivalencyRcp*>(findRcpByHandle(handle));
}

std::string EquivalencyRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                     std::uint32_t count) {
  return textOf(findValue(values, count, kName));
}

RsrcRcp* EquivalencyRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                  std::uint32_t variety) {
  return new EquivalencyRcp(handle, this, name, variety);
}

void EquivalencyRccp::reportDefined(rm_attribute_id_t id) { reportDynAttributeValues(&id, 1, nullptr); }

Equivalency* EquivalencyRccp::findRsrcByName(const char* name) {
  ZENOR* z = zenor();
  if (z == nullptr || name == nullptr) return nullptr;
  // The count serves the trace alone; the walk ends when getNext gives null.
  const int count = z->getCount(LISTEQU);
  for (ResBase* o = z->getFirst(LISTEQU, false); o != nullptr; o = z->getNext(LISTEQU, false)) {
    const char* n = o->getNameConst();
    tarnTrace(3, "List EQU name %s, cnt %d", n != nullptr ? n : "", count);
    // The match is exact, case included; an object without a name is passed over.
    if (n != nullptr && std::strcmp(n, name) == 0) return static_cast<Equivalency*>(o);
  }
  return nullptr;
}

void EquivalencyRccp::newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                                           std::uint32_t count, const qn_structured_data*) {
  ZENOR* z = zenor();
  // The master built its object in the command; the others only while
  // the stored flags say so (else at start-up or when they become master).
  if (z == nullptr || z->isMaster() || (gOpFlagsInRegistry.load() & kOpFlagPeersBuild) == 0) return;
  tarnTrace(2, "EquivalencyRccp::newResourceCommitted");
  EquDef def;
  // The row is already committed and there is no client to answer, so a refusal here only leaves
  // this node without the object.
  if (Error e = readDefinition(*z, values, count, false, def)) {
    tarnTrace(1, "EquivalencyRccp::newResourceCommitted: committed values refused");
    return;
  }
  if (Error e = requiredMissing(def)) return;
  ResBasePtrList members;
  // A warning lets the build go on. On an error the members that verifyEquObj collected in the
  // list must be released before leaving.
  Error check(zenor_config::verifyEquObj(*z, def.name, def.memberClass, def.members, def.selection,
                                         def.policy, def.minimum, &members, nullptr, false,
                                         ObjectCore::VERIFY_NORMAL));
  if (check && !isWarning(check.get())) {
    z->releaseRsrcList(&members);
    tarnTrace(1, "EquivalencyRccp::newResourceCommitted: %s refused", def.name != nullptr ? def.name : "");
    return;
  }
  // Declared outside the try so that the handler can undefine an object that was built before
  // something threw.
  Equivalency* made = nullptr;
  try {
    EquivalencyRcp* rcp = findEquRcp(handle);
    Error built(zenor_config::createEquObj(*z, handle, def.name, def.memberClass, def.selection,
                                           static_cast<ResSelPolicy>(def.policy), def.minimum, &members, made,
                                           false));
    // defineResource refuses a definition at this point, but here the row is stored already, so
    // the object is kept and the failure only traced.
    if (built) tarnTrace(1, "EquivalencyRccp::newResourceCommitted: %s: selection not registered", def.name);
    if (made != nullptr) {
      if (rcp != nullptr) rcp->setpEqu(made);
      made->setColor(static_cast<int>(def.color));
      if (def.color != 0 && isPeerNodeClass(def.memberClass)) colourMembers(made, made->getColor(), false);
    }
  } catch (const std::exception& e) {
    tarnTrace(1, "EquivalencyRccp::newResourceCommitted: %s", e.what());
    if (made != nullptr) {
      // The control point lets go of the object before it is undefined, so getpEqu no longer hands
      // it out.
      if (EquivalencyRcp* rcp = findEquRcp(handle)) rcp->setpEqu(nullptr);
      made->objUnDef(false);
    }
  }
}

void EquivalencyRccp::delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data*) {
  tarnTrace(2, "EquivalencyRccp::delResourceCommitted");
  EquivalencyRcp* rcp = findEquRcp(handle);
  // Done on every node, the master included, and therefore ahead of the test below, which returns
  // early there.
  if (rcp != nullptr) rcp->doNotPublish();
  ZENOR* z = zenor();
  if (z == nullptr || z->isMaster() || (gOpFlagsInRegistry.load() & kOpFlagPeersBuild) == 0) return;
  EquRef eq = findEquivalency(*z, handle);
  if (!eq) return;
  if (rcp != nullptr) rcp->setpEqu(nullptr);
  Equivalency* gone = eq.release();
  // The list's reference goes with the undefinition's last link.
  gone->objUnDef(false);
  // This drops the reference taken by findEquivalency. It was released from its holder, not
  // dropped, so that the object outlives objUnDef.
  gone->decRef(false);
}

// ---------------------------------------------------------------- EquivalencyRcp

EquivalencyRcp::EquivalencyRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                               std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

EquivalencyRcp::~EquivalencyRcp() {
  // The lock is a local of the body, so it is given back before the mutex itself is destroyed as a
  // member.
  qn::MutexLock lk(valueMu_);
  pEqu = nullptr;
}

// The cast holds because makeRcp passes its own EquivalencyRccp as the parent.
EquivalencyRccp* EquivalencyRcp::getEquRccp() const { return static_cast<EquivalencyRccp*>(getRsrcRccp()); }

void EquivalencyRcp::setpEqu(Equivalency* eq) {
  qn::MutexLock lk(valueMu_);
  pEqu = eq;
}

Equivalency* EquivalencyRcp::getpEqu() {
  // The lock covers the reading of the pointer, not the use of the object afterwards; no reference
  // is taken for the caller.
  qn::MutexLock lk(valueMu_);
  return pEqu;
}

// Nothing to do at the commit: setAttributeValues itself changes the object with changeEqObj once
// its update is committed.
void EquivalencyRcp::chgResourceCommitted(const rm_attribute_value*, std::uint32_t,
                                          const qn_structured_data*) {}

void EquivalencyRcp::setAutoDetails(const std::uint32_t* words, std::uint32_t count) {
  tarnTrace(3, "EquivalencyRcp::setAutoDetails %u", static_cast<unsigned>(count));
  if (!canPublish() || words == nullptr) return;
  {
    qn::MutexLock lk(valueMu_);
    // Words beyond kAutoDetailsWords are dropped, and a shorter list leaves the rest as they were:
    // a count of 1 replaces word 0 alone.
    const std::uint32_t n = std::min(count, kAutoDetailsWords);
    for (std::uint32_t i = 0; i < n; ++i) itsAutoDetails[i] = words[i];
  }
  const rm_attribute_id_t id = kDynAutomationDetails;
  // Reported after the block above has given the lock back, because dynValue takes valueMu_ to
  // read these same words.
  reportDynAttributeValues(&id, 1, nullptr);
  tarnTrace(3, "EquivalencyRcp::setAutoDetails done");
}

EquivalencyRcp::AutoDetailsWords EquivalencyRcp::getAutoDetails() {
  qn::MutexLock lk(valueMu_);
  return itsAutoDetails;
}

void EquivalencyRcp::setConfigValidity(const std::string& text) {
  {
    qn::MutexLock lk(valueMu_);
    pItsConfigValid = text;
  }
  const rm_attribute_id_t id = kDynConfigValidity;
  reportDynAttributeValues(&id, 1, nullptr);
}

namespace {

// A handle array of the object's list `kind` (an empty one without).
qn_array_t* handlesOf(Equivalency* eq, ObjChg_t kind) {
  std::vector<qn_value_t> elements;
  std::vector<qn_resource_handle> handles;
  if (eq != nullptr) {
    for (ResBase* o : takeList(eq->getPtr(kind, false, false))) handles.push_back(*o->getRsrcHndl());
  }
  // The elements point into handles, so they are filled only when that vector has stopped growing:
  // a push_back may move its contents and leave earlier pointers dangling.
  elements.resize(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) elements[i].rh = &handles[i];
  return RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, elements.data(), static_cast<std::uint32_t>(elements.size()));
}

}  // namespace

// True means that value was filled; an identifier not handled here gives false and leaves it
// untouched.
bool EquivalencyRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  switch (id) {
    case kDynValidSelectResources:
    case kDynInvalidResources: {
      ZENOR* z = getEquRccp()->zenor();
      // With no ZENOR or no object the reference is empty, and the answer is an empty array, not a
      // failure. Otherwise the reference is held until the array is made.
      EquRef eq = z != nullptr ? findEquivalency(*z, getResourceHandle()) : nullptr;
      value->rm_value.array = handlesOf(eq.get(), id == kDynValidSelectResources ? MBRS : INVALID_RES);
      return true;
    }
    case kDynAutomationDetails: {
      // Held over the whole loop, so that the words come from one state and not from halfway
      // through a setAutoDetails.
      qn::MutexLock lk(valueMu_);
      qn_sd_element_t e[kAutoDetailsWords] = {};
      for (std::uint32_t i = 0; i < kAutoDetailsWords; ++i) e[i] = {QN_UINT32, {.u32 = itsAutoDetails[i]}};
      value->rm_value.sd = RMMakeSd(e, kAutoDetailsWords);
      return true;
    }
    case kDynConfigValidity: {
      qn::MutexLock lk(valueMu_);
      text(value, pItsConfigValid);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace morvane_rsrc
