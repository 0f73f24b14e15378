/*
 * Drains the engine's agent queue and turns its orders into actions for the caller's list, calls
 * to hooks, or rows to replicate. getActions takes one order at a time and routes it by role; a
 * manager order goes to processOrder, which resolves the object it names and has fillAction shape
 * the action. Two lists mark objects as disconnected or in cleanup, so an earlier order of a drain
 * changes how a later one is treated. Errors are left as a code and text in the bridge, which
 * getActions resets before each order and settles once at the end.
 */
#include "morvane/wexa/WexaOrders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"

namespace {

constexpr char kRoleBasic[] = "BasicAgent";
constexpr char kRoleObserver[] = "CMObserver";
constexpr char kRoleManager[] = "ClusterManager";
constexpr unsigned kObservationClusterEmpty = 4;
// Tested against resource/nature of a disconnect order: 0x401 & 0x400 is not zero, so that order
// is left alone, while a nature of 0x001 lets the disconnect go on.
constexpr Ixo_Int kNatureCleanupBit = 0x400;

struct OrderRow {
  unsigned id;
  const char* trace;
};

// Besides giving the trace text, this table decides which ids processOrder accepts. An id handled
// in a switch below but without a row here is refused as unexpected before it gets there.
constexpr OrderRow kOrders[] = {
    {ORDER_ONLINE, "ProcessOrder: Online Requested"},
    {ORDER_OFFLINE, "ProcessOrder: Offline Requested"},
    {ORDER_RESET, "ProcessOrder: Reset Requested"},
    {ORDER_MOVE_PREPARE, "ProcessOrder: Move prepare"},
    {ORDER_MOVE_COMPLETE, "ProcessOrder: Move complete"},
    {ORDER_MOVE_CANCEL, "ProcessOrder: Move cancel"},
    {ORDER_REPLICATE, "ProcessOrder: Replicate"},
    {ORDER_CLEANUP, "ProcessOrder: Cleanup"},
    {ORDER_CLEANUP_POSTPROCESSING, "ProcessOrder: Cleanup Postprocessing"},
    {ORDER_CLEANUP_RESET, "ProcessOrder: Cleanup Reset"},
    {ORDER_RESET_CLEANUP_TIMER, "ProcessOrder: Reset Cleanup Timer"},
    {ORDER_RESET_START_TIMER, "ProcessOrder: Reset Start Timer"},
    {ORDER_DISCONNECT, "ProcessOrder: Disconnect"},
};

// Linear search; the pointer returned leads into the static table and is not to be freed. Null
// means the id has no row.
const OrderRow* orderRow(unsigned id) {
  for (const OrderRow& r : kOrders) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Copies the name out of the local IString, so the result stays valid after that object is gone.
std::string engineNameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

// Whether a text holds at least its first field (the object's address).
bool addressParses(const char* text) {
  void* p = nullptr;
  // sscanf answers the number of fields converted, so 1 means an address was read; text after it
  // is ignored. The null test comes first because sscanf may not be given a null string.
  return text != nullptr && std::sscanf(text, "%p", &p) == 1;
}

// A fixed resource runs only on its own node; an aggregate may run on any
// of its nodes, so the check lets it pass.
bool runsOnNode(ResBase* obj, Node* node) {
  if (obj->getKind(true) != RESOURCE) return true;
  auto* res = static_cast<Resource*>(obj);
  if (res->getType() != RSRC_FIXED) return true;
  return res->getNode() == node;
}

}  // namespace

// The bridge is held by reference and has to outlive this object.
OrderDrain::OrderDrain(WexaBridge& bridge) : bridge_(bridge) {}

// Number and text are cleared before the search, so callers that ignore the result, as the
// disconnect and replicate orders do, start from 0 instead of a stale value. Pass a null text when
// only the number matters. The text is not freed by the callers here.
bool OrderDrain::findValues(AgentOrder* order, const char* name, Ixo_Int* number, const char** text) {
  *number = 0;
  if (text != nullptr) *text = nullptr;
  bridge_.log("FindValues: Searching for variable", name);
  const char* found = nullptr;
  if (find_inAgentOrder(order, name, number, &found) != 0) {
    bridge_.log("FindValues: Not found");
    return false;
  }
  bridge_.log("FindValues: Found int", static_cast<long>(*number));
  if (found != nullptr) bridge_.log("FindValues: Found String", found);
  if (text != nullptr) *text = found;
  return true;
}

// Compares addresses and never follows them. That matters because a disconnected object may
// already have been deleted while its address is still in the list.
bool OrderDrain::isDisconnected(const ResBase* obj) const {
  return std::find(disconnectedResources_.begin(), disconnectedResources_.end(), obj) !=
         disconnectedResources_.end();
}

void OrderDrain::markDisconnected(ResBase* obj) {
  if (!isDisconnected(obj)) disconnectedResources_.push_back(obj);
}

bool OrderDrain::isInCleanup(const ResBase* obj) const {
  return std::find(cleanupResources_.begin(), cleanupResources_.end(), obj) != cleanupResources_.end();
}

// Keeps each object in the list once. Cleanup and move-prepare orders set the mark, and cleanup
// postprocessing reads it later in the same drain.
void OrderDrain::markInCleanup(ResBase* obj) {
  if (!isInCleanup(obj)) cleanupResources_.push_back(obj);
}

// The answer tells whether confirmation was asked for and no manager order was taken; it does not
// tell success or failure. Failures are read from the bridge's code afterwards.
bool OrderDrain::getActions(ActionList* actions) {
  bridge_.log("Entering zenor_wexa.getActions()");
  bridge_.log("Generated actions...");
  AgentQueue* queue = bridge_.agentQueue();
  if (queue == nullptr) {
    bridge_.log("GetActions: No software agent queue allocated");
    bridge_.setRc(RC_OH_NO, "5977");
    return false;
  }
  // The marks and rows hold for one drain. An address kept from an earlier one could by now belong
  // to a different object.
  disconnectedResources_.clear();
  cleanupResources_.clear();
  changedStateReplications_.clear();
  // Without a list there is nowhere to put actions, so the waiting orders are taken off and
  // deleted unhandled; otherwise they would turn up in the next drain.
  if (actions == nullptr) {
    bridge_.log("Leaving zenor_wexa.getActions(): No action list provided");
    while (AgentQueueHasMoreOrders(queue) != 0) delete_AgentOrder(AgentQueueDequeue(queue));
    return false;
  }
  bool confirmationAsked = false;
  bool orderTaken = false;
  // Each order is handled with a code of its own: bad data in one (a
  // missing variable, an object that cannot be named) is logged with its
  // place and the order skipped; only a failed engine call ends the drain.
  // The drain answers the worst code met.
  const WEXA_RC outer = bridge_.rc();
  // The code and text the caller already had are set aside here, because the bridge is reset for
  // each order in the loop. The text is owned by this function and freed at the end.
  char* outerText = bridge_.getRc();
  WEXA_RC worst = RC_OK;
  char* worstText = nullptr;
  while (AgentQueueHasMoreOrders(queue) != 0 && worst < RC_OH_NO) {
    AgentOrder* order = AgentQueueDequeue(queue);
    if (order == nullptr) break;
    bridge_.resetRc();
    const char* role = getOrderRole(order);
    // This observation starts the stop check and then still goes through the observer branch
    // below, so observe_ sees it as well.
    if (std::strcmp(role, kRoleObserver) == 0 && getOrderId(order) == kObservationClusterEmpty) {
      Ixo_Int mode = 0;
      if (!findValues(order, "flag/mode", &mode, nullptr)) {
        bridge_.setRc(RC_SNO, "6016", "GetActions: Flag/mode variable not found on observation");
      }
      if (stopCheck_) {
        stopCheck_(static_cast<long>(mode));
      } else {
        bridge_.checkStopComplete(static_cast<long>(mode));
      }
    }
    if (std::strcmp(role, kRoleBasic) == 0) {
      processBasicOrder(order);
    } else if (std::strcmp(role, kRoleObserver) == 0) {
      bridge_.log("GetActions: Processing observation");
      if (observe_) {
        // The hook stands left of the || on purpose: with the operands swapped, it would no longer
        // be called once confirmationAsked is true. The processOrder call below follows the same
        // pattern.
        confirmationAsked = observe_(order) || confirmationAsked;
      } else {
        bridge_.log("GetActions: Observation not handled", getOrderName(order));
      }
    } else if (std::strcmp(role, kRoleManager) == 0) {
      bridge_.log("GetActions: Processing order");
      orderTaken = processOrder(order, actions) || orderTaken;
    }
    if (bridge_.rc() != RC_OK) {
      char* text = bridge_.getRc();
      bridge_.log("GetActions: Order skipped", text);
      // Strictly greater, so of two orders that fail with the same code the first one's text is
      // kept and the second one's is freed. Ownership of the kept text moves to worstText.
      if (bridge_.rc() > worst) {
        worst = bridge_.rc();
        std::free(worstText);
        worstText = text;
      } else {
        std::free(text);
      }
    }
    delete_AgentOrder(order);
  }
  if (worst >= RC_OH_NO) {
    while (AgentQueueHasMoreOrders(queue) != 0) delete_AgentOrder(AgentQueueDequeue(queue));
  }
  bridge_.resetRc();
  // The outer code is put back first and the worst code of the drain is set after it. Both texts
  // are freed only once these calls are done.
  if (outer != RC_OK) bridge_.setRc(outer, outerText);
  if (worst != RC_OK) bridge_.setRc(worst, worstText);
  std::free(outerText);
  std::free(worstText);
  // Rows gathered by disconnect and replicate orders go out in one call after the queue is
  // drained, including when a failed engine call cut the loop short.
  if (!changedStateReplications_.empty()) {
    if (replicate_) {
      replicate_(changedStateReplications_);
    } else {
      bridge_.log("GetActions: Cleanup list rows not replicated",
                  static_cast<long>(changedStateReplications_.size()));
    }
  }
  bridge_.log("Leaving zenor_wexa.getActions(), rc", static_cast<long>(bridge_.rc()));
  bridge_.log("...end of generated actions");
  // A taken order outweighs a request for confirmation: with one observation that asks and one
  // manager order that was taken, the answer is false.
  return orderTaken ? false : confirmationAsked;
}

// The return value is 0 on each path; a missing flag/auditlog shows only as RC_SNO in the bridge.
// Ids other than 8 and 16 pass without effect.
int OrderDrain::processBasicOrder(AgentOrder* order) {
  const unsigned id = getOrderId(order);
  if (id == 8) {
    Ixo_Int number = 0;
    const char* text = nullptr;
    if (!findValues(order, "flag/auditlog", &number, &text)) {
      bridge_.setRc(RC_SNO, "5534");
      return 0;
    }
    bridge_.auditlog("WEXAE", getOrderName(order), text != nullptr ? text : "");
  } else if (id == 16) {
    bridge_.log("BasicAgent: Set containership relationships for resource", getOrderName(order));
    if (container_) container_(getOrderName(order));
  }
  return 0;
}

// An installed timerReset_ hook replaces the worker path entirely. Otherwise the reset is queued
// on the engine timer thread, and when either global is null it is logged and dropped without
// setting an error code.
void OrderDrain::scheduleTimerReset(ResBase* obj, int a, int b, int c) {
  if (timerReset_) {
    timerReset_(obj, a, b, c);
    return;
  }
  if (gpUpdCtl == nullptr || gpEngineTimerWorkerThread == nullptr) {
    bridge_.log("ProcessOrder: No timer worker for the time-out reset");
    return;
  }
  WorkBlock* work = gpUpdCtl->newResWork(obj, RSRC_WORK_CANCEL_TIMEOUTS);
  if (work == nullptr) return;
  // The three time-out kinds travel in parm, parm2 and parm3, in the order the caller gave them.
  work->parm.i = a;
  work->parm2.i = b;
  work->parm3.i = c;
  gpEngineTimerWorkerThread->scheduleWork(work, false);
}

// Returns true when the order counts as taken, which is not the same as an action having been
// added. A false result may be an error, with a code set in the bridge, or an order that was
// served or dropped without one.
bool OrderDrain::processOrder(AgentOrder* order, ActionList* actions) {
  // Looked up by the order's name, while the object itself comes from config/pointer. The result
  // may be null and is needed only for the ongoing-cleanup report at the end.
  IxoResource* engineRes = IXOfindResource(bridge_.engine(), getOrderName(order));
  const unsigned id = getOrderId(order);
  const OrderRow* row = orderRow(id);
  if (row == nullptr) {
    const std::string detail = std::to_string(id);
    bridge_.setRc(RC_SNO, "4324", "ProcessOrder: Unexpected order id", detail.c_str());
    return false;
  }
  bridge_.log(row->trace);
  Ixo_Int number = 0;
  const char* pointer = nullptr;
  if (!findValues(order, "config/pointer", &number, &pointer)) {
    bridge_.setRc(RC_SNO, "4333", "ProcessOrder: Resource pointer not found on order");
    return false;
  }
  bridge_.log("ProcessOrder: Resource pointer", pointer != nullptr ? pointer : "");
  if (!addressParses(pointer)) {
    bridge_.setRc(RC_SNO, "4345", "ProcessOrder: Unable to recreate resource pointer!", getOrderName(order));
    return false;
  }
  bool isCluster = false;
  // A null result has two meanings, which isCluster tells apart: an order for the cluster is bad
  // data and sets RC_SNO, while an object that has gone is only logged.
  ResBase* obj = WexaBridge::resolveConfigPointer(pointer, &isCluster);
  if (obj == nullptr) {
    if (isCluster) {
      // No order acts on the cluster itself: bad data, skipped.
      bridge_.setRc(RC_SNO, "4345", "ProcessOrder: Order for the cluster itself", getOrderName(order));
    } else {
      // Deleted between the evaluation and this drain: nothing to act on.
      bridge_.log("ProcessOrder: Object of the order is gone; order dropped", getOrderName(order));
    }
    return false;
  }
  // An earlier order of this drain disconnected the object, so later orders for it are dropped
  // without an error.
  if (isDisconnected(obj)) return false;
  bridge_.log("ProcessOrder: Resolved resource", getOrderName(order));
  if (obj->getKind(true) == RESOURCE) {
    Node* node = static_cast<Resource*>(obj)->getNode();
    // A disconnected node may already be deleted, so its name must not be read. This affects only
    // the trace: the order for the resource goes on.
    if (node != nullptr && isDisconnected(node)) {
      bridge_.log("ProcessOrder: Resources node already disconnected");
    } else {
      bridge_.log("ProcessOrder: Resolved resources node", node != nullptr ? node->getNameConst() : "");
    }
  }

  switch (id) {
    case ORDER_DISCONNECT: {
      Ixo_Int nature = 0;
      findValues(order, "resource/nature", &nature, nullptr);
      if ((nature & kNatureCleanupBit) != 0) return false;
      if (!obj->nameModified(nullptr)) {
        // The order of steps matters: the handle is copied into the row and the address marked
        // while the object still exists, since inUse(false) may delete it. The zeros stand in the
        // places that a replicate order fills with observed, desired and flag.
        changedStateReplications_.emplace_back(*ResBase::getRsrcHndl(obj), 0, 0, 0);
        markDisconnected(obj);
        obj->inUse(false);  // may delete the object: not touched again
      } else {
        markDisconnected(obj);
        // An object whose name was modified is kept: its old name is cleared, and neither inUse
        // nor a replication row follows. The mark still stops later orders for it in this drain.
        obj->setOldName(nullptr);
      }
      return false;
    }
    case ORDER_REPLICATE: {
      Ixo_Int observed = 0;
      Ixo_Int desired = 0;
      Ixo_Int flag = 0;
      findValues(order, "status/observed", &observed, nullptr);
      findValues(order, "status/desired", &desired, nullptr);
      findValues(order, "flag/cleanup", &flag, nullptr);
      // A value missing from the order goes in as 0: observed 1 and desired 2 without flag/cleanup
      // give the row (handle, 1, 2, 0).
      changedStateReplications_.emplace_back(*ResBase::getRsrcHndl(obj), static_cast<std::uint32_t>(observed),
                                             static_cast<std::uint32_t>(desired),
                                             static_cast<std::uint32_t>(flag));
      return false;
    }
    case ORDER_RESET_CLEANUP_TIMER:
      bridge_.log("ProcessOrder: Reset cleanup and max timer for resource");
      scheduleTimerReset(obj, MAXIMUM_TO, CLEANUP_TO, RESOURCE_TO_NONE);
      return false;
    case ORDER_RESET_START_TIMER:
      bridge_.log("ProcessOrder: Reset online, pending and max timer for resource");
      scheduleTimerReset(obj, MAXIMUM_TO, ONLINE_TO, PENDING_TO);
      return false;
    default:
      break;
  }

  // The action belongs to this function until push_back hands it to the list. Each other way out
  // from here has to delete it.
  auto* action = new Action(ACT_NONE, nullptr);
  action->target = obj;
  bool ongoingCleanup = false;
  // False covers bad data as well as a reset meant for another node; only the former sets a code
  // in the bridge.
  if (!fillAction(order, id, action, obj, &ongoingCleanup)) {
    delete action;
    return false;
  }
  Ixo_Int failed = 0;
  // Unlike nature or the replicate values, this variable is required: without it no action is
  // passed on.
  if (!findValues(order, "flag/failed", &failed, nullptr)) {
    bridge_.setRc(RC_SNO, "4622", "ProcessOrder: Flag Failed variable not found on order");
    bridge_.log("  Resource Ordered Failed_Offline");
    delete action;
    return false;
  }
  if (failed == 1) action->parm.i |= kActionParmFailed;
  // Postprocessing and a cleanup already under way need no action from the caller. The action is
  // deleted, yet the order counts as taken.
  if (id != ORDER_CLEANUP_POSTPROCESSING && !ongoingCleanup) {
    actions->push_back(action);
    return true;
  }
  if (ongoingCleanup && engineRes != nullptr) {
    IXOResourceSetVar(engineRes, "moveorder/automation/progress", 2, "Ongoing cleanup reported");
    IXOResourceSetVar(engineRes, "moveorder/automation/progress/reason", 0, "Ongoing cleanup reported");
  }
  delete action;
  return true;
}

// Sets requestedAction and gathers supporters where the order needs them. Postprocessing leaves
// ACT_NONE in place, which is harmless because processOrder does not put that action on the list.
bool OrderDrain::fillAction(AgentOrder* order, unsigned id, Action* action, ResBase* obj,
                            bool* ongoingCleanup) {
  const std::string name = getOrderName(order);
  switch (id) {
    case ORDER_ONLINE:
      action->requestedAction = ACT_SEND_ONLINE;
      bridge_.log("   Ordered Online:", name.c_str());
      gatherSupporters(action, obj, SUPPORTERS_ONLINE);
      return true;
    case ORDER_OFFLINE:
      action->requestedAction = ACT_SEND_OFFLINE;
      bridge_.log("   Ordered Offline:", name.c_str());
      return true;
    case ORDER_RESET: {
      action->requestedAction = ACT_SEND_RESET;
      Ixo_Int number = 0;
      const char* text = nullptr;
      if (!findValues(order, "request/reset/node", &number, &text)) {
        bridge_.setRc(RC_SNO, "4504", "ProcessOrder: Reset Node Var not found on order");
        return false;
      }
      // The node is a daemon address: it is compared, never followed.
      void* node = nullptr;
      // Only a node that was read, is not null and does not match stops the reset. Text that is
      // missing or holds no address lets it proceed.
      if (text != nullptr && std::sscanf(text, "%p", &node) == 1 && node != nullptr &&
          !runsOnNode(obj, static_cast<Node*>(node))) {
        bridge_.log("ProcessOrder: Wrong node for Reset");
        return false;
      }
      bridge_.log("   Ordered Reset:", name.c_str());
      return true;
    }
    case ORDER_MOVE_PREPARE:
      action->requestedAction = ACT_SEND_PREPARE_MOVE;
      bridge_.log("ProcessOrder: Move Prepare Requested");
      bridge_.log("   Move Prepare:", name.c_str());
      settleMovePrepare(order, action, obj, ongoingCleanup);
      return true;
    case ORDER_MOVE_COMPLETE:
      action->requestedAction = ACT_SEND_COMPLETE_MOVE;
      bridge_.log("ProcessOrder: Move Complete Requested");
      bridge_.log("   Move Complete:", name.c_str());
      return true;
    case ORDER_MOVE_CANCEL:
      action->requestedAction = ACT_SEND_CANCEL_MOVE;
      bridge_.log("ProcessOrder: Move Cancel Requested");
      bridge_.log("   Move Cancel:", name.c_str());
      return true;
    case ORDER_CLEANUP:
      action->requestedAction = ACT_SEND_CLEANUP;
      bridge_.log("ProcessOrder: Cleanup Requested");
      bridge_.log("   Cleanup:", name.c_str());
      markInCleanup(obj);
      gatherSupporters(action, obj, SUPPORTERS_CLEANUP);
      return true;
    case ORDER_CLEANUP_POSTPROCESSING:
      // The relation is dropped unless a cleanup or move prepare for the same object came earlier
      // in this drain, as that order may just have set it up.
      if (!isInCleanup(obj) && constituentRel_) constituentRel_(obj, nullptr, false);
      return true;
    case ORDER_CLEANUP_RESET:
      action->requestedAction = ACT_SEND_CLEANUP_RESET;
      bridge_.log("   Cleanup Reset:", name.c_str());
      return true;
    default:
      return false;
  }
}

// Looks for a supporter in three steps: a constituent, then one with cleanup ongoing, then one for
// a new cleanup. Each step runs only if the one before left the supporters empty, so the order of
// the searches is the order of preference.
void OrderDrain::settleMovePrepare(AgentOrder* /*order*/, Action* action, ResBase* obj,
                                   bool* ongoingCleanup) {
  markInCleanup(obj);
  gatherSupporters(action, obj, SUPPORTERS_CONSTITUENT);
  const bool hadConstituent = !action->supporters.empty();
  if (!hadConstituent) {
    gatherSupporters(action, obj, SUPPORTERS_ONGOING_CLEANUP);
    if (!action->supporters.empty()) {
      *ongoingCleanup = true;
    } else {
      gatherSupporters(action, obj, SUPPORTERS_CLEANUP);
    }
  }
  if (action->supporters.empty()) return;
  ResBase* first = action->supporters.front();
  // A relation is set up only for a supporter found by the second or third search; one from the
  // constituent search is used as it is. Postprocessing later calls the same hook with null and
  // false to undo it.
  if (!hadConstituent && constituentRel_) constituentRel_(obj, first, true);
  const std::string supporter = engineNameOf(first);
  bridge_.log(" Move Prepare supporter:", supporter.c_str());
  const std::string audit = "Resource " + engineNameOf(obj) + " cleanup order for constituent " + supporter;
  bridge_.auditlog("Cleanup", audit.c_str());
}
