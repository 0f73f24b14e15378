// RMDispatcher: the one way into the control points. Every command of a
// client (through the Tarn server) or of a test goes through it: it finds
// the class or resource control point, checks the command against the class
// definition, and runs the control point's operation on a command thread of
// the resource manager's control point. The response is answered there
// (refusals of the checks included) and completed exactly once.
//
// Checks made before a control point sees the command:
//  - define: attribute ids in range, each given once, none of the invalid
//    list, the rows' data types, the new resource's variety, every required
//    attribute given; any refusal refuses the whole definition (the response
//    fails with the first error; every refusal is in its attribute errors);
//  - set (class or resource attributes): range, given once, not read-only
//    (0x20), data type, variety; refused values are answered with their
//    errors, the others go to the control point (none left: it is not
//    called);
//  - actions: the action id and its variety.
// Before all of these, the caller's access (moxa_rmf/RMAccess.h): a
// dispatcher made for a caller (forCaller) refuses a command its caller may
// not run with RM_E_PERMISSION, said in the system log with the caller's
// uid, and the control point never sees it. Queries, enumerations,
// validations and notification or monitoring changes read; actions read or
// change as their row's `effect` says; every other command changes state.
// The program's own dispatcher (getDispatcher()) has no caller: the program
// may do anything, and so may the user the program runs as.
// A resource command for a handle without a control point is answered
// RM_E_RSRC_HANDLE; a class the program does not serve RM_E_CLASS_UNKNOWN.
// A control point whose getTargetNodeId() names another node gets no call:
// the response is redirected there.
//
// Ownership: the dispatcher copies its inputs before it returns; the caller
// keeps the response alive until it is complete (waitComplete).
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {

class RMRmcp;

// The caller of the command the calling thread runs for a dispatcher now
// (none: the program itself, or no command): a control point that records
// who asked (a request's audit) takes it from here, never from the input.
std::optional<RMCaller> RMCurrentCaller();

// Sets RMCurrentCaller() for the calling thread while it lives (the
// dispatcher around each control point's operation; tests).
class RMCallerScope {
 public:
  explicit RMCallerScope(const std::optional<RMCaller>& caller);
  ~RMCallerScope();
  RMCallerScope(const RMCallerScope&) = delete;
  RMCallerScope& operator=(const RMCallerScope&) = delete;

 private:
  std::optional<RMCaller> saved_;
};

class RMDispatcher {
 public:
  explicit RMDispatcher(RMRmcp* rmcp) : rmcp_(rmcp), shared_(std::make_shared<Shared>()) {}

  // A dispatcher for the commands of `caller`, checked against the access
  // policy that this one has at the time of each command. A copy: it stays
  // usable as long as the control point does.
  RMDispatcher forCaller(const RMCaller& caller) const;
  // The caller this dispatcher was made for (none: the program itself).
  const std::optional<RMCaller>& caller() const { return caller_; }
  // The policy for callers (null: none; every caller may do anything).
  void setAccessPolicy(std::shared_ptr<const RMAccessPolicy> policy);
  // Null when the caller may run a command of `kind` (an action: changing
  // state or not) on `className`; else the refusal to answer (the caller
  // releases it), said in the system log.
  cu_error_t* checkAccess(RMCommandKind kind, bool actionChangesState, const char* className) const;

  void defineResource(const char* className, const rm_attribute_value* values, std::uint32_t count,
                      const qn_structured_data* options, RMDefineResourceResponse* response);
  void undefineResources(const char* className, const qn_resource_handle* handles, std::uint32_t count,
                         const qn_structured_data* options, RMUndefineResourcesResponse* response);
  // `selection` null or empty: every resource of the class.
  void enumerateResources(const char* className, const char* selection, RMEnumResourcesResponse* response);
  void validateResourceHandles(const char* className, const qn_resource_handle* handles, std::uint32_t count,
                               RMValidateResourceHandlesResponse* response);
  void refreshConfig(const char* className, RMSimpleResponse* response);

  void getClassAttributes(const char* className, const rm_attribute_id_t* ids, std::uint32_t count,
                          RMAttributeValueResponse* response);
  void setClassAttributes(const char* className, const rm_attribute_value* values, std::uint32_t count,
                          RMAttributeIdResponse* response);
  void getResourceAttributes(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                             std::uint32_t count, RMAttributeValueResponse* response);
  void setResourceAttributes(const qn_resource_handle* handle, const rm_attribute_value* values,
                             std::uint32_t count, RMAttributeIdResponse* response);

  void invokeClassAction(const char* className, std::int32_t actionId, const qn_structured_data* input,
                         RMActionResponse* response);
  void invokeResourceAction(const qn_resource_handle* handle, std::int32_t actionId,
                            const qn_structured_data* input, RMActionResponse* response);

  void online(const qn_resource_handle* handle, const qn_resource_handle* supporters,
              std::uint32_t supporterCount, const qn_structured_data* options, RMSimpleResponse* response);
  void offline(const qn_resource_handle* handle, std::uint32_t flags, const qn_structured_data* options,
               RMSimpleResponse* response);
  void reset(const qn_resource_handle* handle, const qn_structured_data* options, RMSimpleResponse* response);

  // Enabling answers with the current values of the attributes it enables.
  void enableClassNotification(const char* className, const rm_attribute_id_t* ids, std::uint32_t count,
                               RMAttributeValueResponse* response);
  void disableClassNotification(const char* className, const rm_attribute_id_t* ids, std::uint32_t count,
                                RMAttributeIdResponse* response);
  void enableResourceNotification(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                  std::uint32_t count, RMAttributeValueResponse* response);
  void disableResourceNotification(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                                   std::uint32_t count, RMAttributeIdResponse* response);
  void startMonitoringClass(const char* className, const rm_monitoring_data* data, std::uint32_t count,
                            RMAttributeValueResponse* response);
  void stopMonitoringClass(const char* className, const rm_attribute_id_t* ids, std::uint32_t count,
                           RMAttributeIdResponse* response);
  void startMonitoringResource(const qn_resource_handle* handle, const rm_monitoring_data* data,
                               std::uint32_t count, RMAttributeValueResponse* response);
  void stopMonitoringResource(const qn_resource_handle* handle, const rm_attribute_id_t* ids,
                              std::uint32_t count, RMAttributeIdResponse* response);

 private:
  struct Shared {
    mutable qn::Mutex mu;
    std::shared_ptr<const RMAccessPolicy> policy QN_GUARDED_BY(mu);
  };
  RMRmcp* const rmcp_;
  std::shared_ptr<Shared> shared_;
  std::optional<RMCaller> caller_;  // none: the program itself
};

}  // namespace moxa_rmf2v
