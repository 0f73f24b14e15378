// Tree and node commands into the engine.
#include "morvane/wexa/WexaTreeCommands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaLocks.h"

namespace command_detail {

// Name under which requests are added and removed. Both sides must use the same one, or
// cancelResource could not take back the "desiredStatus" request that deactivateResource made.
constexpr char kZenor[] = "zenor";

// Clears the return code first, so the later checks of b.rc() see just what this command caused.
// Commands call it before they touch the engine, as it also makes sure that the engine and its
// lock are there.
bool commandReady(WexaBridge& b, const char* operation) {
  b.resetRc();
  if (b.engine() != nullptr && b.engineLock() != nullptr) return true;
  b.log(operation, ": MY_WEXAE pointer not set");
  b.setRc(RC_OH_NO, "8650");
  return false;
}

// Sync_Config reports through the bridge's return code. Whatever it was, the caller gets RC_OH_NO;
// the original code is logged before it is replaced.
bool pushed(WexaBridge& b, const char* logText, const char* place) {
  b.Sync_Config();
  if (b.rc() == RC_OK) return true;
  b.log(logText, static_cast<long>(b.rc()));
  b.setRc(RC_OH_NO, place);
  return false;
}

// Evaluates and accepts 0 and 4 as success. Any other code goes to the log, and the caller sees
// RC_OH_NO at its own place number.
bool evaluated(WexaBridge& b, const char* place, const char* logText) {
  const int rc = IXOinsEvaluate(b.engine());
  if (rc == 0 || rc == 4) return true;
  b.setRc(RC_OH_NO, place);
  b.log(logText, static_cast<long>(rc));
  return false;
}

// Whether `node` is a live object (the table of live objects vouches for it).
bool liveNode(Node* node) {
  // Only the pointer value is compared and node is never dereferenced, so a pointer to a deleted
  // node can be asked about. The answer holds for the time of the scan, as the lock is released
  // before returning.
  if (node == nullptr) return false;
  gpGlobalTable.lock();
  bool found = false;
  for (ResBase* o : gpGlobalTable.entries()) {
    if (o == node) {
      found = true;
      // Leaves the loop rather than the function, so that the unlock below is still reached.
      break;
    }
  }
  gpGlobalTable.unlock();
  return found;
}

// Leaves the named resource as the only one selected. The two place numbers come from the caller,
// so the two selections in initiateFailover can be told apart when one fails.
bool selectEquivalency(WexaBridge& b, const std::string& name, const char* clearPlace, const char* addPlace) {
  const int rc = IXOinsClearResourceSelection(b.engine());
  if (rc != 0 && rc != 4) {
    b.setRc(RC_OH_NO, clearPlace);
    b.log("InitiateFailover, Processing", name.c_str());
    b.log("Clear_Resource_Selection failed");
    return false;
  }
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure sel{1, one};
  if (IXOinsAddByName(b.engine(), &sel) != 0) {
    b.setRc(RC_OH_NO, addPlace);
    b.log("Add_By_Name failed");
    return false;
  }
  return true;
}

}  // namespace command_detail

using namespace command_detail;

// Pushes the configuration, selects the resource under its lock name and adds a "desiredStatus"
// request. It does not evaluate, so orders that follow from the request come with a later
// evaluation.
WEXA_RC deactivateResource(WexaBridge& b, ResBase* base) {
  if (!commandReady(b, "DeactivateResource")) return b.rc();
  if (!pushed(b, "DeactivateResource: Bad RC from Sync_Config", "8752")) return b.rc();
  lockSelectResource(b, lockNameOf(base), "");
  if (b.rc() != RC_OK) return b.rc();
  const int rc = IXOinsAddRequest(b.engine(), "desiredStatus", kZenor, "Deactivate Tree", 4, 0x2720000, 256,
                                  0, 0, nullptr);
  if (rc != 0) {
    b.setRc(RC_OH_NO, "8776");
    b.log("DeactivateResource, Processing", base->getNameConst());
    b.log("Add_Request for deactivateTree failed", static_cast<long>(rc));
  }
  return b.rc();
}

// Counterpart of deactivateResource: the same steps, but the "desiredStatus" request is removed.
// Here too no evaluation is run.
WEXA_RC cancelResource(WexaBridge& b, ResBase* base) {
  if (!commandReady(b, "CancelResource")) return b.rc();
  if (!pushed(b, "CancelResource: Bad RC from Sync_Config", "8808")) return b.rc();
  lockSelectResource(b, lockNameOf(base), "");
  if (b.rc() != RC_OK) return b.rc();
  const int rc = IXOinsRemoveRequest(b.engine(), "desiredStatus", kZenor);
  if (rc != 0) {
    b.setRc(RC_OH_NO, "8827");
    b.log("CancelResource, Processing", base->getNameConst());
    b.log("Remove_Request failed", static_cast<long>(rc));
  }
  return b.rc();
}

