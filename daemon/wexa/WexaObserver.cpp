// The engine's observations, handled one at a time inside the drain of the
// agent queue.
#include "morvane/wexa/WexaObserver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"

namespace observer_detail {

// Bit mask for "resource/nature": disconnect ignores an observation that has this bit set,
// whatever the other bits are, so 0x402 is skipped and 0x002 is not.
constexpr Ixo_Int kNatureCleanup = 0x400;
// The one value of "status/observed" that makes update schedule a state report; with other values
// a fixed resource is left alone.
constexpr Ixo_Int kNodeGone = 2;
// The move state a report leaves alone (the work handler stores nothing
// for it).
constexpr std::uint32_t kMoveStateUnchanged = 998;

// Returns an own copy, because the IString dies with this call. Callers that pass c_str() of the
// result straight into a log or setRc call rely on the temporary living until that statement ends.
std::string observedName(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

// Whether the reference's first field (the address) can be read at all.
bool referenceParses(const char* text) {
  while (*text == ' ') ++text;
  // A null pointer printed as text has no hex digits, so strtoull would consume nothing and the
  // reference would wrongly count as unreadable.
  if (std::strncmp(text, "(nil)", 5) == 0) return true;
  char* end = nullptr;
  // Only the stopping point matters, the value is dropped. For "7f10 abc" the parse stops at the
  // blank and the field counts as readable; for "xyz" end stays at text and it does not.
  std::strtoull(text, &end, 16);
  return end != text;
}

// find_inAgentOrder answers 0 for found; this turns that into true. The variable's number and,
// where asked for, its text come back through the pointers.
bool has(AgentOrder* order, const char* name, Ixo_Int* number, const char** text = nullptr) {
  return find_inAgentOrder(order, name, number, text) == 0;
}

}  // namespace observer_detail

bool containsToken(const char* list, const std::string& name) {
  // The empty name must be refused here: trailing blanks in the list produce a token of length
  // zero, which would match it.
  if (list == nullptr || name.empty()) return false;
  const char* p = list;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    // The length is compared first, since strncmp alone would accept a prefix: for name "n1" the
    // token "n10" has length 3 against 2 and is passed over.
    if (static_cast<std::size_t>(p - start) == name.size() &&
        std::strncmp(start, name.data(), name.size()) == 0)
      return true;
  }
  return false;
}

// Both lists hold bare addresses, so entries kept from an earlier drain could match a new object
// placed at a reused address. changed_ is not cleared here.
void WexaObserver::beginDrain() {
  disconnected_.clear();
  cleanup_.clear();
}

// Compares addresses and never reads through obj, so the answer is also valid for an object that
// has since been deleted.
bool WexaObserver::isDisconnected(const ResBase* obj) const {
  return std::find(disconnected_.begin(), disconnected_.end(), obj) != disconnected_.end();
}

bool WexaObserver::isInCleanup(const ResBase* obj) const {
  return std::find(cleanup_.begin(), cleanup_.end(), obj) != cleanup_.end();
}

void WexaObserver::markDisconnected(ResBase* obj) {
  if (obj == nullptr) return;
  disconnected_.push_back(obj);
  // The chain entry goes now: a later push must not make the object again.
  const WEXA_RC before = bridge_.rc();
  bridge_.deleteResource(obj);
  // Dropping the chain entry must not lower the result of the observation: a lower rc is replaced
  // by the earlier one, an equal or higher one stands.
  if (bridge_.rc() < before) bridge_.setRc(before, "markDisconnected");
}

void WexaObserver::markInCleanup(ResBase* obj) { cleanup_.push_back(obj); }

