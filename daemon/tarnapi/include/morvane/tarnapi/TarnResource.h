// What the Tarn client layer needs of a managed resource, behind one seam.
//
// The event callbacks and the registrations change a managed resource only
// through this interface: the daemon's managed resources implement it (the
// setters queue their reports for the rules engine themselves), and tests
// record the calls.
//
// Thread safety: the setters take the resource's lock themselves; the
// callers hold no lock of the object model while calling them.
#pragma once

#include <cstdint>

#include <cu_handle.h>
#include <moxa_rmf/qn_value.h>

#include "morvane/classes/ResEnums.h"
#include "cu_error.h"
#include "tarn/tn.h"

class ClassInfo;
class ResBase;
class QUIVEventCallbackV1;

inline constexpr std::uint32_t RBOQ_NOT_SUPPORTED = 65534;

// The time-out inputs an event carries (0 for each one not given).
struct TimeoutInputs {
  std::uint32_t start = 0;
  std::uint32_t monitorPeriod = 0;
  std::uint32_t monitorTimeout = 0;
  std::uint32_t stop = 0;
  std::uint32_t cleanup = 0;
  std::uint32_t runSync = 0;
};

class TarnResource {
 public:
  virtual ~TarnResource() = default;
  // The daemon object this is the view of (what callers' lists hold).
  virtual ResBase* asObject() = 0;
  virtual const qn_resource_handle* getRsrcHndl() = 0;
  virtual ClassInfo* getClassInfo() = 0;
  virtual const char* getNameConst() = 0;
  // The kind (ResKind) of the object.
  virtual std::int32_t getKind() = 0;
  virtual void setKind(std::int32_t kind) = 0;
  virtual void setValid(bool v) = 0;
  virtual void setHasInfo(bool v) = 0;
  // Holds the resource for the length of one event: false when it is on
  // its way out (then nothing is held and the event must not touch it).
  // Every true is matched by one releaseFromEvent, which may destroy the
  // resource and this view with it.
  virtual bool holdForEvent() = 0;
  virtual void releaseFromEvent() = 0;
  // Hands a packaged error to the resource (null clears it); the resource
  // takes a copy.
  virtual void setError(const cu_error_t* error) = 0;

  // ---- states ----
  virtual void setState(std::uint32_t opState) = 0;
  virtual void setOpStateIsInitial(bool v) = 0;
  virtual void setMoveState(std::uint32_t packed, const qn_resource_handle* target) = 0;
  virtual void setMoveFromNodes(const qn_array_t* nodes) = 0;
  virtual void setOpQuorumState(std::uint32_t v) = 0;
  virtual void setHealthState(std::uint32_t v) = 0;

  // ---- attributes ----
  virtual void setName(const char* name) = 0;
  virtual void setIPVersion(std::uint32_t v) = 0;
  virtual std::uint32_t getType() = 0;
  virtual void setType(std::uint32_t type) = 0;
  virtual bool hasNode() = 0;
  // Binds a fixed resource to every node with this identifier; the number
  // bound (their trees are then handed to the rules engine).
  virtual int bindFixedNode(std::uint64_t nodeId) = 0;
  virtual void initTimeoutValues(const TimeoutInputs& t) = 0;
  virtual void setContainerResource(const qn_resource_handle* container, const char* id) = 0;
  // True when the list changed; the resource then queues the change for
  // the rules engine.
  virtual bool setCleanupList(const qn_array_t* list) = 0;
  // Takes the node identifiers; true when the list changed.
  virtual bool setNodeList(const qn_array_t* nodeIds) = 0;
  // After a changed node list: the binding state becomes initial and the
  // resource's trees go to the rules engine for redefinition.
  virtual void redefineTrees() = 0;
  // The resource no longer exists at its resource manager.
  virtual void scheduleDeletion() = 0;
  // Its resource manager renamed it: the rename goes through the registry.
  virtual void scheduleRename(const char* name) = 0;

  // ---- registrations ----
  virtual void setRegEvntID(RegEvent_t slot, tn_registration_id_t id, QUIVEventCallbackV1* callback) = 0;
  virtual void setRegistered(bool v) = 0;
  virtual std::uint32_t getRegistrationTO() = 0;
  // Unregisters every registration, keeping the resource.
  virtual void unreg() = 0;
  // Leaves the core object's managed-resource list.
  virtual void leaveManagedList() = 0;
};
