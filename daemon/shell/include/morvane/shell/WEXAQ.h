// The rules-engine work queue and its bridge object, as the lower rooms see
// them: the hook through which the engine bridge (daemon/wexa) installs its
// real queue and namer, and the least form that stands while none is
// installed (the lower rooms' tests, a program built without the bridge).
//
// The least form is never enabled: every item handed to enqueue() goes
// straight back to the automation-object work pool of the update controller
// and never runs, as on a node that is not the master. startQueue() is the
// body of the engine-queue thread; in this form it only marks the queue
// failed and returns.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <type_traits>
#include <utility>
#include <variant>

#include "cu_handle.h"

class WorkBlock;
class IFile;
class IString;
class ResBase;
class WorkOwner;
class Root;
class Node;
class Action;
class request;
using TreeList = std::list<Root*>;
using RequestList = std::list<request>;
// The engine's answers to an action and the kinds of action (defined with
// the engine bridge and the engine's action record).
enum Action_RC : std::int32_t;
enum ActType : int;

// Engine selectors (the reasons of work items on this queue).
enum wexa_calls_t : std::int32_t {
  START_WEXA = 0,
  STOP_WEXA = 1,
  INITIALIZE_CLUSTER = 2,
  EXECUTE_WORK_ITEM = 3,
  SET_QUORUM = 4,
  SET_SESSION = 5,
  REPORT_STATE = 6,
  DEFINE_NODE = 7,
  DELETE_NODE = 8,
  DEFINE_TREE = 9,
  DELETE_TREE = 10,
  CHANGE_TREE = 11,
  DEACTIVATE_TREE = 12,
  RESET_TREE = 13,
  UNLOCK_TREE = 14,
  MODIFY_ATTRIBUTES = 15,
  REJECT_ACTION = 16,
  RETURN_ACTION = 17,
  REPORT_ACTION = 18,
  CANCEL_TREE = 19,
  LOCK_TREE = 20,
  LOCK_TREES = 21,
  UNLOCK_TREES = 22,
  TEST_TREE = 23,
  EXCLUDE_IF = 24,
  EXCLUDE_NODE = 25,
  INCLUDE_NODE = 26,
  SUSPEND_NODE = 27,
  REPORT_RSRC_OPQUORUM_STATE = 28,
  REPORT_MOVESTATE = 29,
  SET_PUBLISHER = 30,
  EQV_MBRSRMVD = 31,
  REPORT_RSRC_HEALTH_STATE = 32,
  MODIFY_REQUEST = 33,
  SET_OPERATIONAL_FLAGS = 34,
  TRIGGER_CLEANUP_FLAG = 35,
  REPORT_NODE_USABILITY_STATE = 36,
  FLIP_DIRTY_BIT = 37,
  RESET_AUTOMATION_STATE = 38,
};
inline constexpr int kWexaSelectorCount = 39;

