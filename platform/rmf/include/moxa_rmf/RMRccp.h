// Class control points: one per resource class a resource manager serves.
// The framework calls the virtual operations below (in slot order) on its
// command threads, through the dispatcher, after checking the command
// against the class definition. Every operation answers through the response
// it is given and completes it once.
//
// The class control point keeps its resource control points by handle: an
// RMRcp is entered once createRCP has returned it and removes itself when
// destroyed.
// Resource control points are made by createRCP (for every stored resource
// by createRCPs, for a new one when its definition is committed) and
// destroyed by deleteRcp when their resource is removed.
//
// Locks: lockRccp() is the class's recursive lock for the program's own use.
// The list of resource control points has its own lock, never held while a
// virtual operation runs. Lock order: class lock before a resource's lock.
//
// Destruction: destroy the class control point (cleanup() of the control
// point does) after the command service stopped; it waits for reservations
// still held and for removed control points still being destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cu_error.h>
#include <qn/attr_names.h>
#include <qn/mutex.h>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf {
class RMCachedTable;  // a registry table (platform/registry)
}

namespace moxa_rmf2v {

class RMRmcp;
class RMRcp;
class RMMonitor;
class RMResourceStore;

// Constructor flag: the class serves aggregate (global) resources.
inline constexpr std::uint32_t RM_RCCP_AGGREGATE = 0x8;

class RMRccp {
 public:
  // A class served from its definition (the global resource managers).
  RMRccp(const moxa_rmf::RMClassDef* classDef, RMRmcp* rmcp, std::uint32_t flags);
  // A class named by the program (the recovery daemon); the definition may
  // follow with setClassDef before the command service starts.
  RMRccp(const char* className, rm_object_type objectType, RMRmcp* rmcp,
         const moxa_rmf::RMClassDef* classDef = nullptr);
  virtual ~RMRccp();
  RMRccp(const RMRccp&) = delete;
  RMRccp& operator=(const RMRccp&) = delete;