// True comes only from confirm and setExcludeFlag, just after they reset the engine's loop
// protection. False is not a failure by itself: successful handlers return it too, and errors are
// told through the bridge's rc.
bool WexaObserver::processObservation(AgentOrder* order) {
  bridge_.resetRc();
  Ixo_Int unused = 0;
  const char* pointer = nullptr;
  if (!observer_detail::has(order, "config/pointer", &unused, &pointer) || pointer == nullptr) {
    bridge_.setRc(RC_SNO, "5589", "ProcessObservation: Resource pointer not found on observation");
    return false;
  }
  bridge_.log("ProcessObservation: Resource pointer", pointer);
  bool isCluster = false;
  ResBase* obj = WexaBridge::resolveConfigPointer(pointer, &isCluster);
  // A null object is an error only when the reference was not the cluster's. Past this check the
  // handlers can take null to mean the cluster.
  if (obj == nullptr && !isCluster) {
    if (!observer_detail::referenceParses(pointer)) {
      bridge_.setRc(RC_SNO, "5609", "ProcessObservation: Unable to recreate resource pointer!", pointer);
    } else {
      // An object deleted since the engine last saw it: nothing left to
      // tell.
      bridge_.setRc(RC_NOGO, "5609", "ProcessObservation: Object of the observation is gone", pointer);
    }
    return false;
  }
  // An earlier disconnect in this drain may have deleted the object, so this test by address has
  // to come before the casts and the name lookup below.
  if (obj != nullptr && isDisconnected(obj)) return false;
  if (obj == nullptr) {
    bridge_.log("ProcessObservation: Resolved resource: Cluster");
  } else {
    bridge_.log("ProcessObservation: Resolved resource", observer_detail::observedName(obj).c_str());
    if (auto* r = dynamic_cast<Resource*>(obj); r != nullptr && r->getNode() != nullptr)
      bridge_.log("ProcessObservation: Resource node", observer_detail::observedName(r->getNode()).c_str());
  }
  const unsigned id = getOrderId(order);
  switch (id) {
    case OBS_UPDATE:
      return update(obj, order);
    case OBS_NODE_EMPTY:
      // While simulating_ is set the handler is not entered at all, so the host hears nothing. The
      // same guard covers the cluster and disconnect cases; update, confirm and the exclude flag
      // run either way.
      return !simulating_ && nodeEmpty(obj, order);
    case OBS_CLUSTER_EMPTY:
      return !simulating_ && clusterEmpty(obj, order);
    case OBS_CONFIRM:
      return confirm(obj, order);
    case OBS_CLUSTER_UPDATE:
      return !simulating_ && clusterUpdate(obj, order);
    case OBS_SET_EXCLUDE_FLAG:
      return setExcludeFlag(obj, order);
    case OBS_DISCONNECT:
      return !simulating_ && disconnect(obj, order);
    default: {
      const std::string value = std::to_string(id);
      bridge_.setRc(RC_SNO, "5948", "ProcessObservation: Unexpected observation order", value.c_str());
      return false;
    }
  }
}

bool WexaObserver::update(ResBase* obj, AgentOrder* order) {
  if (obj == nullptr) {
    bridge_.log("ProcessObservation: Update for resource: Cluster");
    return false;
  }
  bridge_.log("ProcessObservation: Update");
  const ResKind kind = whatIs(obj);
  if (kind == RESGROUP || kind == CONCURRENT_AGGREGATOR) {
    if (auto* group = dynamic_cast<RG*>(obj)) SetRGState(group, order);
    return false;
  }
  Ixo_Int observed = 0;
  if (kind != FIXED_RESOURCE || !observer_detail::has(order, "status/observed", &observed) ||
      observed != observer_detail::kNodeGone)
    return false;
  // The engine saw the resource's node go: INELIGIBLE becomes the state it
  // last saw, on the engine timer worker, which owns the resource's
  // reported states.
  Worker* worker = gpEngineTimerWorkerThread;
  // Stays null when the worker or gpUpdCtl is absent; the report is then logged and dropped, with
  // no rc set.
  WorkBlock* work = worker != nullptr && gpUpdCtl != nullptr
                        ? gpUpdCtl->newResWork(obj, RSRC_WORK_REPORTED_STATE)
                        : nullptr;
  if (work == nullptr) {
    bridge_.log("ProcessObservation: No engine timer worker for the node-gone state of",
                observer_detail::observedName(obj).c_str());
    return false;
  }
  // Both parameters are filled in before scheduling, because the worker may pick the item up at
  // once.
  work->parm.s = TARN_OPSTATE_INELIGIBLE;
  work->parm2.ms = observer_detail::kMoveStateUnchanged;
  worker->scheduleWork(work, false);
  return false;
}

