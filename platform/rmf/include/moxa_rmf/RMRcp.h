// Resource control points: one per resource of a class on this node. The
// framework calls the virtual operations below (in slot order) on its
// command threads, through the dispatcher, after checking the command
// against the class definition.
//
// Life: the framework enters the control point in its class control point's
// list when createRCP has returned it, fully built (a program that builds
// one by other ways enters it with RMRccp::addRcp); from then on
// findRcpByHandle finds it. The destructor removes it.
// The framework removes it (RMRccp::deleteRcp) when its resource is removed
// and destroys it then, or, when a command still holds it reserved
// (reserve/unreserve), when the last reservation is released, on that
// thread. A monitoring start or stop still under way when it is destroyed
// is answered (RM_E_RSRC_HANDLE for the identifiers not yet done) and
// completed.
//
// Locks: lockRcp() is the resource's recursive lock for the program's own
// serialisation between command, scheduler and callback threads. The
// framework's own fields (flags, pending request, OpState) have their own
// internal lock and may be used with or without lockRcp held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <cu_error.h>
#include <qn/mutex.h>

#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/qn_value.h"
#include "moxa_rmf/rm_constants.h"

namespace moxa_rmf2v {

class RMRccp;
class RMRmcp;

class RMRcp {
 public:
  RMRcp(const qn_resource_handle* handle, RMRccp* rccp, std::uint32_t variety = 1);
  virtual ~RMRcp();
  RMRcp(const RMRcp&) = delete;
  RMRcp& operator=(const RMRcp&) = delete;

  // ---- virtual operations, in slot order ----
  virtual void setResourceVariety(std::uint32_t variety);
  virtual std::uint32_t getResourceVariety();
  // The framework's removal of this control point (the class's deleteRcp).
  virtual void deleteRcp();
  // The default: range and variety per id, then the stored row (id of
  // "ResourceHandle": the own handle).
  virtual void getAttributeValues(RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                                  std::uint32_t count);
  // errors[i] answers values[i] (null: accepted); the default accepts all.
  virtual void validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                        std::uint32_t count);
  // The default: validateSetResourceParms with one entry per persistent
  // attribute, chgResourceApplied (an exception refuses every value) with
  // the accepted values, the stored row changed, chgResourceCommitted, and
  // the changed values reported to the watchers.
  virtual void setAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value* values,
                                  std::uint32_t count);
  virtual void invokeAction(RMActionResponse* response, std::int32_t actionId,
                            const qn_structured_data* input);
  // Sets the notification bits; the attributes newly enabled are answered
  // with their current values (reportPersAttributeValues with this
  // response), refused identifiers with their errors.
  virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                   const rm_attribute_id_t* ids, std::uint32_t count);
  virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                    const rm_attribute_id_t* ids, std::uint32_t count);
  virtual void reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                         RMAttributeValueResponse* response);
  // Sets the monitoring bits, calls startMonitoring(id, interval) for each
  // id and completes when every id's start is complete
  // (startMonitoringComplete), with the values reported.
  virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                            const rm_monitoring_data* data, std::uint32_t count);
  // The program's hook for one attribute; the default completes at once.
  virtual void startMonitoring(rm_attribute_id_t id, std::uint32_t interval);
  virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                           std::uint32_t count);
  virtual void stopMonitoring(rm_attribute_id_t id);
  // Reports monitored dynamic attributes; the default reports nothing.
  virtual void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                        RMAttributeValueResponse* response);
  // Online, offline and reset; the defaults refuse (RM_E_NOT_SUPPORTED).
  virtual void online(RMSimpleResponse* response, const qn_resource_handle* supporters,
                      std::uint32_t supporterCount, const qn_structured_data* options);
  virtual void offline(RMSimpleResponse* response, std::uint32_t flags, const qn_structured_data* options);
  virtual void reset(RMSimpleResponse* response, const qn_structured_data* options);
  virtual void getResourceACL(RMSimpleResponse* response);
  virtual void setResourceACL(RMSimpleResponse* response, const void* acl, std::uint32_t length);
  // The node a command on this resource must run on (0: this node).
  virtual std::uint64_t getTargetNodeId();
  virtual void chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                                  const qn_structured_data* options);
  virtual void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                    const qn_structured_data* options);
  virtual void chgResourceAborted(const qn_structured_data* options);

  // ---- plain operations ----
  const qn_resource_handle* getResourceHandle() const { return &handle_; }
  RMRccp* getRccp() const { return rccp_; }
  RMRmcp* getRmcp() const;

  // Monitoring end of one attribute's start (the id form lets the framework
  // read the value through reportDynAttributeValues; the value forms give
  // it). `error` refuses the id and clears its bit.
  void startMonitoringComplete(rm_attribute_id_t id, const cu_error_t* error);
  void startMonitoringComplete(const rm_attribute_value* value, const cu_error_t* error, int flag);
  void startMonitoringComplete(const rm_attribute_value* values, const cu_error_t* error,
                               std::uint32_t count);
  void stopMonitoringComplete(rm_attribute_id_t id, const cu_error_t* error);

  bool testMonitoringFlag(rm_attribute_id_t id) const;
  void setMonitoringFlag(rm_attribute_id_t id, bool on);
  bool testNotificationFlag(rm_attribute_id_t id) const;
  void setNotificationFlag(rm_attribute_id_t id, bool on);

  void notifyPersistentResourceAttrsModified(const rm_attribute_value* values, std::uint32_t count);
  void notifyDynamicResourceAttrsModified(const rm_attribute_value* values, std::uint32_t count);

  // The resource's recursive lock.
  void lockRcp();
  void unlockRcp();
  // Reservation: a reserved control point is not destroyed. The release of
  // the last reservation of a removed control point destroys it.
  void reserve();
  void unreserve();
  int getReserveCount() const { return reserved_.load(); }
  bool isDeleted() const { return deleted_.load(); }

 protected:
  // Answers the response of the pending online/offline/reset (RMAgRcp).
  mutable qn::Mutex fmu_;

 private:
  friend class RMRccp;
  void finishStart() QN_EXCLUDES(fmu_);

  const qn_resource_handle handle_;
  RMRccp* const rccp_;
  std::atomic<std::uint32_t> variety_;
  std::atomic<int> reserved_{0};
  std::atomic<bool> deleted_{false};
  // Set, under the class's list lock, once a thread has taken on the
  // destruction of a removed control point.
  bool destroying_ = false;
  std::recursive_mutex rcpLock_;

  std::vector<std::uint8_t> monitoringFlags_ QN_GUARDED_BY(fmu_);
  std::vector<std::uint8_t> notificationFlags_ QN_GUARDED_BY(fmu_);
  // The start of monitoring under way.
  RMAttributeValueResponse* startResponse_ QN_GUARDED_BY(fmu_) = nullptr;
  std::vector<rm_attribute_id_t> startPending_ QN_GUARDED_BY(fmu_);
  std::vector<rm_attribute_id_t> startDone_ QN_GUARDED_BY(fmu_);
  RMAttributeIdResponse* stopResponse_ QN_GUARDED_BY(fmu_) = nullptr;
  std::vector<rm_attribute_id_t> stopPending_ QN_GUARDED_BY(fmu_);
};

