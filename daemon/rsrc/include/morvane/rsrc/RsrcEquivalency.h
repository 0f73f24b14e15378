// The control points of the equivalency class "Quor.Equivalency".
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

namespace morvane_rsrc {

class EquivalencyRccp : public RsrcRccp {
 public:
  EquivalencyRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "EquivalencyRccp::createRCP"; }
  const char* createStep() const override { return "new EquivalencyRcp"; }
};

class EquivalencyRcp : public RsrcRcp {
 public:
  EquivalencyRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name, std::uint32_t variety);

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  std::uint32_t itsAutoDetails[11] QN_GUARDED_BY(valueMu_) = {0, 0, 512, 1, 1, 0, 4, 0, 0, 0, 0};
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
};

}  // namespace morvane_rsrc