// The place code goes into the rc message and tells the calling handlers apart. On false the error
// is already set, so callers just return.
bool WexaObserver::readMode(AgentOrder* order, const char* place, Ixo_Int* mode) {
  if (observer_detail::has(order, "flag/mode", mode)) return true;
  bridge_.setRc(RC_SNO, place, "ProcessObservation: Flag/mode variable not found on observation");
  return false;
}

bool WexaObserver::nodeEmpty(ResBase* obj, AgentOrder* order) {
  auto* node = dynamic_cast<Node*>(obj);
  // The cast gives null for the cluster as well as for an object that is not a node; both end
  // here.
  if (node == nullptr) {
    bridge_.setRc(RC_SNO, "5698", "ProcessObservation: Node Empty for resource: Cluster");
    return false;
  }
  bridge_.log("ProcessObservation: Node Empty");
  Ixo_Int excluded = 0;
  if (!observer_detail::has(order, "node/excluded", &excluded)) {
    bridge_.setRc(RC_SNO, "5707", "ProcessObservation: Node/excluded variable not found on observation");
    return false;
  }
  const std::string name = observer_detail::observedName(node);
  bridge_.log(excluded == 1 ? "   Node is empty, excluded" : "   Node is empty, not excluded", name.c_str());
  Ixo_Int mode = 0;
  if (!readMode(order, "5722", &mode)) return false;
  // Reached only when both variables were present. Only the value 1 counts as excluded.
  bridge_.host().nodeIsEmpty(node, excluded == 1, mode);
  return false;
}

bool WexaObserver::clusterEmpty(ResBase* obj, AgentOrder* order) {
  if (obj != nullptr) {
    bridge_.setRc(RC_SNO, "5739", "ProcessObservation: Cluster Empty for resource",
                  observer_detail::observedName(obj).c_str());
    return false;
  }
  bridge_.log("ProcessObservation: Cluster Empty");
  Ixo_Int mode = 0;
  if (!readMode(order, "5748", &mode)) return false;
  bridge_.log("   Cluster is empty");
  // Mode 2 is a delayed stop that has now completed.
  bridge_.checkStopComplete(mode);
  // The host gets 0 for mode 2, while checkStopComplete above has seen the unchanged mode; mode 1
  // is passed on as 1.
  bridge_.host().clusterIsEmpty(mode == 2 ? 0 : static_cast<unsigned long>(mode));
  return false;
}

bool WexaObserver::confirm(ResBase* obj, AgentOrder* order) {
  if (obj != nullptr)
    bridge_.log("ProcessObservation: Confirm action for resource",
                observer_detail::observedName(obj).c_str());
  else
    bridge_.log("ProcessObservation: Confirm action for resource Cluster");
  Ixo_Int value = 0;
  const char* variable = nullptr;
  if (!observer_detail::has(order, "flag/confirm", &value, &variable)) {
    bridge_.setRc(RC_SNO, "5833", "ProcessObservation: flag/confirm variable not found on observation");
    return false;
  }
  IxoResource* r = IXOfindResource(bridge_.engine(), getOrderName(order));
  // The observation names the variable to set: the text of "flag/confirm" is its name, the number
  // its new value. With no name or no engine resource nothing is written, yet loop protection is
  // still reset and true returned.
  if (r != nullptr && variable != nullptr && *variable != '\0') IXOResourceSetVarInt(r, variable, value);
  IXOresetLoopProtection(bridge_.engine());
  return true;
}

