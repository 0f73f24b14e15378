// The resource manager's control point: one per resource-manager process.
// It knows the node (number, 64-bit id, cluster name, the domain's nodes),
// keeps the class control points by class id and name, asks the program for
// a class control point it does not have (createRCCP), delivers commands on
// its command threads, and owns the framework scheduler.
//
// Seams filled by other parts of the system:
//  - the node's identity (RMNodeIdentity): the one set with
//    RMSetNodeIdentity(), else the node's domain definition (when the daemon
//    bases are built in), else none: the node belongs to no domain and the
//    cluster name is "IW". A domain definition that cannot be read or is
//    broken makes the constructor throw RMOperError (never taken for "no
//    domain");
//  - the registry tree: openClusterTree() calls the opener the registry
//    library installs (RMSetTreeOpener);
//  - the stored rows of the classes (RMResourceStore): an in-memory store
//    unless setResourceStore() gives another; a class may have a store of
//    its own (setClassResourceStore), which serves it instead;
//  - the event sink (RMEventSink): where attribute changes go for the
//    clients that watch them (the Tarn server);
//  - the session of the resource manager as a client (getRMSession) and the
//    group-services controller (getController).
//
//  - the versioned registry updater (RMVerUpd, platform/registry): the
//    control point is its host (moxa_rmf::RMVerUpdHost), so a program makes
//    it as RMVerUpd(objects, count, rmcp, clusterName, nullptr). The
//    updater writes into getTree(), and its commit call-backs reach the
//    class control points: a new row gets its resource control point (made
//    before the class hears newResourceCommitted, so the class finds it), a
//    changed row's control point hears chgResourceCommitted, a removed row's
//    class hears delResourceCommitted and then the control point goes
//    (RMRccp::deleteRcp), and a changed class row is told to its class. A
//    class without a registered class control point is skipped.
//
// Lifetime: make the control point, let the class control points register
// (their constructors do), then start() the command service; destroy the
// class control points before the control point (cleanup() does).
// Thread safety: every member may be called from any thread unless it says
// otherwise.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cu_error.h>
#include <qn/mutex.h>

#include "moxa_rmf/RMCriticalReport.h"
#include "moxa_rmf/RMSchedule.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_base {
class CRunnable;
}

namespace moxa_rmf {
class RMTree;     // the registry tree (platform/registry, <moxa_rmf/RMTree.h>)
class RMSession;  // the resource manager's client session (the Tarn client)
struct RMVerUpdObject;
struct RMClassDef;
}  // namespace moxa_rmf

