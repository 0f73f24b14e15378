// The control points of the group classes "Quor.ResourceGroup" and
// "Quor.ParallelResource" (a group under another class name).
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

namespace morvane_rsrc {

class ResourceGroupRccp : public RsrcRccp {
 public:
  ResourceGroupRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  ~ResourceGroupRccp() override;
  virtual std::uint32_t getMyObjectId() const { return getObjectType(); }
  // The MoveStatus every new group starts with: {0, 16 zero bytes}.
  const qn_structured_data* getDefaultMoveStatus() const { return defaultMoveStatus; }

 protected:
  ResourceGroupRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType, moxa_rmf2v::RMRmcp* rmcp,
                    RsrcCore* core);
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ResourceGroupRccp::createRCP"; }
  const char* createStep() const override { return "new ResourceGroupRcp"; }

 private:
  qn_structured_data* defaultMoveStatus = nullptr;
};

class ResourceGroupRcp : public RsrcRcp {
 public:
  ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp, std::string name,
                   std::uint32_t variety);
  ~ResourceGroupRcp() override;
  virtual std::uint32_t getMyObjectId() const;

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  std::uint32_t itsOpState QN_GUARDED_BY(valueMu_) = 2;  // offline
  std::string pItsTopGroup QN_GUARDED_BY(valueMu_);
  AutoDetails itsAutoDetails QN_GUARDED_BY(valueMu_);
  qn_structured_data* itspMoveStatus QN_GUARDED_BY(valueMu_) = nullptr;  // own copy
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
  std::uint32_t itsLockState QN_GUARDED_BY(valueMu_) = 0;
};

class ParallelResourceRccp : public ResourceGroupRccp {
 public:
  ParallelResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

 protected:
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ParallelResourceRccp::createRCP"; }
  const char* createStep() const override { return "new ParallelResourceRcp"; }
};

class ParallelResourceRcp : public ResourceGroupRcp {
 public:
  using ResourceGroupRcp::ResourceGroupRcp;
};

}  // namespace morvane_rsrc