// Scoped resource lock.
class RMRcpLock {
 public:
  explicit RMRcpLock(RMRcp* rcp) : rcp_(rcp) { rcp_->lockRcp(); }
  ~RMRcpLock() { rcp_->unlockRcp(); }
  RMRcpLock(const RMRcpLock&) = delete;
  RMRcpLock& operator=(const RMRcpLock&) = delete;

 private:
  RMRcp* rcp_;
};

// Resource types of aggregate resources.
enum RMResourceType : std::uint32_t {
  RM_RESOURCE_FIXED = 0,
  RM_RESOURCE_FLOATING = 1,
  RM_RESOURCE_CONCURRENT = 2,
};

// The resource control point of a global resource manager: an aggregate
// (floating or concurrent) or a constituent (fixed, on one node).
class RMAgRcp : public RMRcp {
 public:
  RMAgRcp(const qn_resource_handle* handle, RMRccp* rccp, std::uint64_t nodeId,
          const qn_resource_handle* aggregateHandle, std::uint32_t resourceType, std::uint32_t flags,
          std::uint32_t variety);
  ~RMAgRcp() override;

  // online/offline/reset keep the request pending and call doOnline,
  // doOffline and doReset, which end with opComplete. A request that
  // arrives while another is pending is refused (RM_E_STATE).
  void online(RMSimpleResponse* response, const qn_resource_handle* supporters, std::uint32_t supporterCount,
              const qn_structured_data* options) override;
  void offline(RMSimpleResponse* response, std::uint32_t flags, const qn_structured_data* options) override;
  void reset(RMSimpleResponse* response, const qn_structured_data* options) override;

  // The program's operations; the defaults answer RM_E_NOT_SUPPORTED.
  virtual void doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount);
  virtual void doOffline();
  virtual void doReset();

  // Completes the pending online, offline or reset (null: success). False
  // (and traced) when none is pending.
  bool opComplete(const cu_error_t* error);
  bool hasPendingOp() const;

  // OpState: stored and published to the watchers (dynamic attribute
  // "OpState" of the class, when it has one) on every change.
  void setOpState(tarn_opstate_t state);
  tarn_opstate_t getOpState() const { return opState_.load(); }

  std::uint32_t getResourceType() const { return resourceType_; }
  std::uint32_t getFlags() const { return flags_; }
  std::uint64_t getNodeId() const { return nodeId_; }
  const qn_resource_handle* getAggregateHandle() const { return &aggregate_; }
  // A constituent on this node: a fixed resource whose node is this node.
  bool isLocal() const;
  // A critical resource: protection mode 1, on this node. While it is
  // online (RMIsCriticalOnlineState) it is in the control point's critical
  // report (RMCriticalReport.h), which moxad reads; every change of that
  // is told to the class (RMAgRccp::critRsrcChangedState).
  bool isCritical() const { return protectionMode_.load() == 1 && isLocal(); }
  void setProtectionMode(std::uint32_t mode);
  std::uint32_t getProtectionMode() const { return protectionMode_.load(); }
  void resetResult(int result) { resetResult_.store(result); }
  int getResetResult() const { return resetResult_.load(); }
  void setOfflineFlag(int flag) { offlineFlag_.store(flag); }
  int getOfflineFlag() const { return offlineFlag_.load(); }

 private:
  bool beginOp(RMSimpleResponse* response);
  // Enters or takes the resource out of the critical report, from its
  // protection mode and OpState now; `old` is the state before.
  void noteCritical(tarn_opstate_t old);

  const std::uint64_t nodeId_;
  const qn_resource_handle aggregate_;
  const std::uint32_t resourceType_;
  const std::uint32_t flags_;
  std::atomic<tarn_opstate_t> opState_{TARN_OPSTATE_UNKNOWN};
  std::atomic<std::uint32_t> protectionMode_{0};
  std::atomic<int> resetResult_{0};
  std::atomic<int> offlineFlag_{0};
  RMSimpleResponse* pendingOp_ QN_GUARDED_BY(fmu_) = nullptr;
};

}  // namespace moxa_rmf2v
