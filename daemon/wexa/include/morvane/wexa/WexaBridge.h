// The one object through which the daemon talks to the rules engine
// (gpWEXA, made by the engine queue thread).
//
// It owns the engine instance, the engine lock and the agent queue of the
// daemon's software agent "ZENOR_Agent/AGT", the engine node slots and the
// configuration chain that mirrors the object model. Engine work runs in
// sequences: beginSequence obtains the engine lock (mode 1) and starts an
// engine work item; any number of operations follow; endSequence pushes the
// chain, ends the work item (again while the agent queue asks for a redo),
// drains the orders and releases the lock.
//
// Answers: every operation resets the code on entry, records failures with
// setRc (a short decimal place text names the failing step) and answers the
// worst code it met. RC_SNO marks bad data (a missing engine resource, a node
// without a slot): logged and skipped, never fatal. RC_OH_NO marks a failed
// engine call. A push of the chain makes each tree, each member and each
// relationship with the code of its own: one object's bad data is logged
// (RC_SNO also to the system log) and the rest of the push goes on; the
// push leaves the caller's code as it was unless an engine call failed.
//
// Names: the chain refuses a definition whose engine name another live
// object already has (two names that differ only by "/" and "?"); the first
// keeps its engine resource, the refused one answers RC_NOGO with a text
// that names both. The same holds inside trees: a member or relationship
// target whose engine resource stands for another live object is refused,
// and its container or source does not link to that resource.
//
// Thread safety: the engine lock serialises all engine use; the code, the
// error text, the chain and the node slots belong to the thread that holds
// it. The lock may be obtained again, in either mode, by its holder; each
// obtain has its own release, on every path.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "IString.h"
#include "ixolock.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/wexa/NodeSlots.h"
#include "morvane/wexa/WexaHost.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae.h"
#include "wexae_action.h"

class ManagedRelationship;
class OrderDrain;
class Node;
class RG;
class Resource;
class ResBase;
class Root;
class zenor_movestate_t;

using ActionList = std::list<Action*>;

class WexaBridge : public ZENOR_WEXA {
 public:
  static constexpr char kAgentName[] = "ZENOR_Agent/AGT";
  static constexpr char kClusterName[] = "Cluster";
  static constexpr char kConfigName[] = "ZENOR Config";
  static constexpr char kResourcesName[] = "ZENOR Resources";
  static constexpr char kNodesName[] = "ZENOR Nodes";

  enum ConfigChange : int { NoChange = 0, Added = 1, Changed = 2, Deleted = 3 };

  // A failed construction leaves the bridge with RC_OH_NO (rc()); every
  // later operation then fails its own pointer check or engine call.
  explicit WexaBridge(WexaHost& host);
  ~WexaBridge() override;
  WexaBridge(const WexaBridge&) = delete;
  WexaBridge& operator=(const WexaBridge&) = delete;

  // ---- sequences and codes ----
  WEXA_RC beginSequence();
  // `text`, when given, receives a copy of the error text (free() it).
  WEXA_RC endSequence(ActionList* actions, char** text, char** output, unsigned* length);
  void setRc(WEXA_RC rc, const char* place, const char* message = nullptr, const char* detail = nullptr);
  // A copy of the error text (free() it).
  char* getRc();
  WEXA_RC rc() const { return my_rc; }
  // The code back to RC_OK, as an operation does on entry (for the
  // operations of the drain that live outside this class).
  void resetRc() { my_rc = RC_OK; }
  const char* errorText() const { return my_rc == RC_OK ? "" : my_error.c_str(); }

  // ---- work items: the logic deck and command buffers ----
  // A buffer of 27 bytes or less, shorter than its declared length, or
  // whose words do not XOR to 0 is refused (RC_NOGO) and not run. Obtains
  // the engine lock in mode 2 itself.
  WEXA_RC executeWorkitem(const void* buffer, long length, ActionList* actions, char** output,
                          unsigned* outputLength);

