// The control points of the managed-resource class "Quor.ManagedResource".
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

namespace morvane_rsrc {

class ManagedResourceRccp : public RsrcRccp {
 public:
  ManagedResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ManagedResourceRccp::createRCP"; }
  const char* createStep() const override { return "new ManagedResourceRcp"; }
};

class ManagedResourceRcp : public RsrcRcp {
 public:
  ManagedResourceRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                     std::uint32_t variety);
  ~ManagedResourceRcp() override;

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  AutoDetails itsAutoDetails QN_GUARDED_BY(valueMu_);
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
};

}  // namespace morvane_rsrc
