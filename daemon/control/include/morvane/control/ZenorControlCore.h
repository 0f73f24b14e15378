// The daemon's ControlCore: the control class's logic over the core object
// (gpZENOR), its engine queue and bridge (gpWEXAQ, gpWEXA), the code-level
// migration of the update room and the fatal exit.
//
// Engine work the class queues (SET_OPERATIONAL_FLAGS, TRIGGER_CLEANUP_FLAG,
// FLIP_DIRTY_BIT) runs on the engine queue thread; the resource a
// FLIP_DIRTY_BIT names is held by a reference until its item ran.
// Subscriptions accepted by the class go onto the group, equivalency or
// managed resource itself (ResBase::addSubscription), which passes the
// change on to the engine; they live with the master's object and are not
// replicated. Objects are held by a reference only for the call.
//
// Each call reads gpZENOR afresh and answers as for an empty daemon while
// there is none. Thread safety: every call from any thread.
#pragma once

#include <vector>

#include "morvane/control/ControlCore.h"

class ZenorControlCore : public ControlCore {
 public:
  cmd_allowed_t cmdAllowed() override;
  bool isMaster() override;
  std::uint64_t masterId() override;
  bool inOperationalQuorum() override;
  std::uint32_t activeVersion() override;

  void setTimeOut(std::uint32_t seconds) override;
  void setRetryCount(std::uint32_t count) override;
  void setResourceRestartTimeOut(std::uint32_t seconds) override;
  void updAutomation(bool on) override;
  std::uint32_t operationalFlags() override;
  bool updOperationalFlags(std::uint32_t flags) override;
  bool isNode(const qn_resource_handle& handle) override;
  void updExcludedNodes(const std::vector<qn_resource_handle>& nodes) override;
  cu_error_t* validatePublisherList(const char* names, std::string* normalised) override;
  void updEnablePublishers(const char* names) override;

  bool isManagedResource(const qn_resource_handle& handle) override;
  void setResourceRow(const qn_resource_handle& handle, const StateReplication* row) override;
  void wipeSRData() override;
  void cleanupListCommitted(const std::vector<StateReplication>& rows) override;

  std::string clusterName() override;
  std::vector<std::string> nodeNames() override;
  bool nodeExists(const std::string& name) override;
  std::vector<std::uint32_t> exclusionComplete() override;
  bool excludeNode(const std::string& name) override;

  bool engineRunning() override;
  void queueEngineWork(int selector, const qn_resource_handle* object, std::uint32_t value) override;
  void activateEngine(std::uint32_t state) override;

  std::uint32_t installedVersion() override;
  bool isCompatible(std::uint32_t version) override;
  bool isMOXACompatible(std::uint32_t version) override;
  int memberCount() override;
  int totalNodeCount() override;
  void setMigrationTimeOut(std::uint32_t seconds) override;
  cu_error_t* completeMigration(int force, std::uint32_t version) override;

  bool diagnoseObject(const qn_resource_handle& handle, std::string* text) override;
  std::string diagnoseName(const char* name) override;
  bool logicDeckLoaded() override;
  bool executeWorkitem(const std::uint8_t* buffer, std::size_t length,
                       std::vector<std::uint8_t>* output) override;
  bool simulate(std::list<SimulationEntry>* entries) override;

  cu_error_t* validateConsumer(const char* consumer) override;
  bool addSubscription(const qn_resource_handle& handle, const Subscription& s) override;
  bool subscriptions(const qn_resource_handle& handle, std::vector<Subscription>* out) override;

  void die(int code) override;

 private:
  struct HandleLess {
    bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const;
  };
};