  // ---- the cluster resource ----
  WEXA_RC initializeCluster();
  WEXA_RC startWEXA();
  WEXA_RC stopWEXA(bool delayed);
  void checkStopComplete(long mode);
  WEXA_RC setQuorum(bool quorum, bool pending);
  WEXA_RC setSession(bool inSession);
  WEXA_RC setOperationalFlags(unsigned flags);
  // Records a new list of enabled publishers (null or empty: "NONE") in the
  // cluster's "flag/publish" (number 2, the names as its text). The list
  // itself reaches the publisher facade through the engine publishing's
  // list worker, which the caller gave it to first.
  WEXA_RC setPublishers(const char* names, bool automationMode);
  // The code flags of an operational flags word: bit 2 added when the
  // domain runs code 3.1.0.0 or later.
  unsigned codeFlags(unsigned flags);

  // ---- the configuration chain ----
  WEXA_RC defineResource(ResBase* obj);
  WEXA_RC changeResource(ResBase* obj) { return defineResource(obj); }
  WEXA_RC deleteResource(ResBase* obj);
  WEXA_RC defineTree(Root* root);
  WEXA_RC changeTree(Root* root) { return defineTree(root); }
  WEXA_RC deleteTree(Root* root);
  void Sync_Config();
  // The pending change of an object's entry; NoChange also when it has none.
  ConfigChange pendingOf(const ResBase* obj) const;
  bool onChain(const ResBase* obj) const { return chainIndex_.count(obj) != 0; }
  Ixo_Int configToken() const { return config_token; }

  // ---- nodes ----
  WEXA_RC defineNode(Node* node);
  WEXA_RC deleteNode(Node* node);
  // Consumes `nodes`. A node the engine does not hold is refused with
  // RC_NOGO naming it (the words computed so far stay).
  void calculateNodeMask(std::list<Node*>& nodes, NodeMask& mask);
  int nodeSlotOf(const Node* node) const { return my_nodes.slotOf(node); }

  // ---- the daemon object an engine resource names ----
  // "config/pointer": "%p %x %x %x %x %x", the object's address and its
  // handle's five words. The object is taken only when it is still in the
  // table of live objects and its handle words match; else null. `isCluster`
  // is set for the all-null form. The address is never dereferenced before
  // the table has vouched for it.
  static std::string configPointerText(const ResBase* obj);
  static ResBase* resolveConfigPointer(const char* text, bool* isCluster = nullptr);
  // The live daemon object other than `obj` that the engine resource `r`
  // stands for (its "config/pointer"), or null: `r` is null, `obj`'s own,
  // or its object is gone.
  static ResBase* otherOwner(IxoResource* r, const ResBase* obj);

  // ---- observed states (each resets the code on entry and pushes the
  // configuration first where the report needs the engine's picture) ----
  // `state` is a tarn_opstate_t with the manual-mode bit 128; `nodeState` a
  // node_state_t; `usability` 0 failed, 1 usable, 2 pending; `health` a
  // Tarn health state; `quorum` a resource-based quorum state. A value
  // outside the tables answers RC_SNO and writes only what came before it;
  // an object without engine resource answers RC_NOGO and writes nothing.
  WEXA_RC reportState(ResBase* res, unsigned state);
  WEXA_RC reportState(Node* node, unsigned nodeState);
  WEXA_RC reportNodeUsabilityState(Node* node, unsigned usability);
  // `ms` comes back with its state replaced by the engine's value.
  WEXA_RC reportMoveState(ResBase* res, zenor_movestate_t& ms, bool eval);
  WEXA_RC setResHealthState(ResBase* res, unsigned health);
  WEXA_RC setResOpQuorum(ResBase* res, unsigned quorum);

  // "HasRole" from each member of a replicated supporter to each member of
  // `dependent` (engine names) that may run where it may. With `supporter`
  // null the supporters are found over the dependent's "DependsOn"
  // relationships (forward for a replicated dependent, else backward from
  // replicated, set-up sources) in an update of its own. False when the
  // dependent is not a set-up mirrored resource or a step failed.
  bool createContainerRelationship(const std::string& dependent, const char* supporter);