namespace moxa_rmf2v {

class RMRccp;
class RMRcp;
class RMDispatcher;
class RMResourceStore;
class RMDaemon;      // the daemon base (platform/rmf/daemon)
class RMController;  // the group-services controller

// The cluster name of a node outside any peer domain.
inline constexpr const char* kRMNoDomainClusterName = "IW";

enum rm_async_error_level_t {
  RM_ASYNC_ERROR_WARNING = 0,
  RM_ASYNC_ERROR_SEVERE = 1,
  RM_ASYNC_INFORMATION = 2,
};
using rm_async_error_level = rm_async_error_level_t;

// State of the connection to the node daemon.
enum rm_conn_changed_t {
  RM_CONNECTION_DOWN = 0,
  RM_CONNECTION_UP = 1,
};
using rm_conn_changed = rm_conn_changed_t;

// Object type given to class control points built by the program (0).
using rm_object_type = std::uint32_t;

struct RMNodeEntry {
  std::uint32_t nodeNumber;
  std::uint64_t nodeId;
  std::string nodeName;
};

struct RMNodeIdentity {
  std::string clusterName = kRMNoDomainClusterName;
  std::string nodeName;
  std::uint32_t nodeNumber = 1;
  std::uint64_t nodeId = 1;
  std::vector<RMNodeEntry> nodes;  // every node of the domain (this one included)
};

// The process-wide node identity that control points made afterwards take.
void RMSetNodeIdentity(const RMNodeIdentity& identity);
RMNodeIdentity RMGetNodeIdentity();

// The registry's tree opener (installed by the registry library).
using RMTreeOpener = moxa_rmf::RMTree* (*)(const char* clusterName, cu_error_t** error);
void RMSetTreeOpener(RMTreeOpener opener);

// Where attribute changes of the control points go. `handle` is null for
// class attributes; `persistent` tells persistent from dynamic attributes.
// Values are lent for the call.
class RMEventSink {
 public:
  virtual ~RMEventSink() = default;
  virtual void attributesChanged(const char* className, const qn_resource_handle* handle, bool persistent,
                                 const rm_attribute_value* values, std::uint32_t count) = 0;
  virtual void resourceDefined(const char* /*className*/, const qn_resource_handle& /*handle*/) {}
  virtual void resourceUndefined(const char* /*className*/, const qn_resource_handle& /*handle*/) {}
};

class RMRmcp;

// A call (or a few calls) through the control point's event sink: while the
// use lives, the sink it holds stays installed for it, since setEventSink
// waits for every use of the sink it replaces. Empty (false) when no sink is
// set. A use belongs to the thread that took it: keep it for the length of
// the calls only, on that thread, and never wait while holding it for
// another thread that changes the same control point's sink.
class RMEventSinkUse {
 public:
  RMEventSinkUse() = default;
  RMEventSinkUse(RMEventSinkUse&& o) noexcept;
  RMEventSinkUse& operator=(RMEventSinkUse&& o) noexcept;
  RMEventSinkUse(const RMEventSinkUse&) = delete;
  RMEventSinkUse& operator=(const RMEventSinkUse&) = delete;
  ~RMEventSinkUse() { release(); }
  RMEventSink* get() const { return sink_; }
  RMEventSink* operator->() const { return sink_; }
  explicit operator bool() const { return sink_ != nullptr; }
  // Ends the use early.
  void release();

 private:
  friend class RMRmcp;
  RMRmcp* rmcp_ = nullptr;
  RMEventSink* sink_ = nullptr;
  std::uint64_t epoch_ = 0;
};

// Flags of makeResourceHandles.
inline constexpr std::uint32_t RM_HANDLE_FIXED = 0x1;

class RMRmcp : public moxa_rmf::RMVerUpdHost {
 public:
  // `classes` and `classCount` are accepted for the program's own class
  // table and not used; `flags` are kept (getFlags).
  RMRmcp(const char* rmName, std::uint32_t version, const void* classes, std::uint32_t classCount,
         std::uint32_t flags);
  virtual ~RMRmcp();
  RMRmcp(const RMRmcp&) = delete;
  RMRmcp& operator=(const RMRmcp&) = delete;

