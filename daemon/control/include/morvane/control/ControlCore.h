// What the control class's logic needs of the rest of the daemon: the core
// object's gates and settings, the object model's managed resources and
// nodes, the engine queue, code-level migration and the fatal exit. The
// class's control point hands one implementation to the logic (the daemon's
// adapter reaches ZENOR, WEXAQ and CodeMigration; tests give a fake), so the
// logic holds no pointer into those rooms itself.
//
// Thread safety: every call may come from any of the framework's command
// threads and from the thread that runs commit call-backs, concurrently;
// an implementation guards its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/core/ZENOR.h"

class SimulationEntry;
class StateReplication;

// Engine selectors the control class queues work under.
inline constexpr int kEngineSetOperationalFlags = 34;
inline constexpr int kEngineTriggerCleanupFlag = 35;
inline constexpr int kEngineFlipDirtyBit = 37;

class ControlCore {
 public:
  virtual ~ControlCore() = default;

  // ---- gates and mastership ----
  virtual cmd_allowed_t cmdAllowed() = 0;
  virtual bool isMaster() = 0;
  virtual std::uint64_t masterId() = 0;
  // Whether the peer group has operational quorum.
  virtual bool inOperationalQuorum() = 0;
  // The domain's active code version, packed v.r.m.f.
  virtual std::uint32_t activeVersion() = 0;
  bool codeEnabled(std::uint32_t version) { return activeVersion() >= version; }

  // ---- settings (working copies of the class attributes) ----
  virtual void setTimeOut(std::uint32_t seconds) = 0;
  virtual void setRetryCount(std::uint32_t count) = 0;
  virtual void setResourceRestartTimeOut(std::uint32_t seconds) = 0;
  virtual void updAutomation(bool on) = 0;
  virtual std::uint32_t operationalFlags() = 0;
  // Stores the flags and hands them to the engine; true when bit 0x4 or
  // 0x8 (the logic deck) changed.
  virtual bool updOperationalFlags(std::uint32_t flags) = 0;
  // Whether the handle names a node of the domain.
  virtual bool isNode(const qn_resource_handle& handle) = 0;
  // Marks exactly these nodes excluded from automation.
  virtual void updExcludedNodes(const std::vector<qn_resource_handle>& nodes) = 0;
  // Null and the normalised list when the publisher list is good; else a
  // packaged error the caller releases.
  virtual cu_error_t* validatePublisherList(const char* names, std::string* normalised) = 0;
  virtual void updEnablePublishers(const char* names) = 0;

  // ---- managed resources and their own cleanup rows ----
  virtual bool isManagedResource(const qn_resource_handle& handle) = 0;
  // Gives the resource its own copy of its row; null clears it.
  virtual void setResourceRow(const qn_resource_handle& handle, const StateReplication* row) = 0;
  // Clears every managed resource's own row.
  virtual void wipeSRData() = 0;
  // The rows of the cleanup list as merged after a commit (or read at
  // start-up), for the engine bridge's copy that TRIGGER_CLEANUP_FLAG work
  // passes on to the engine.
  virtual void cleanupListCommitted(const std::vector<StateReplication>& rows) = 0;

  // ---- nodes (configCoordination) ----
  virtual std::string clusterName() = 0;
  // The names of the domain's nodes, in node order.
  virtual std::vector<std::string> nodeNames() = 0;
  virtual bool nodeExists(const std::string& name) = 0;
  // The numbers of the nodes whose exclusion from automation is complete.
  virtual std::vector<std::uint32_t> exclusionComplete() = 0;
  // Excludes the node from automation when the engine agrees (or the node
  // takes no part); false when the engine refuses (the node stays as it was).
  virtual bool excludeNode(const std::string& name) = 0;

  // ---- engine queue ----
  // The engine queue's thread runs (its run flag is set).
  virtual bool engineRunning() = 0;
  // Queues engine work; `object` null for class-wide work.
  virtual void queueEngineWork(int selector, const qn_resource_handle* object, std::uint32_t value) = 0;
  virtual void activateEngine(std::uint32_t state) = 0;

  // ---- code-level migration ----
  virtual std::uint32_t installedVersion() = 0;
  virtual bool isCompatible(std::uint32_t version) = 0;
  virtual bool isMOXACompatible(std::uint32_t version) = 0;
  virtual int memberCount() = 0;
  virtual int totalNodeCount() = 0;
  virtual void setMigrationTimeOut(std::uint32_t seconds) = 0;
  // Starts the migration; null on success, else a packaged error the
  // caller releases.
  virtual cu_error_t* completeMigration(int force, std::uint32_t version) = 0;

  // ---- engine bridge: diagnosis, command buffers, simulation ----
  // (Run on the command thread; the bridge takes the engine lock itself.)
  // The diagnosis of the managed resource, resource group, node or
  // equivalency with this handle; false when none has it.
  virtual bool diagnoseObject(const qn_resource_handle& handle, std::string* text) = 0;
  // The diagnosis of a name in the daemon's naming ("Cluster", "ALL", a
  // name with listings after "/"), translated into the engine's; one whose
  // engine name is longer than the diagnosis takes gets its refusal.
  virtual std::string diagnoseName(const char* name) = 0;
  virtual bool logicDeckLoaded() = 0;
  // Runs an engine command buffer whose check sum is good; false when the
  // engine refused it. `output` gets the engine's output.
  virtual bool executeWorkitem(const std::uint8_t* buffer, std::size_t length,
                               std::vector<std::uint8_t>* output) = 0;
  // Runs a simulation of the entries; on return they hold the results.
  // False when it could not run (the entries are then as they were).
  virtual bool simulate(std::list<SimulationEntry>* entries) = 0;

  // ---- event subscriptions (kept on the master, not replicated) ----
  struct Subscription {
    std::string consumer;
    std::uint32_t family = 0;
    std::uint64_t filter = 0;
  };
  // Null when the consumer is one of the enabled publishers, else a
  // packaged error the caller releases.
  virtual cu_error_t* validateConsumer(const char* consumer) = 0;
  // Adds the subscription to the resource group, equivalency or managed
  // resource with this handle, by the object's own rules: family 0
  // withdraws every subscription of the consumer; any other is appended
  // (one of the same consumer and family stays beside it), and the change
  // reaches the engine. False when none has the handle.
  virtual bool addSubscription(const qn_resource_handle& handle, const Subscription& s) = 0;
  // A copy of that object's subscriptions, in its order, taken under its
  // lock; false when no group, equivalency or managed resource has the
  // handle.
  virtual bool subscriptions(const qn_resource_handle& handle, std::vector<Subscription>* out) = 0;

  // The daemon's fatal exit (ZENOR_die); never returns in the daemon.
  virtual void die(int code) = 0;
};
