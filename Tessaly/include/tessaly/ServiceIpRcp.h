// ServiceIpRcp: the resource control point of one service address. On the
// resource's own node it keeps the address values (ServiceIpAddress) and
// plumbs: online, offline and reset (ServiceIpOnline), and the re-plumbing
// of a committed change of IPAddress, NetMask or NetPrefix. Every node keeps
// the NetMask text, for the change checks.
//
// Locks: the fields below are written and read under the resource's lock
// (lockRcp); the accessors hand out copies. The system calls of online,
// offline and re-plumbing run without it.
// Lifetime: made by ServiceIpRccp::createRCP, destroyed by the framework.
#pragma once

#include <cstdint>
#include <string>

#include <moxa_rmf/RMRcp.h>

#include "tessaly/ServiceIpAddress.h"

namespace tessaly {

class ServiceIpRccp;

// The values a control point is built from (createRCP picks them).
struct ServiceIpRcpValues {
  std::uint64_t nodeId = 0;
  qn_resource_handle aggregate{};
  std::uint32_t resourceType = 0;
  std::uint32_t variety = 0;
  std::uint32_t protectionMode = 1;
  std::uint32_t netPrefix = 0;
  std::string name;
  const char* ipAddress = nullptr;  // null: not given
  const char* netMask = nullptr;    // null: not given
};

class ServiceIpRcp : public moxa_rmf2v::RMAgRcp {
 public:
  ServiceIpRcp(const qn_resource_handle* handle, ServiceIpRccp* rccp, const ServiceIpRcpValues& values);
  ~ServiceIpRcp() override;

  void validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                std::uint32_t count) override;
  // OpState (0) of a local resource: one more (or one less) address for
  // the interface watch. Other ids are answered at once.
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;
  // The base-address check of a new IPAddress (message 23).
  void chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                          const qn_structured_data* options) override;
  // Takes the values and, where the address is plumbed here, moves it to
  // its new value, mask or prefix. A failure of the re-plumbing is logged
  // (TESSALY_IPONLINEFAIL) and forces the next interface check, which then
  // sets the state the interfaces show; the daemon goes on.
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;
  void doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount) override;
  void doOffline() override;
  void doReset() override;

  ServiceIpRccp* getRccp() const { return rccp_; }
  std::string getName();
  std::string getNetMask();
  ServiceIpAddress getAddress();
  // Sets OpState from the interface list, stripping the address from down
  // entries (the watch's visit; local resources only). A strip that fails
  // is thrown on, the state set all the same.
  void updateOpState(const ifs_info_array* list);

 private:
  ServiceIpRccp* const rccp_;
  std::uint32_t itsConfigChangedState = 0;
  std::string pItsName;
  std::string pItsNetMask;    // every node
  ServiceIpAddress address_;  // own node only
  bool monitored_ = false;    // OpState monitored (counted in the watch)
};

}  // namespace tessaly