// Adds a reset request for the given node, evaluates once and removes the request again. The node
// is checked first, so nothing is pushed or requested for one that is gone.
WEXA_RC resetResource(WexaBridge& b, ResBase* base, Node* node) {
  if (!commandReady(b, "ResetResource")) return b.rc();
  if (!liveNode(node)) {
    b.setRc(RC_NOGO, "8860", "ResetResource: no such node", base != nullptr ? base->getNameConst() : "");
    return b.rc();
  }
  if (!pushed(b, "ResetResource: Bad RC from Sync_Config", "8870")) return b.rc();
  const std::string name = lockNameOf(base);
  lockSelectResource(b, name, "");
  if (b.rc() != RC_OK) return b.rc();
  // The node travels as the text of its address. A 64-bit pointer printed as "0x" and 16 digits
  // needs 19 bytes with the terminator, so 32 is enough.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(node));
  const Ixo_Variable_Structure var{"request/reset/node", 0, address};
  const Ixo_Variable_Array_Structure vars{1, &var};
  const int rc = IXOinsAddRequest(b.engine(), "reset", kZenor, "Reset Tree", 1, 0x3720000, 256, 0, 0, &vars);
  if (rc != 0) {
    b.setRc(RC_OH_NO, "8904");
    b.log("ResetResource, Processing", base->getNameConst());
    b.log("Add_Request failed", static_cast<long>(rc));
    return b.rc();
  }
  // The reset orders come from this one evaluation; the request goes after it
  // whatever the engine did, so no later evaluation resets the tree again.
  const bool ok = evaluated(b, "8918", "Evaluate failed");
  // Kept because selecting and removing below can change the return code. If the evaluation
  // failed, its code is put back at the end and is the one reported.
  const WEXA_RC before = b.rc();
  // Selected again, so the removal does not depend on what the evaluation left selected.
  lockSelectResource(b, name, "");
  if (IXOinsRemoveRequest(b.engine(), "reset", kZenor) != 0) {
    b.setRc(RC_OH_NO, "8937");
    b.log("Remove_Request failed");
  }
  if (!ok) b.setRc(before, "8918");
  return b.rc();
}

// Reads the state without adding a request or selecting anything. The evaluation comes before the
// read, so the observed status belongs to the configuration just pushed.
WEXA_RC testResource(WexaBridge& b, ResBase* base) {
  if (!commandReady(b, "TestResource")) return b.rc();
  if (!pushed(b, "TestResurce: Bad RC from Sync_Config", "8684")) return b.rc();
  const std::string name = lockNameOf(base);
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.setRc(RC_SNO, "8695", "TestResource, Unable to find WEXA resource for ZENOR resource", name.c_str());
    return b.rc();
  }
  const int ev = IXOinsEvaluate(b.engine());
  if (ev != 0 && ev != 4) {
    b.setRc(RC_OH_NO, "8704");
    b.log("TestResource, Processing", name.c_str());
    b.log("Evaluate failed", static_cast<long>(ev));
    return b.rc();
  }
  // Whole values are compared, not bits: 0x100 gives RC_NOGO, but 0x300 matches no case and leaves
  // the return code as it is.
  switch (IXOResourceGetVarInt(r, "status/observed")) {
    case 0x100:
    case 0x200:
    case 0x400:
    case 0x800:
    case 0x1000:
    case 0x2000:
      b.setRc(RC_NOGO, "8725");
      break;
    default:
      break;
  }
  return b.rc();
}

// Excludes the given members for one evaluation and then clears the exclude list again. The
// equivalency is selected before each of the two changes.
WEXA_RC initiateFailover(WexaBridge& b, ResBase* equivalency, std::list<ResBase*>* members) {
  std::list<ResBase*> taken;
  // The entries are taken over by swapping, so the caller's list is empty afterwards even if the
  // command fails early. A null list counts as no members.
  if (members != nullptr) taken.swap(*members);
  if (!commandReady(b, "InitiateFailover")) return b.rc();
  const std::string name = lockNameOf(equivalency);
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.setRc(RC_NOGO, "15146", "InitiateFailover: resource does not exist", name.c_str());
    b.log("InitiateFailover: Unable to find WEXA resource for", name.c_str());
    return b.rc();
  }
  std::string names;
  Ixo_Int count = 0;
  for (ResBase* m : taken) {
    // Names are joined by single blanks, and count goes along with them: members a and b give "a
    // b" and 2.
    if (!names.empty()) names += ' ';
    names += lockNameOf(m);
    ++count;
  }
  if (!selectEquivalency(b, name, "15193", "15209")) return b.rc();
  IXOResourceSetVar(r, "resource/exclude/list", count, count != 0 ? names.c_str() : nullptr);
  b.log("InitiateFailover: Set the exclude list to", names.c_str());
  IXOinsEvaluate(b.engine());
  if (!selectEquivalency(b, name, "15239", "15249")) return b.rc();
  IXOResourceSetVar(r, "resource/exclude/list", 0, nullptr);
  return b.rc();
}

