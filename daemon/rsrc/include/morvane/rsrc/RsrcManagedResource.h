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

  // ---- start-up rebuild (RsrcManagedResourceRebuild.cpp; its contract
  // and the daemon services it uses are in RsrcManagedResourceRebuild.h) ----
 public:
  void createRsrc() override;
  // The rebuild (`which` and `rh` are traced only).
  void createRsrc(std::uint32_t which, const qn_resource_handle& rh);
  // The rebuild with its rule given: whether stored rows may be deleted
  // (the master inside the load's update).
  void rebuildManaged(bool mayDelete);
  bool createRsrcDone();
  std::uint32_t getNrOfResources() const { return nrOfResources.load(); }
  void setNrOfResources(std::uint32_t n) { nrOfResources.store(n); }
  std::uint32_t getNrOfRegResources() const { return nrOfRegResources.load(); }
  void incNrOfRegResources() { nrOfRegResources.fetch_add(1); }
  // The trace name of a rebuild phase (0 to 6).
  static const char* createRsrcPhase(int phase);

 private:
  std::atomic<std::uint32_t> nrOfResources{0};
  std::atomic<std::uint32_t> nrOfRegResources{0};
  qn::Mutex resCreateLock;
  bool resourcesCreated QN_GUARDED_BY(resCreateLock) = false;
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
