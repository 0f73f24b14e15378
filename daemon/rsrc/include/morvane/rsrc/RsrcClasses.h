// The six classes' control points over the frame (RsrcRccp, RsrcRcp): what
// each class adds to it here are its rows, how a new control point finds
// its name, and where its dynamic attributes come from. Definition,
// removal, changes, actions and commit call-backs are the classes' own and
// come with them; until then the frame refuses them per identifier.
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

namespace morvane_rsrc {

// The automation details of a group or a managed resource: engine words 0
// to 6, the active constituent, the active request, engine words 7 on.
struct AutoDetails {
  std::uint32_t words[11] = {16, 0, 1, 1, 1, 0, 4, 0, 0, 0, 0};
  std::string constituent;
  std::string request;
  // A new structured value of 13 elements (the caller frees it).
  qn_structured_data* makeSd() const;
};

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

// Makes the class control point of one of the six classes (null for
// another name). Throws what the registry throws.
RsrcRccp* makeClassRccp(const char* className, moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

}  // namespace morvane_rsrc