// Sets the exclusion variable of the node's engine resource and nothing more. It neither resets
// the return code nor evaluates; its callers here start with commandReady.
void actionNode(WexaBridge& b, Node* node, Node_Action action, bool suppressEvent) {
  const std::string name = lockNameOf(node);
  IxoResource* r = IXOfindResource(b.engine(), name.c_str());
  if (r == nullptr) {
    b.setRc(RC_NOGO, "6569", "ZENOR_WEXA::actionNode", node != nullptr ? node->getNameConst() : "");
    b.log("ActionNode: Unable to find WEXA resource for ZENOR node",
          node != nullptr ? node->getNameConst() : "");
    return;
  }
  // The top bit carries the wish to suppress the event beside the value in bit 0: a silent exclude
  // stores 0x80000001, a normal one 1, and a normal include 0.
  const Ixo_Int top = suppressEvent ? static_cast<Ixo_Int>(0x80000000u) : 0;
  switch (action) {
    case NODE_INCLUDE:
      IXOResourceSetVar(r, "node/excluded", top | 0, "Included");
      break;
    case NODE_EXCLUDE:
      IXOResourceSetVar(r, "node/excluded", top | 1, "Excluded");
      break;
    default:
      b.setRc(RC_OH_NO, "6597");
      b.log("ActionNode: Unknown node action", static_cast<long>(action));
      break;
  }
}

WEXA_RC excludeIfEmpty(WexaBridge& b, Node* node) {
  if (!commandReady(b, "ExcludeIfEmpty")) return b.rc();
  b.log("ExcludeIfEmtpy: Started");
  if (!pushed(b, "ExcludeIfEmpty: Bad RC from Sync_Config", "6663")) return b.rc();
  IxoResource* r = IXOfindResource(b.engine(), lockNameOf(node).c_str());
  // A node the engine does not hold is just logged, and the return code stays RC_OK.
  if (r == nullptr) {
    b.log("ExcludeIfEmpty: Unable to find WEXA node for excludeIfEmpty", node->getNameConst());
    return b.rc();
  }
  // Must come before the variable is read, so that the reading reflects the configuration just
  // pushed.
  if (!evaluated(b, "6684", "ExcludeIfEmpty: Evaluate for excludeIfEmpty failed")) return b.rc();
  if (IXOResourceGetVarInt(r, "%bd:nodeEmpty") == 1) {
    b.setRc(RC_NOGO, "6697", "ExcludeIfEmtpy: node not empty", node->getNameConst());
    b.log("Node not empty; cannot be excluded", node->getNameConst());
  } else {
    b.log("Node empty; now excluded", node->getNameConst());
    // The event is suppressed here, unlike in nodeCommand, which passes false.
    actionNode(b, node, NODE_EXCLUDE, true);
  }
  b.log("ExcludeIfEmtpy: Completed");
  return b.rc();
}

namespace command_detail {

// Shared path of excludeNode and includeNode. It neither pushes the configuration nor evaluates,
// and it returns whatever code actionNode left, so a node missing from the engine ends in RC_NOGO.
WEXA_RC nodeCommand(WexaBridge& b, Node* node, Node_Action action, const char* operation, const char* line) {
  if (!commandReady(b, operation)) return b.rc();
  actionNode(b, node, action, false);
  // Told also when the engine does not hold the node.
  b.log(line, node->getNameConst());
  b.auditlog(line, node->getNameConst());
  return b.rc();
}

}  // namespace command_detail

// Stores 1 in the node's exclusion variable with the event not suppressed; includeNode puts it
// back to 0.
WEXA_RC excludeNode(WexaBridge& b, Node* node) {
  return nodeCommand(b, node, NODE_EXCLUDE, "ExcludeNode", "Node excluded");
}

WEXA_RC includeNode(WexaBridge& b, Node* node) {
  return nodeCommand(b, node, NODE_INCLUDE, "IncludeNode", "Node no longer excluded");
}