  // ---- the versioned updater's host (moxa_rmf::RMVerUpdHost) ----
  // The tree is getTree() (null when the program has none: the updater then
  // refuses to start); the call-backs go to the class control points, as
  // the header's comment says.
  moxa_rmf::RMTree* verUpdTree(const char* clusterName) override;
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override;
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override;
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& object,
                            const qn_resource_handle& handle) override;
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject& object, const rm_attribute_value* values,
                         std::uint32_t count) override;

  // ---- virtual operations, in slot order ----
  virtual void connectionChanged(rm_conn_changed_t state);
  virtual moxa_rmf::RMTree* getTree();
  // The program's class control point for a class it serves; null with
  // `*error` set (RM_E_CLASS_UNKNOWN by default) otherwise.
  virtual RMRccp* createRCCP(char* className, cu_error_t** error);
  virtual void bindRCCP(RMRccp* rccp);
  virtual void unbindRCCP(RMRccp* rccp);
  // An error the framework met outside any command; traced by default.
  virtual void asyncError(rm_async_error_level_t level, int errorId, cu_error_t* error);
  virtual void TarnMessageReceived(const void* message, std::uint32_t length);

  // ---- node and domain ----
  const char* getResourceManagerName() const { return rmName_.c_str(); }
  std::uint32_t getVersion() const { return version_; }
  std::uint32_t getFlags() const { return flags_; }
  std::uint32_t getNodeNumber() const;
  std::uint64_t getNodeId() const;
  const char* getClusterName() const;
  const char* getNodeName() const;
  std::uint32_t getNumNodes() const;
  // The node number of a node id (0 when unknown) and the reverse (0).
  std::uint32_t getNodeNumber(std::uint64_t nodeId) const;
  std::uint64_t getNodeIdOfNumber(std::uint32_t nodeNumber) const;
  // The name of the node with that id ("" when unknown).
  std::string getNodeNameOf(std::uint64_t nodeId) const;
  bool isInDomain() const;
  // Every node of the domain (empty outside a domain).
  const std::vector<RMNodeEntry>& getNodes() const { return identity_.nodes; }

  // ---- registry ----
  // The tree of the cluster's registry; null (and asyncError) when no
  // registry library is installed or it fails.
  moxa_rmf::RMTree* openClusterTree(const char* clusterName);
  // Lets go of the stores given (releaseResourceStores), then destroys the
  // class control points still registered (programs call it from their
  // destructor before their own members go).
  void cleanup();
  // A store that is replaced stays alive as long as the control point, so
  // that a command thread still using the reference getResourceStore gave
  // it is safe; the new store serves the commands that start afterwards.
  void setResourceStore(std::shared_ptr<RMResourceStore> store);
  RMResourceStore& getResourceStore();
  // Lets go of every store given (an in-memory one serves from then on),
  // once no command runs any more: a store whose end stops its call-backs
  // into the classes (a replicated one) goes before the classes do.
  void releaseResourceStores();
  // The store of one class (by name), kept apart from the others' (a
  // program whose classes each replicate in a group of their own); a
  // replaced one stays alive as above. The class's store when it has one,
  // else the control point's.
  void setClassResourceStore(const char* className, std::shared_ptr<RMResourceStore> store);
  RMResourceStore& getResourceStore(const moxa_rmf::RMClassDef& def);

  // ---- classes ----
  // The class id of a class name: the one set with setClassId, else a
  // stable number made from the name (0x8000..0xfffe).
  std::uint16_t getClassId(const char* className);
  void setClassId(const char* className, std::uint16_t classId);
  // The class name of a class id this control point knows ("" when none).
  std::string getClassNameOf(std::uint32_t classId) const;
  RMRccp* findRccpById(std::uint32_t classId);
  RMRccp* findRccpByName(const char* className);
  // The class control point for a command: registered, or made through
  // createRCCP (null with `*error` when the program serves no such class).
  RMRccp* getRccpForCommand(const char* className, cu_error_t** error);

  // New resource handles of class `classId` on the node with `nodeNumber`
  // (0: this node), fixed when `flags` has RM_HANDLE_FIXED. 0, or -1 for an
  // unknown node number or a null `handles`.
  int makeResourceHandles(std::uint16_t classId, std::uint32_t nodeNumber, std::uint32_t flags,
                          std::uint32_t count, qn_resource_handle* handles);

  // ---- command service ----
  // Starts the command threads (two); `tid`, when given, receives the first
  // one's id. Commands given before start wait for it. 0, or -1 when started.
  int start(pthread_t* tid);
  bool isStarted() const;
  // Stops the command threads after the commands under way; commands still
  // queued are answered RM_E_STOPPING. Also done by the destructor.
  void stop();
  // Queues `work` for a command thread.
  void deliver(std::function<void()> work, std::function<void()> refuse);
  RMSchedule* getScheduler() { return &scheduler_; }
  RMDispatcher& getDispatcher() { return *dispatcher_; }

  // ---- events and client side ----
  // Installs `sink` (null: none) and returns once no call through the sink
  // it replaces is under way (every RMEventSinkUse of it has ended), so the
  // caller may free that sink. The calling thread's own uses are not waited
  // for (a sink may be changed from within one of its calls, but it is then
  // still in use until that call returns).
  void setEventSink(RMEventSink* sink);
  // The sink for calls: it stays installed until the use ends.
  RMEventSinkUse useEventSink();
  // The current sink, unprotected: a concurrent setEventSink may free it
  // at any moment. Use useEventSink() to call it.
  RMEventSink* getEventSink();
  moxa_rmf::RMSession* getRMSession();
  void setRMSession(moxa_rmf::RMSession* session);

  // The critical resources of this process online on this node.
  RMCriticalReport& getCriticalReport() { return critical_; }

 protected:
  // Adds command threads (startCallbackThread of RMRmcpGbl).
  int addCommandThreads(int n, pthread_t* firstTid);

 private:
  friend class RMRccp;
  friend class RMEventSinkUse;
  void endEventSinkUse(std::uint64_t epoch);
  void registerRccp(RMRccp* rccp);
  void unregisterRccp(RMRccp* rccp);
  void commandLoop();

  const std::string rmName_;
  const std::uint32_t version_;
  const std::uint32_t flags_;
  const RMNodeIdentity identity_;

  mutable qn::Mutex mu_;
  std::map<std::uint32_t, RMRccp*> rccpsById_ QN_GUARDED_BY(mu_);
  std::map<std::string, std::uint16_t> classIds_ QN_GUARDED_BY(mu_);
  std::shared_ptr<RMResourceStore> store_ QN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<RMResourceStore>> classStores_ QN_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RMResourceStore>> replacedStores_ QN_GUARDED_BY(mu_);
  RMEventSink* sink_ QN_GUARDED_BY(mu_) = nullptr;
  // Uses of the installed sink, and uses still open of the sinks it
  // replaced (each use knows the sink's epoch); setEventSink waits for the
  // latter to end.
  std::uint64_t sinkEpoch_ QN_GUARDED_BY(mu_) = 0;
  std::uint32_t sinkUses_ QN_GUARDED_BY(mu_) = 0;
  std::uint32_t oldSinkUses_ QN_GUARDED_BY(mu_) = 0;
  std::condition_variable oldSinkIdle_;
  moxa_rmf::RMSession* session_ QN_GUARDED_BY(mu_) = nullptr;
  std::uint32_t handleCounter_ QN_GUARDED_BY(mu_) = 0;

  mutable qn::Mutex qmu_;
  std::condition_variable qcv_;
  struct Command {
    std::function<void()> work;
    std::function<void()> refuse;
  };
  std::deque<Command> queue_ QN_GUARDED_BY(qmu_);
  std::vector<std::thread> threads_ QN_GUARDED_BY(qmu_);
  bool started_ QN_GUARDED_BY(qmu_) = false;
  bool stopping_ QN_GUARDED_BY(qmu_) = false;

  qn::Mutex createMu_;  // serialises createRCCP calls of one class
  RMCriticalReport critical_;
  RMSchedule scheduler_;
  std::unique_ptr<RMDispatcher> dispatcher_;
};

// The control point of a global resource manager (one that serves its
// classes across the domain).
class RMRmcpGbl : public RMRmcp {
 public:
  RMRmcpGbl(const char* rmName, std::uint32_t version, const void* classes, std::uint32_t classCount,
            std::uint32_t flags);
  ~RMRmcpGbl() override;

  // Connects the daemon to the framework's subsystems; keeps the daemon.
  // Under a node's moxad (its run folder exists), the critical report goes
  // to this manager's file in kRMCriticalDir from then on.
  void connectSubsystems(RMDaemon* daemon, std::uint32_t flags);
  RMDaemon* getDaemon() const { return daemon_.load(); }
  RMController* getController() const { return controller_.load(); }
  void setController(RMController* controller) { controller_.store(controller); }
  // Starts command delivery on one more thread (the first call starts the
  // command service). 0 or -1.
  int startCallbackThread(pthread_t* tid = nullptr, moxa_base::CRunnable* runnable = nullptr);

 private:
  std::atomic<RMDaemon*> daemon_{nullptr};
  std::atomic<RMController*> controller_{nullptr};
};

}  // namespace moxa_rmf2v