  // ---- virtual operations, in slot order ----
  virtual moxa_rmf::RMCachedTable* getClassTable();
  virtual moxa_rmf::RMCachedTable* getResourceTable();
  virtual RMMonitor* getMonitor();
  // The form without values: the stored row of the handle is read and the
  // form with values is called and its result entered in the list. Null
  // with `*error` when there is no row.
  virtual RMRcp* createRCP(const qn_resource_handle* handle, cu_error_t** error);
  // Makes the class's resource control point; the default makes none. The
  // framework enters what it returns; a direct caller enters it with addRcp.
  virtual RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                           std::uint32_t count);
  virtual void addRcp(RMRcp* rcp);
  virtual void removeRcp(RMRcp* rcp);
  virtual RMRcp* findRcpByHandle(const qn_resource_handle* handle);
  // Finds and reserves (the caller unreserves); null when none.
  virtual RMRcp* findAndReserveRcp(const qn_resource_handle* handle);
  // Calls cb for each resource control point in handle order until it
  // answers 0; the list is not locked during the calls (control points
  // added or removed meanwhile may or may not be visited).
  virtual void enumerateRcps(int (*cb)(RMRcp* rcp, void* arg), void* arg);
  virtual void bindRCP(RMRcp* rcp);
  virtual void unbindRCP(RMRcp* rcp);
  virtual void enumerateResources(RMEnumResourcesResponse* response);
  virtual void enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection);
  virtual void validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                       const qn_resource_handle* handles, std::uint32_t count);
  // Defines a resource from the values the client gave (already checked).
  // The default: validateDefineParms with one entry per persistent resource
  // attribute (entry i = attribute i, type QN_UNKNOWN when not given), a new
  // handle, newResourceApplied (an exception refuses), the stored row with
  // defaults, newResourceCommitted, createRCP, then the handle answered.
  virtual void defineResource(RMDefineResourceResponse* response, const rm_attribute_value* values,
                              std::uint32_t count, const qn_structured_data* options);
  virtual void validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                                   const qn_structured_data* options, cu_error_t** error);
  virtual void undefineResources(RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                                 std::uint32_t count, const qn_structured_data* options);
  virtual void refreshConfig(RMSimpleResponse* response);
  virtual void getClassAttributeValues(RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                                       std::uint32_t count);
  // errors[i] answers values[i] (null: accepted); the default accepts all.
  virtual void validateSetClassParms(const rm_attribute_value* values, cu_error_t** errors,
                                     std::uint32_t count);
  virtual void setClassAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value* values,
                                       std::uint32_t count);
  virtual void invokeClassAction(RMActionResponse* response, std::int32_t actionId,
                                 const qn_structured_data* input);
  // Sets the notification bits; the attributes newly enabled are answered
  // with their current values (reportPersAttributeValues with this
  // response), refused identifiers with their errors.
  virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                                const rm_attribute_id_t* ids, std::uint32_t count);
  virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* response,
                                                 const rm_attribute_id_t* ids, std::uint32_t count);
  virtual void reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                         RMAttributeValueResponse* response);
  virtual void startMonitoringClassAttrs(RMAttributeValueResponse* response, const rm_monitoring_data* data,
                                         std::uint32_t count);
  // One class attribute's monitoring started / stopped (the program's hook).
  virtual void startMonitoring(rm_attribute_id_t id, std::uint32_t interval);
  virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                        std::uint32_t count);
  virtual void stopMonitoring(rm_attribute_id_t id);
  // Reports monitored dynamic class attributes: the default gives the
  // word 1 for every monitored QN_NONE attribute.
  virtual void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                        RMAttributeValueResponse* response);
  virtual void startMonitoringMatchSet(RMAttributeValueResponse* response, const char* selection,
                                       const rm_monitoring_data* data, std::uint32_t count);
  virtual void stopMonitoringMatchSet(RMAttributeIdResponse* response, const char* selection,
                                      const rm_attribute_id_t* ids, std::uint32_t count);
  virtual void connectionChanged(int state);
  // The number of the node that owns `handle` (answers and acts for it) as
  // this program knows it; 0 when it does not say. moxad keeps the owner's
  // answer when several nodes answer for one resource.
  virtual std::uint32_t ownerNodeOf(const qn_resource_handle& handle);
  virtual void getClassACL(RMSimpleResponse* response);
  virtual void setClassACL(RMSimpleResponse* response, const void* acl, std::uint32_t length);
  virtual void getNewResourceACL(RMSimpleResponse* response);
  virtual void setNewResourceACL(RMSimpleResponse* response, const void* acl, std::uint32_t length);
  // The node a class command must run on (0: this node).
  virtual std::uint64_t getTargetNodeId();
  virtual void newResourceApplied(const qn_resource_handle* handle, const rm_attribute_value* values,
                                  std::uint32_t count, const qn_structured_data* options);
  virtual void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                                    std::uint32_t count, const qn_structured_data* options);
  virtual void newResourceAborted(const qn_resource_handle* handle, const qn_structured_data* options);
  virtual void delResourceApplied(const qn_resource_handle* handle, const qn_structured_data* options);
  virtual void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options);
  virtual void delResourceAborted(const qn_resource_handle* handle, const qn_structured_data* options);
  virtual void chgClassApplied(const rm_attribute_value* values, std::uint32_t count,
                               const qn_structured_data* options);
  virtual void chgClassCommitted(const rm_attribute_value* values, std::uint32_t count,
                                 const qn_structured_data* options);
  virtual void chgClassAborted(const qn_structured_data* options);

  // ---- plain operations ----
  const moxa_rmf::RMClassDef* getClassDef() const { return classDef_; }
  void setClassDef(const moxa_rmf::RMClassDef* def) { classDef_ = def; }
  const char* getResourceClassName() const { return className_.c_str(); }
  std::uint16_t getClassId() const { return classId_; }
  rm_object_type getObjectType() const { return objectType_; }
  std::uint32_t getFlags() const { return flags_; }
  RMRmcp* getRmcp() const { return rmcp_; }

  // Calls createRCP for every stored resource that has no control point;
  // answers how many were made. Failures are traced and skipped.
  int createRCPs();
  // After a definition was committed elsewhere (the versioned updater):
  // makes the control point of the new resource, unless it has one.
  RMRcp* createRcpForCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count);
  // Removes the control point of a removed resource from the list at once,
  // stops its sampling, unbinds it and destroys it (deleteRcp() of the
  // RMRcp), now or, when a command holds it reserved, at that command's
  // last unreserve. It never waits for a reservation, so a command that
  // removes its own resource, or a commit call-back that removes a resource
  // a waiting command holds, does not deadlock. False when it had none.
  bool deleteRcp(const qn_resource_handle* handle);
  std::vector<RMRcp*> getRcps();
  std::size_t getRcpCount();

  // New handles of this class (the two forms the programs use).
  int makeResourceHandles(std::uint32_t nodeNumber, std::uint32_t flags, std::uint32_t count,
                          qn_resource_handle* handles);
  qn_resource_handle makeResourceHandles(std::uint32_t nodeNumber, std::uint32_t flags, std::uint32_t count);

  // A packed copy of a stored attribute of a resource (free it with
  // RMFreeValue); false when the resource or the attribute is not stored.
  bool getAttributeValue(const qn_resource_handle* handle, rm_attribute_id_t id, qn_data_type_t* type,
                         qn_value_t* value);

  // Monitoring (dynamic class attributes) and notification (persistent
  // class attributes) bits.
  bool testMonitoringFlag(rm_attribute_id_t id) const;
  void setMonitoringFlag(rm_attribute_id_t id, bool on);
  bool testNotificationFlag(rm_attribute_id_t id) const;
  void setNotificationFlag(rm_attribute_id_t id, bool on);

  // The four notifications go to the control point's event sink.
  void notifyPersistentClassAttrsModified(const rm_attribute_value* values, std::uint32_t count);
  void notifyDynamicClassAttrsModified(const rm_attribute_value* values, std::uint32_t count);

  // The class's recursive lock.
  void lockRccp();
  void unlockRccp();

 protected:
  void setMonitor(RMMonitor* monitor) { monitor_ = monitor; }

 private:
  friend class RMRcp;
  void enterRcp(RMRcp* rcp);
  void leaveRcp(RMRcp* rcp);
  void init();
  RMResourceStore& store();
  RMRcp* makeRcp(const qn_resource_handle* handle, const rm_attribute_value* values, std::uint32_t count,
                 cu_error_t** error);
  // Destroys a removed control point whose last reservation went.
  void destroyRemoved(RMRcp* rcp);

  struct HandleLess {
    bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const {
      return cu_rsrcs_compare_1(&a, &b) < 0;
    }
  };

  const moxa_rmf::RMClassDef* classDef_;
  RMRmcp* const rmcp_;
  const std::string className_;
  const rm_object_type objectType_;
  const std::uint32_t flags_;
  std::uint16_t classId_ = 0;
  RMMonitor* monitor_ = nullptr;
  bool ownMonitor_ = false;

  mutable qn::Mutex mu_;
  std::condition_variable reservedCv_;
  std::map<qn_resource_handle, RMRcp*, HandleLess> rcps_ QN_GUARDED_BY(mu_);
  // Removed control points not yet destroyed (still reserved, or being
  // destroyed): the class waits for them before it goes.
  std::size_t removing_ QN_GUARDED_BY(mu_) = 0;
  std::vector<std::uint8_t> monitoringFlags_ QN_GUARDED_BY(mu_);
  std::vector<std::uint8_t> notificationFlags_ QN_GUARDED_BY(mu_);
  std::recursive_mutex classLock_;
};

