// The drain of the agent queue: the engine's orders after a sequence.
//
// After every evaluation the engine leaves its conclusions in the agent
// queue of the daemon's software agent. OrderDrain takes them out in order:
// cluster-manager orders ("ClusterManager") become Action records appended
// to the caller's list, or are settled here (time-out resets, replication
// rows, disconnect marks); basic orders ("BasicAgent") give audit lines and
// containership requests; observations ("CMObserver") go to the observation
// handler (setObservationHandler), which the group-state side of the bridge
// installs.
//
// Objects: every order names its object through the "config/pointer" text
// of its engine resource. The object is taken only when the table of live
// objects still holds it with the same handle (WexaBridge::
// resolveConfigPointer). An order whose object is gone is logged and
// dropped: the object was deleted between the evaluation and the drain, and
// nothing can be done for it.
//
// Codes: each order is handled with a code of its own. Bad data in one (an
// unknown id, a missing variable, a reference that does not parse or names
// the cluster) is logged with its place and that order skipped (RC_SNO);
// only a failed engine call (RC_OH_NO) ends the drain. The drain answers
// the worst code met, with its text.
//
// Ownership: an Action appended to the list belongs to the list's consumer
// (the queue's processActions); every other Action made here is destroyed
// before processOrder answers. Orders are deleted after they are handled.
//
// Thread safety: none of its own. Everything runs on the thread that holds
// the engine lock for the sequence being closed; the drain lists belong to
// that thread for the length of one drain.
#pragma once

#include <functional>
#include <list>
#include <vector>

#include "morvane/classes/StateRecords.h"
#include "wexae.h"
#include "wexae_action.h"

class ResBase;
class WexaBridge;

using ActionList = std::list<Action*>;

// Cluster-manager order ids (one bit each).
enum OrderId : unsigned {
  ORDER_ONLINE = 1,
  ORDER_OFFLINE = 2,
  ORDER_RESET = 4,
  ORDER_MOVE_PREPARE = 8,
  ORDER_MOVE_COMPLETE = 16,
  ORDER_MOVE_CANCEL = 32,
  ORDER_REPLICATE = 64,
  ORDER_CLEANUP = 128,
  ORDER_CLEANUP_POSTPROCESSING = 256,
  ORDER_CLEANUP_RESET = 512,
  ORDER_RESET_CLEANUP_TIMER = 1024,
  ORDER_RESET_START_TIMER = 2048,
  ORDER_DISCONNECT = 4096,
};

// Supporter collection modes (gatherSupporters).
enum SupporterMode : int {
  SUPPORTERS_ONLINE = 0,
  SUPPORTERS_CLEANUP = 1,
  SUPPORTERS_RECOVERY_POLICY = 2,
  SUPPORTERS_CLEANUP_CANDIDATES = 3,
  SUPPORTERS_CONSTITUENT = 4,
  SUPPORTERS_ONGOING_CLEANUP = 5,
  SUPPORTERS_FAILED_MEMBERS = 6,
};

// The action parameter bit of an order whose "flag/failed" number is 1.
inline constexpr std::int32_t kActionParmFailed = 1;

class OrderDrain {
 public:
  explicit OrderDrain(WexaBridge& bridge);

  // Drains the agent queue into `actions` (null: every order is deleted
  // unhandled). Answers true when a confirmation must be redone: an
  // observation asked for one and no order was taken. After a failed engine
  // call the remaining orders are deleted unhandled.
  bool getActions(ActionList* actions);
  // One cluster-manager order: true when it was an action order that was
  // handled (even when no action resulted).
  bool processOrder(AgentOrder* order, ActionList* actions);
  // One basic order; answers 0.
  int processBasicOrder(AgentOrder* order);
  // Looks `name` up on the order: `*number` 0 and `*text` null when absent.
  bool findValues(AgentOrder* order, const char* name, Ixo_Int* number, const char** text);

  // Appends the supporting objects of `res` to the action's supporters as
  // `mode` says (WexaSupporters.cpp): an online keeps the first found (the
  // forward partners before the containers), a cleanup the last two
  // candidates. A partner or supporter the engine's picture cannot give is
  // logged and skipped; an object without engine resource is RC_SNO.
  void gatherSupporters(Action* action, ResBase* res, int mode);

  // ---- the lists of one drain ----
  bool isDisconnected(const ResBase* obj) const;
  void markDisconnected(ResBase* obj);
  bool isInCleanup(const ResBase* obj) const;
  void markInCleanup(ResBase* obj);
  const std::vector<StateReplication>& changedStateReplications() const { return changedStateReplications_; }

  // ---- seams to the other sides of the bridge and to the daemon ----
  // An observation; answers whether it asks for a confirmation. Default:
  // traced and dropped.
  using ObservationHandler = std::function<bool(AgentOrder*)>;
  void setObservationHandler(ObservationHandler handler) { observe_ = std::move(handler); }
  // A "Cluster Empty" observation's "flag/mode" before it is dispatched.
  using StopCheck = std::function<void(long mode)>;
  void setStopCheck(StopCheck check) { stopCheck_ = std::move(check); }
  // Creates (true) or removes (false) the cleanup constituent relationship
  // of `obj` to `constituent`. Default: nothing.
  using ConstituentRelHandler = std::function<void(ResBase* obj, ResBase* constituent, bool create)>;
  void setConstituentRelHandler(ConstituentRelHandler handler) { constituentRel_ = std::move(handler); }
  // The replication rows of one drain, handed over after it. Default: the
  // rows are traced (the replicated cleanup list is kept elsewhere).
  using ReplicationSink = std::function<void(const std::vector<StateReplication>&)>;
  void setReplicationSink(ReplicationSink sink) { replicate_ = std::move(sink); }
  // Cancels the time-outs `a`, `b`, `c` (RESOURCE_TO kinds) of `obj`.
  // Default: a RSRC_WORK_CANCEL_TIMEOUTS work item on the engine timer
  // worker (dropped with a trace while there is none).
  using TimerReset = std::function<void(ResBase* obj, int a, int b, int c)>;
  void setTimerReset(TimerReset reset) { timerReset_ = std::move(reset); }
  // A containership request of a basic order (the order's name). Default:
  // traced.
  using ContainerRequest = std::function<void(const char* name)>;
  void setContainerRequest(ContainerRequest request) { container_ = std::move(request); }

 private:
  // The action part of processOrder; false when the action is dropped.
  bool fillAction(AgentOrder* order, unsigned id, Action* action, ResBase* obj, bool* ongoingCleanup);
  void settleMovePrepare(AgentOrder* order, Action* action, ResBase* obj, bool* ongoingCleanup);
  void scheduleTimerReset(ResBase* obj, int a, int b, int c);

  WexaBridge& bridge_;
  std::vector<ResBase*> disconnectedResources_;
  std::vector<ResBase*> cleanupResources_;
  std::vector<StateReplication> changedStateReplications_;
  ObservationHandler observe_;
  StopCheck stopCheck_;
  ConstituentRelHandler constituentRel_;
  ReplicationSink replicate_;
  TimerReset timerReset_;
  ContainerRequest container_;
};
