// The control points of the group classes "Quor.ResourceGroup" and
// "Quor.ParallelResource" (a group under another class name).
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "morvane/objects/ResBase.h"

#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

class RG;

namespace morvane_rsrc {

// The class control point of groups. Definition and removal run on the
// master only (elsewhere a permitted command is redirected there, a refused
// one is answered with its 2621 message on any node); each is one update of
// the update controller (gpUpdCtl), and the master builds or removes the
// group object inside the command. The commit call-backs run on every
// node; the other nodes build or remove their objects there only while
// bit 0x40 of the stored operational flags is set. createRsrc rebuilds the
// objects of the stored rows at start-up.
//
// The core object is the daemon's (gpZENOR); without one every command is
// refused as too early. Errors are answered to the client and released;
// those of the call-backs and the rebuild reach only the trace.
class ResourceGroupRccp : public RsrcRccp {
 public:
  // Opens the tables and makes a resource control point for every stored
  // row. Throws what the registry throws (nothing stays open then).
  ResourceGroupRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  ~ResourceGroupRccp() override;

  // ---- overrides of the framework base ----
  // The options are not read.
  void defineResource(moxa_rmf2v::RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  // Options {QN_UINT32 1} force the tree locks. Every handle is answered,
  // then the response is completed once.
  void undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;

  // ---- the class's own ----
  virtual std::uint32_t getMyObjectId() const { return getObjectType(); }
  // Builds (or refreshes) the group object of every stored row; a row that
  // fails its checks is still built, marked failed. Never throws.
  void createRsrc() override;
  // The MoveStatus every new group starts with: {0, 16 zero bytes}.
  const qn_structured_data* getDefaultMoveStatus() const { return defaultMoveStatus; }

 protected:
  // Without opening tables beyond the frame's and without making any
  // resource control point (the parallel class makes its own).
  ResourceGroupRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType, moxa_rmf2v::RMRmcp* rmcp,
                    RsrcCore* core);
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ResourceGroupRccp::createRCP"; }
  const char* createStep() const override { return "new ResourceGroupRcp"; }
  // A resource control point for every stored row that has none (handle
  // and variety only). Throws a read failure.
  void createStoredRcps();
  // The rules engine's locks on the trees an undefine changes, and their
  // hand-back (the engine queue gpWEXAQ's). lockTrees false: refused, and
  // nothing stays locked. informTrees empties the list.
  virtual bool lockTrees(TreeList& trees, bool force);
  virtual void informTrees(TreeList& trees);
  // The rebuild of every stored row; `refreshExisting`: a row whose group
  // object exists already (by handle, else by name) refreshes it.
  void rebuild(bool refreshExisting);

 private:
  qn_structured_data* defaultMoveStatus = nullptr;
};

class ResourceGroupRcp : public RsrcRcp {
 public:
  ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp, std::string name,
                   std::uint32_t variety);
  ~ResourceGroupRcp() override;
  virtual std::uint32_t getMyObjectId() const;
  // The group object of this control point (null for none); the class
  // control point links them when it builds the object.
  void setpRG(RG* group) { pItsRG.store(group); }
  RG* getpRG() const { return pItsRG.load(); }

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  std::uint32_t itsOpState QN_GUARDED_BY(valueMu_) = 2;  // offline
  std::string pItsTopGroup QN_GUARDED_BY(valueMu_);
  AutoDetails itsAutoDetails QN_GUARDED_BY(valueMu_);
  qn_structured_data* itspMoveStatus QN_GUARDED_BY(valueMu_) = nullptr;  // own copy
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
  std::uint32_t itsLockState QN_GUARDED_BY(valueMu_) = 0;
  std::atomic<RG*> pItsRG{nullptr};
};

class ParallelResourceRccp : public ResourceGroupRccp {
 public:
  // Its own tables, and a control point for every row stored in them.
  ParallelResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  // Never refreshes an object: every stored row is built afresh.
  void createRsrc() override;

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