bool WexaObserver::clusterUpdate(ResBase* obj, AgentOrder* order) {
  if (obj != nullptr) {
    bridge_.setRc(RC_SNO, "5771", "ProcessObservation: Cluster Update for resource",
                  observer_detail::observedName(obj).c_str());
    return false;
  }
  bridge_.log("ProcessObservation: Cluster Update ");
  Ixo_Int mode = 0;
  if (!readMode(order, "5780", &mode)) return false;
  // The lookup result is ignored on purpose of the default: v starts at 0, the value meant for a
  // variable that is not there.
  auto read = [order](const char* name) {
    Ixo_Int v = 0;
    find_inAgentOrder(order, name, &v, nullptr);
    return v;
  };
  // Each condition adds its own bit, and the tests differ: the first takes any non-zero value, the
  // third only 2. With values 1, 1, 2 and 0 the state is 0x10 + 0x20 + 0x40 = 0x70, logged as
  // "70".
  std::uint32_t state = 0;
  if (read("%bd:clusterEmpty") != 0) state |= 0x10;
  if (read("%bd:hasInvalidReference") == 1) state |= 0x20;
  if (read("%bd:isAutomatingResources") == 2) state |= 0x40;
  if (read("%bd:hasUninitializedResources") == 1) state |= 0x100;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", state);
  bridge_.log("   Cluster state is ", hex);
  bridge_.host().setClusterState(state);
  return false;
}

bool WexaObserver::setExcludeFlag(ResBase* obj, AgentOrder* order) {
  if (obj != nullptr)
    bridge_.log("ProcessObservation: Set exclude flag for resource",
                observer_detail::observedName(obj).c_str());
  Ixo_Int number = 0;
  const char* list = nullptr;
  if (!observer_detail::has(order, "request/excluded/nodelist", &number, &list)) {
    bridge_.setRc(
        RC_SNO, "5859",
        "ProcessObservation: request/exclude/nodelist variable not found on observation or has zero");
    return false;
  }
  IxoResource* r = IXOfindResource(bridge_.engine(), getOrderName(order));
  // An order whose name the engine does not know ends here without an rc.
  if (r == nullptr) return false;
  Ixo_Int flag = 0;
  auto* resource = dynamic_cast<Resource*>(obj);
  Node* node = resource != nullptr ? resource->getNode() : nullptr;
  // Without a node, as for the cluster or an object that is no Resource, the flag stays 0.
  if (list != nullptr && node != nullptr) {
    const std::string nodeName = observer_detail::observedName(node);
    bridge_.log("ProcessObservation: Set exclude flag for node", nodeName.c_str());
    bridge_.log("ProcessObservation: Set exclude flag in", list);
    // Whole names only: node n1 is not excluded by a list that names n10.
    flag = containsToken(list, nodeName) ? 1 : 0;
  }
  // Written for 0 as well, so a resource whose node has left the list loses an earlier exclusion.
  // Only a flag of 1 goes on to reset loop protection and return true.
  IXOResourceSetVarInt(r, "resource/excluded", flag);
  if (flag != 1) return false;
  IXOresetLoopProtection(bridge_.engine());
  return true;
}

bool WexaObserver::disconnect(ResBase* obj, AgentOrder* order) {
  Ixo_Int nature = 0;
  find_inAgentOrder(order, "resource/nature", &nature, nullptr);
  // Tested before the cluster check, so a disconnect with the cleanup bit never raises an error
  // and leaves the object's use untouched.
  if ((nature & observer_detail::kNatureCleanup) != 0) return false;
  if (obj == nullptr) {
    bridge_.setRc(RC_SNO, "5917", "ProcessObservation: Disconnect for resource: Cluster");
    return false;
  }
  if (obj->nameModified(nullptr)) {
    // A rename: the old engine resource went, the object stays.
    obj->setOldName(nullptr);
    return false;
  }
  bridge_.log("ProcessObservation: Disconnect");
  if (isDisconnected(obj)) return false;
  // The handle is read from the object, so the change must be recorded, and the chain entry
  // dropped, before inUse(false) can delete it.
  changed_.emplace_back(*ResBase::getRsrcHndl(obj), 0, 0, 0);
  markDisconnected(obj);
  obj->inUse(false);  // may delete the object: not touched again
  return false;
}