  // The targets whose relationship sources were missing in this push and
  // wait for the end of the sequence to be looked at again.
  std::size_t pendingSourceTargets() const { return SourceTarget.size(); }

  // ZENOR_WEXA: the diagnosis report of `name` into `file` (WexaDiagnosis.h).
  int getDiagnostics(const char* name, int kind, IFile* file) override;

  Ixo_WEXAE* engine() const { return my_wexae; }
  AgentQueue* agentQueue() const { return my_queue; }
  // The drain of the agent queue and its seams (WexaOrders.h); lives as long
  // as the bridge.
  OrderDrain& orders();
  Ixo_Lock* engineLock() const { return my_wexae_lock; }
  WexaHost& host() const { return host_; }

  // Logging wrappers: "%s", "%s: %ld", "%s: %s".
  void log(const char* text);
  void log(const char* text, long value);
  void log(const char* text, const char* detail);
  void auditlog(const char* text, const char* detail, const char* more = nullptr);

  // A rename is pushed by the next Sync_Config (attribute changes).
  void markConfigSyncNeeded() { config_sync_needed = true; }
  // The engine's model was replaced as a whole (a simulation's end): the
  // next replace keeps the unchanged trees by name, which lets go whatever
  // of the restored model no tree makes now.
  void forgetPushedResources() { resources_pushed_ = -1; }

 protected:
  // The attribute changes rewrite what the mirror wrote (WexaAttrChanges.h).
  friend class WexaAttrChanges;
  // Seams over the engine's own steps, so that a test can count them or
  // make them fail.
  virtual int endWorkitem(char** output);
  // Drains the agent queue into `actions` (orders()); answers whether a
  // confirmation must be redone.
  virtual bool getActions(ActionList* actions);
  // Makes the engine resource of a chain root `obj` in the open
  // configuration update: the whole mirror of the object, its members and
  // its relationships (WexaMirror.cpp). `name` is the chain's engine name.
  virtual void makeResource(ResBase* obj, const NodeMask& mask, const std::string& name);
  void makeResource(ResBase* obj, const NodeMask& mask) { makeResource(obj, mask, false); }

  // ---- the mirror (WexaMirror.cpp, WexaRelationships.cpp) ----
  // Builds or refreshes the engine object of `res` (its cleanup form with
  // `cleanup`), inside an open configuration update. Problems go through
  // setRc; the code is not reset.
  void makeResource(ResBase* res, const NodeMask& nodes, bool cleanup);
  bool makeResourceMember(ResBase* res, IxoResource* container, const NodeMask& rn, ResBase* member,
                          const std::string& resName, bool isManagedResource, bool initBinding,
                          bool isCleanupShadow, int seqNo, int recoveryPolicy);
  void updateResAttr(ResKind kind, IxoResource* r, const ResAttr& attr, unsigned selPol,
                     std::uint32_t recovery);
  WEXA_RC updateRGAttr(IxoResource* r, RG* group, const std::string& name);
  void makeRelationship(ManagedRelationship* rel, ResBase* res, const std::string& resName, bool isAgg,
                        Relationship rtype, const NodeMask& nodes);
  void checkForTargetRelationships(const std::string& resName, ResBase* rsrc);
  // Empties SourceTarget, marking each target noted in it once: 1 while
  // any source of a relationship to it is still missing in the engine,
  // else 0.
  void recheckSourceTargets();
  // Clears the resource selection and selects `first` (and `second` when
  // not empty); false (RC_OH_NO or RC_NOGO recorded) when that fails.
  bool selectResource(const std::string& first, const std::string& second);