// The arguments of each selector's engine call, one struct per selector, so
// that a call names its selector and the compiler checks what it carries.
// Brace-initialised: a pointer of another type, a number for a flag or one
// argument too many does not compile.
template <wexa_calls_t S>
struct WexaArgs;
template <>
struct WexaArgs<START_WEXA> {};
template <>
struct WexaArgs<STOP_WEXA> {
  bool delayed;
};
template <>
struct WexaArgs<INITIALIZE_CLUSTER> {};
template <>
struct WexaArgs<EXECUTE_WORK_ITEM> {
  const void* buffer;
  long length;
};
template <>
struct WexaArgs<SET_QUORUM> {
  bool inQuorum;
  bool pending;
};
template <>
struct WexaArgs<SET_SESSION> {
  bool inSession;
};
// A node's state or a resource's operational state.
template <>
struct WexaArgs<REPORT_STATE> {
  ResBase* obj;
  unsigned state;
};
template <>
struct WexaArgs<DEFINE_NODE> {
  Node* node;
};
template <>
struct WexaArgs<DELETE_NODE> {
  Node* node;
};
// A null root is the last tree of a start-up: it closes the sequence the
// start-up left open.
template <>
struct WexaArgs<DEFINE_TREE> {
  Root* root;
};
template <>
struct WexaArgs<DELETE_TREE> {
  Root* root;
};
template <>
struct WexaArgs<CHANGE_TREE> {
  Root* root;
};
template <>
struct WexaArgs<DEACTIVATE_TREE> {
  Root* root;
};
template <>
struct WexaArgs<RESET_TREE> {
  Root* root;
  Node* node;
};
template <>
struct WexaArgs<UNLOCK_TREE> {
  Root* root;
};
template <>
struct WexaArgs<MODIFY_ATTRIBUTES> {
  ResBase* obj;
  long mask;
};
// The action is taken over and freed on every path, a refused call too.
template <>
struct WexaArgs<REJECT_ACTION> {
  Action_RC reason;
  Action* action;
};
template <>
struct WexaArgs<RETURN_ACTION> {
  Action_RC rc;
  Action* action;
};
template <>
struct WexaArgs<REPORT_ACTION> {
  Action_RC reason;
  ResBase* obj;
  ActType kind;
};
template <>
struct WexaArgs<CANCEL_TREE> {
  Root* root;
};
template <>
struct WexaArgs<LOCK_TREE> {
  Root* root;
};
template <>
struct WexaArgs<LOCK_TREES> {
  TreeList* trees;
  bool force;
};
template <>
struct WexaArgs<UNLOCK_TREES> {
  TreeList* trees;
};
template <>
struct WexaArgs<TEST_TREE> {
  Root* root;
};
template <>
struct WexaArgs<EXCLUDE_IF> {
  Node* node;
};
template <>
struct WexaArgs<EXCLUDE_NODE> {
  Node* node;
};
// `excluded` set: the node is excluded instead.
template <>
struct WexaArgs<INCLUDE_NODE> {
  Node* node;
  bool excluded;
};
template <>
struct WexaArgs<SUSPEND_NODE> {
  Node* node;
  bool suspended;
};
template <>
struct WexaArgs<REPORT_RSRC_OPQUORUM_STATE> {
  ResBase* obj;
  unsigned quorum;
};
// The packed move state and its target (may be null).
template <>
struct WexaArgs<REPORT_MOVESTATE> {
  ResBase* obj;
  unsigned packed;
  const qn_resource_handle* target;
};
// Null names: no publisher.
template <>
struct WexaArgs<SET_PUBLISHER> {
  const char* names;
  bool automationMode;
};
template <>
struct WexaArgs<EQV_MBRSRMVD> {
  ResBase* equivalency;
  std::list<ResBase*>* removed;
};
template <>
struct WexaArgs<REPORT_RSRC_HEALTH_STATE> {
  ResBase* obj;
  unsigned health;
};
// The changes are consumed by the engine when it takes them.
template <>
struct WexaArgs<MODIFY_REQUEST> {
  ResBase* obj;
  RequestList* changes;
};
template <>
struct WexaArgs<SET_OPERATIONAL_FLAGS> {
  unsigned flags;
};
template <>
struct WexaArgs<TRIGGER_CLEANUP_FLAG> {};
template <>
struct WexaArgs<REPORT_NODE_USABILITY_STATE> {
  ResBase* obj;
  unsigned state;
};
// The operation code whose dirty bit flips.
template <>
struct WexaArgs<FLIP_DIRTY_BIT> {
  ResBase* obj;
  unsigned code;
};
template <>
struct WexaArgs<RESET_AUTOMATION_STATE> {
  ResBase* obj;
  unsigned flag;
};

namespace wexa_detail {
template <class Seq>
struct CallOf;
template <int... I>
struct CallOf<std::integer_sequence<int, I...>> {
  using type = std::variant<WexaArgs<static_cast<wexa_calls_t>(I)>...>;
};
}  // namespace wexa_detail