// Attributes of a global class's resources that the aggregates use.
inline constexpr const char* kRMAttrName = qn::attr::kName;
inline constexpr const char* kRMAttrNodeIDs = qn::attr::kNodeIDs;
inline constexpr const char* kRMAttrResourceType = qn::attr::kResourceType;
inline constexpr const char* kRMAttrAggregateResource = "AggregateResource";

// The class control point of a global resource manager: resources that
// exist across the domain (aggregates) with their constituents.
//
// Constituents: when the class has the attributes ResourceHandle, NodeIDs,
// ResourceType and AggregateResource, defining a floating or concurrent
// resource (ResourceType 1 or 2) also defines one constituent per node of
// its NodeIDs (every node of the domain when NodeIDs is empty; a node named
// twice counts once): a fixed resource on that node with the aggregate's
// values, NodeIDs that one node, ResourceType 0 and AggregateResource the
// aggregate's handle. The client hears the aggregate's handle only. When a
// constituent cannot be defined (a node outside the domain, a refusal of
// the store), the constituents made and the aggregate are undefined again
// and the definition fails with that error. Undefining an aggregate
// undefines its constituents first (those the store holds with its handle
// in AggregateResource); the answer is about the handles asked for.
//
// Answer filter: a class whose rows every node holds (replicated) answers
// enumerations and selections for the resources this node owns only, so
// that a listing merged across the nodes names each resource once. Set it
// before the command service starts; without one every resource answers.
class RMAgRccp : public RMRccp {
 public:
  RMAgRccp(const moxa_rmf::RMClassDef* classDef, RMRmcp* rmcp, std::uint32_t flags);
  ~RMAgRccp() override;
  void defineResource(RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  void undefineResources(RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  // A coordination action among the class's nodes; refused by default.
  virtual void invokeCoordinationAction(RMActionResponse* response, std::int32_t actionId,
                                        const qn_structured_data* input);
  // A critical resource of the class changed its state from `oldState` to
  // `newState` as far as the protection goes: the framework calls it when a
  // resource enters or leaves the node's critical report, and the program
  // when a critical resource leaves in another way (a forced removal: the
  // report follows when the control point goes). The default traces the
  // change and hands the report to moxad again.
  virtual void critRsrcChangedState(int oldState, int newState);

  // The stored constituents of `aggregate` (throws as the store does).
  std::vector<qn_resource_handle> findConstituents(const qn_resource_handle& aggregate);

  // Whether defining an aggregate defines its constituents (on by
  // default). A program whose nodes do not share the class's rows turns it
  // off: a constituent of another node would live where that node's
  // commands never look.
  void setMakesConstituents(bool on) { makesConstituents_.store(on); }
  bool makesConstituents() const { return makesConstituents_.load(); }

  using AnswerFilter = std::function<bool(const qn_resource_handle& handle)>;
  void setAnswerFilter(AnswerFilter filter);
  // Who owns each resource (see RMRccp::ownerNodeOf); without one, nobody
  // is named. Set it with the answer filter.
  using OwnerOf = std::function<std::uint32_t(const qn_resource_handle& handle)>;
  void setOwnerOf(OwnerOf owner);
  std::uint32_t ownerNodeOf(const qn_resource_handle& handle) override;
  void enumerateResources(RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) override;

 private:
  // Answers `inner`'s handles that pass the filter into `response`.
  void answerFiltered(RMEnumResourcesResponse& inner, RMEnumResourcesResponse* response);
  qn::Mutex filterMu_;
  AnswerFilter filter_ QN_GUARDED_BY(filterMu_);
  OwnerOf owner_ QN_GUARDED_BY(filterMu_);
  std::atomic<bool> makesConstituents_{true};

  // The node ids an aggregate with these NodeIDs has constituents on.
  std::vector<std::uint64_t> constituentNodes(const rm_attribute_value* nodeIds) const;
};

}  // namespace moxa_rmf2v
