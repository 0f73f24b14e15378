// TestRccp: the class control point of "Quor.Test" (one per daemon), and
// the attribute checks shared by definitions and changes.
//
// Construction creates the resource control points of every stored resource
// (createRCPs). The services (group view, event registrar) are lent and
// must outlive the class control point.
// Thread safety: as the framework's RMRccp.
#pragma once

#include <cstdint>

#include <moxa_rmf/RMRccp.h>

#include "pimdal/PimdalSeams.h"

namespace pimdal {

class PimdalRmcp;

// The attribute checks. Each failure throws moxa_base::CErrorException
// with error id 65551 and the check's message: ResourceType 0..2 (only
// `atDefinition`), ForceOpState 0..8 but 7, WriteToSyslog and MoveFail 0
// or 1, TimeToStart, TimeToStop and MoveTime below 600; values compared as
// unsigned 32-bit numbers. Other attributes pass.
void checkTestAttribute(const rm_attribute_value& value, bool atDefinition);

class TestRccp : public moxa_rmf2v::RMAgRccp {
 public:
  TestRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp, std::uint32_t flags,
           PimdalServices services = {});
  ~TestRccp() override;

  moxa_rmf2v::RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count) override;
  using moxa_rmf2v::RMAgRccp::createRCP;
  // The error out is the packaged error of the last value that failed, or
  // null when all passed.
  void validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                           const qn_structured_data* options, cu_error_t** error) override;
  void refreshConfig(moxa_rmf2v::RMSimpleResponse* response) override;
  void validateSetClassParms(const rm_attribute_value* values, cu_error_t** errors,
                             std::uint32_t count) override;
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;

  const PimdalServices& services() const { return services_; }

 private:
  const PimdalServices services_;
};

// The class's entry of the control point's class table.
TestRccp* initTest(PimdalRmcp* rmcp);

}  // namespace pimdal
