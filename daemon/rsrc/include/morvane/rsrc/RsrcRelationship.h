// The control points of the relationship class "Quor.ManagedRelationship".
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

namespace morvane_rsrc {

class ManagedRelationshipRccp : public RsrcRccp {
 public:
  ManagedRelationshipRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ManagedRelationshipRccp::createRCP"; }
  const char* createStep() const override { return "new ManagedRelationshipRcp"; }
};

class ManagedRelationshipRcp : public RsrcRcp {
 public:
  ManagedRelationshipRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                         std::uint32_t variety);

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;
  bool tracesName() const override { return false; }

 private:
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
};

}  // namespace morvane_rsrc
