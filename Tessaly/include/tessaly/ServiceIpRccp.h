// ServiceIpRccp: the class control point of "Quor.ServiceIP". It makes the
// resource control points, checks definitions (the checks of
// ServiceIpChecks, with the stored addresses of the class), refuses a new
// address that is a base address of this node, refuses the removal of a
// resource whose address is plumbed as an alias on this node (unless
// forced), answers configCoordinationAll, and owns the interface watch
// ("NetIfCheck") that sets the OpState of every local resource.
//
// The level test (NetPrefix needs 3.1.0.1) asks the daemon's active-version
// watch, as the application class does.
//
// Thread safety: the framework calls the operations on its command
// threads; the watch has its own lock and runs its checks on the class's
// own scheduler. The destructor stops the watch before the control points
// go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMSchedule.h>

#include "tessaly/NetIfWatch.h"
#include "tessaly/TarnLookups.h"

namespace tessaly {

class ServiceIpRcp;

class ServiceIpRccp : public moxa_rmf2v::RMAgRccp {
 public:
  // The "Name" of a supporting resource (a network interface): the text,
  // or throws the query's failure (message 14 for an unusable answer).
  // Replaceable for tests; the default asks the control point's Tarn
  // session.
  using SupporterNameQuery = std::function<std::string(const qn_resource_handle& supporter)>;

  ServiceIpRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp, std::uint32_t flags);
  ~ServiceIpRccp() override;

  static void initStaticData();

  moxa_rmf2v::RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count) override;
  using moxa_rmf2v::RMAgRccp::createRCP;
  void validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                           const qn_structured_data* options, cu_error_t** error) override;
  void refreshConfig(moxa_rmf2v::RMSimpleResponse* response) override;
  void validateSetClassParms(const rm_attribute_value* values, cu_error_t** errors,
                             std::uint32_t count) override;
  void invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                         const qn_structured_data* input) override;
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;
  // Refuses (throws message 23) an IPAddress that is a base address here.
  void newResourceApplied(const qn_resource_handle* handle, const rm_attribute_value* values,
                          std::uint32_t count, const qn_structured_data* options) override;
  // A forced interface check, so that the new resource's state is set.
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceApplied(const qn_resource_handle* handle, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;
  void invokeCoordinationAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                const qn_structured_data* input) override;

  // The interface watch (NetIfWatch.h).
  void startMonitoringNetIf() { watch_->startMonitoringNetIf(); }
  void stopMonitoringNetIf() { watch_->stopMonitoringNetIf(); }
  void refreshMonitoring(bool force) { watch_->refreshMonitoring(force); }
  void doNetIfCheck(bool force) { watch_->doNetIfCheck(force); }
  void setForceOpStateUpdate(bool on) { watch_->setForceOpStateUpdate(on); }
  bool getForceOpStateUpdate() const { return watch_->getForceOpStateUpdate(); }
  int monCount() const { return watch_->monCount(); }

  // 1 when the recovery manager's active version is at least v.r.m.f.
  int versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m, std::uint32_t f);

  void setSupporterNameQuery(SupporterNameQuery query);
  std::string querySupporterName(const qn_resource_handle& supporter);
  // What the class asks of other managers (TarnLookups.h).
  std::shared_ptr<TessalyTarnLookups> tarnLookups() { return lookups_.get(); }
  void setTarnLookups(std::shared_ptr<TessalyTarnLookups> lookups) { lookups_.set(std::move(lookups)); }

 private:
  // Sets the state of every local resource from `list` (the watch's visit).
  void visitInterfaces(const ifs_info_array* list);

  std::unique_ptr<moxa_rmf2v::RMSchedule> scheduler_ = std::make_unique<moxa_rmf2v::RMSchedule>("NetIfCheck");
  std::unique_ptr<NetIfWatch> watch_;
  std::mutex queryMu_;
  SupporterNameQuery query_;
  TarnLookupsHolder lookups_{getRmcp()};
};

}  // namespace tessaly