  bool startReport(const char* operation, const char* pushText, const char* pushPlace);
  // The report bodies, without the code reset and the push, for the mirror.
  void writeState(ResBase* res, unsigned state);
  void writeNodeState(Node* node, unsigned nodeState);
  void writeNodeUsability(Node* node, unsigned usability);
  void writeMoveState(ResBase* res, zenor_movestate_t& ms);
  void writeHealth(ResBase* res, unsigned health);
  void writeQuorum(ResBase* res, unsigned quorum);
  // The reported state of an aggregate that is not a true aggregate: the
  // strongest reported state among its constituents on online nodes (left
  // as it was while none has one).
  void writeAggregateState(Resource* aggregate);

 private:
  struct Configuration {
    ResBase* root;
    bool committed;
    ConfigChange pending;
    std::string engineName;
    // The engine resources its last push made (a replace that leaves the
    // tree unchanged keeps them instead of pushing it again).
    std::vector<std::string> madeNames;
  };
  using Chain = std::list<Configuration>;

  bool pointersSet(const char* operation, const char* zenorPlace, const char* enginePlace);
  WEXA_RC Add_Configuration(ResBase* root);
  WEXA_RC Delete_Configuration(ResBase* root);
  Chain::iterator Erase_Configuration(Chain::iterator entry);
  void addToVisitedList(ResBase* obj) { visited_.insert(obj); }
  void emptyVisitedList() { visited_.clear(); }
  IxoResource* clusterResource(const char* place, const char* message);
  // The common start of a flag operation (code reset, checks, push, the
  // cluster resource); null when one of them failed. `op` is the
  // operation's row of texts (WexaCluster.cpp).
  IxoResource* clusterForFlag(const void* op);
  // Push before an operation that reads the engine's picture; answers false
  // (RC_OH_NO at `place`) when the push failed.
  bool pushFirst(const char* logText, const char* place);
  void setCodeAndTraceLevel(unsigned flags, bool withLog);

  WexaHost& host_;
  Ixo_Lock* my_wexae_lock = nullptr;
  Ixo_WEXAE* my_wexae = nullptr;
  AgentQueue* my_queue = nullptr;
  NodeSlots my_nodes;
  Ixo_Int config_token = 0;
  // The worst code of the call in progress and its text. Calls reach the
  // bridge from the queue's thread, answers from the session's thread and
  // time-outs from the timer worker; each call resets and reads its own
  // thread's code, so one thread's call never clears or reads another's.
  static inline thread_local WEXA_RC my_rc = RC_OK;
  static inline thread_local IString my_error;
  Chain config_chain;  // head first
  std::unordered_map<const ResBase*, Chain::iterator> chainIndex_;
  std::unordered_map<std::string, ResBase*> chainNames_;
  bool config_sync_needed = true;
  std::unordered_set<ResBase*> visited_;
  // Where the names the tree being pushed makes are recorded, or null.
  std::vector<std::string>* made_names_ = nullptr;
  // During a replace that keeps the unchanged trees: each tree whose made
  // names a push wrote anew, with the names it had before (a tree that
  // lost one needs its names kept one by one, so that the lost one goes).
  std::vector<std::pair<Configuration*, std::vector<std::string>>>* rewritten_ = nullptr;
  // How many resources "ZENOR Resources" held when the last push completed,
  // while each of them is one that a tree's push made; -1 when that is not
  // known. Only then does one call keep every unchanged tree: what the
  // trees did not make would otherwise stay where a keep by name lets it go.
  Ixo_Int resources_pushed_ = 0;
  Ixo_Int resourcesInEngine() const;
  // Pushes one entry of the chain (what it makes is recorded in it).
  void makeEntry(Configuration& c, const NodeMask& mask);
  // A target whose relationship source was missing, to look at again at
  // the end of the sequence: the source found missing, the target and its
  // engine name. The objects are only compared with the table of live
  // objects before they are read.
  struct SourceTargetNote {
    ResBase* source;
    ResBase* target;
    std::string targetName;
  };
  std::vector<SourceTargetNote> SourceTarget;
  std::unique_ptr<OrderDrain> orders_;
};