// One engine call: its alternative's index is its selector.
using WexaCall = wexa_detail::CallOf<std::make_integer_sequence<int, kWexaSelectorCount>>::type;
static_assert(std::variant_size_v<WexaCall> == static_cast<std::size_t>(kWexaSelectorCount));
static_assert(std::is_same_v<std::variant_alternative_t<LOCK_TREES, WexaCall>, WexaArgs<LOCK_TREES>>);

inline wexa_calls_t selectorOf(const WexaCall& call) { return static_cast<wexa_calls_t>(call.index()); }

class WEXAQ {
 public:
  // Queue states: 0 not yet activated, 3 failed; others enabled.
  static constexpr int kStateInactive = 0;
  static constexpr int kStateActive = 1;
  static constexpr int kStateFailed = 3;

  WEXAQ() = default;
  virtual ~WEXAQ() = default;
  WEXAQ(const WEXAQ&) = delete;
  WEXAQ& operator=(const WEXAQ&) = delete;

  bool enabled() const {
    int s = state_.load();
    return s != kStateInactive && s != kStateFailed;
  }
  // Takes the item. A null item is only traced. While the queue is not
  // enabled the item goes back to the update controller's pool (when there
  // is one) and never runs. The caller must not touch the item afterwards.
  virtual void enqueue(WorkBlock* work, bool locked);
  // Engine return code: 0 accepted, 1 refused, 2 and 3 failures. Refused
  // while the queue is not enabled (always, in this form). The call is
  // written WexaArgs<SELECTOR>{arguments...}.
  virtual int invokeWEXA(const WexaCall& call, unsigned mode);
  // Takes an object whose deletion is decided: it goes on the calling
  // thread's delete list and is destroyed by runDeleteList() after the
  // current engine sequence. The object has already left gpGlobalTable.
  virtual void deleteMe(WorkOwner* obj);
  // Destroys the objects on the calling thread's delete list.
  static void runDeleteList();
  // Number of objects on the calling thread's delete list.
  static std::size_t deleteListSize();

  // Body of the engine-queue thread. This form has no engine: it marks the
  // queue failed and returns.
  virtual void startQueue();

 protected:
  std::atomic<int> state_{kStateInactive};
};

// The rules-engine bridge: the diagnosis and naming services the daemon uses.
enum diag_type : std::int32_t { DIAG_ALL = 15 };

class ZENOR_WEXA {
 public:
  virtual ~ZENOR_WEXA() = default;
  // Writes the diagnosis of the engine resources named into `file`. This form
  // knows no engine resource and writes nothing. Returns 0.
  virtual int getDiagnostics(const char* name, int kind, IFile* file);
  // The object's rules-engine name through the installed namer (see
  // setEngineNamer): 1 when the object is absent or its name incomplete,
  // else 0. Without a namer `resName` is left empty and the answer is 1.
  static int getName2(ResBase* res, IString& resName, IString* pClassName, bool old, bool sim, bool cleanup);
};

// The engine bridge's namer of daemon objects, installed once at start-up
// (before other threads name objects); null uninstalls it.
using EngineNamer = int (*)(ResBase* res, IString& resName, IString* pClassName, bool old, bool sim,
                            bool cleanup);
void setEngineNamer(EngineNamer namer);

// What the core object's constructor makes as its queue: the installed
// factory's queue, or the least form above while none is installed. The
// caller owns the queue.
using WexaqFactory = WEXAQ* (*)();
void setWexaqFactory(WexaqFactory factory);
WEXAQ* makeWEXAQ();

// The one queue of the daemon (made by the core object), the one bridge
// (made by the queue thread) and whether the queue thread has made it.
extern WEXAQ* gpWEXAQ;
extern ZENOR_WEXA* gpWEXA;
extern std::atomic<bool> gWEXAQ;
