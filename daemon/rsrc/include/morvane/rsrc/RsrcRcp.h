// The frame of the daemon's resource control points: the attribute family
// of one resource (reads of its stored row, reports, notification and
// monitoring of its attributes) and the publishing gate.
//
// A control point of a listed class enters gpRcpGlobalTable (when the
// daemon has one) once it is whole, at the end of its most derived
// constructor, and leaves it first thing in its most derived destructor,
// before any of its parts is freed: a writer from the rules-engine side
// that holds the table's lock and finds the control point listed writes
// into a live, whole one.
//
// Ownership: the framework owns the control point (createRCP makes it,
// the class's deleteRcp destroys it); its name is its own.
// Thread safety: the framework's command threads and the reporting threads
// call it; the flag bits are the framework's (locked); the dynamic values
// are guarded by valueMu_, and a report copies them under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <qn/mutex.h>

#include "moxa_rmf/RMRcp.h"

namespace morvane_rsrc {

class RsrcRccp;

class RsrcRcp : public moxa_rmf2v::RMRcp {
 public:
  RsrcRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name, std::uint32_t variety);
  ~RsrcRcp() override;

  // ---- overrides of the framework base, in slot order ----
  void getAttributeValues(moxa_rmf2v::RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                          std::uint32_t count) override;
  // Changes and actions are the classes' own; until a class takes them over
  // every value and every action is refused (0x10009 and 0x1000e), so that
  // nothing reaches the registry beside the update controller.
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  void invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                    const qn_structured_data* input) override;
  void enablePersResourceAttrsNotification(moxa_rmf2v::RMAttributeValueResponse* response,
                                           const rm_attribute_id_t* ids, std::uint32_t count) override;
  void disablePersResourceAttrsNotification(moxa_rmf2v::RMAttributeIdResponse* response,
                                            const rm_attribute_id_t* ids, std::uint32_t count) override;
  // Id 0 is the own handle; the others are read from the stored row.
  // Throws a read failure.
  void reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                 moxa_rmf2v::RMAttributeValueResponse* response) override;
  void startMonitoringResourceAttrs(moxa_rmf2v::RMAttributeValueResponse* response,
                                    const rm_monitoring_data* data, std::uint32_t count) override;
  void stopMonitoringResourceAttrs(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                   std::uint32_t count) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;

  RsrcRccp* getRsrcRccp() const { return rccp_; }
  const std::string& getName() const { return name_; }
  // ConfigChanged (dynamic attribute 0).
  std::uint32_t getConfigChangedState() const { return itsConfigChangedState.load(); }
  void setConfigChangedState(std::uint32_t v) { itsConfigChangedState.store(v); }

  // The publishing gate: open at creation, closed for good by doNotPublish.
  bool canPublish() const { return !itsDoNotPublish.load(); }
  void doNotPublish() { itsDoNotPublish.store(true); }

 protected:
  // The value of dynamic attribute `id` (1 and up; 0 is ConfigChanged),
  // newly allocated for pointer types (the report frees it); false when
  // the class has none.
  virtual bool dynValue(rm_attribute_id_t id, rm_attribute_value* value);
  // Whether start and stop of monitoring trace the name.
  virtual bool tracesName() const { return true; }
  // Into and out of gpRcpGlobalTable (each once; leaving takes its lock).
  void enterGlobalList();
  void leaveGlobalList();
  qn::Mutex valueMu_;

 private:
  RsrcRccp* const rccp_;
  const std::string name_;
  std::atomic<bool> listed_{false};
  std::atomic<std::uint32_t> itsConfigChangedState{0};
  std::atomic<bool> itsDoNotPublish{false};
};

}  // namespace morvane_rsrc
