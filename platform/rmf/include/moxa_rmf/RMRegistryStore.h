// The stored rows of the classes in the node's registry (platform/registry):
// RMRegistryResourceStore keeps each class's resource rows in its resource
// table ("/<prefix>/<name>/Resources") and its class row in its class table
// ("/<prefix>/<name>/Class"), so that a defined resource is still there when
// the resource manager starts again.
//
// Built only when the registry library is part of the build; a program uses
// it as
//     moxa_rmf2v::RMInstallRegistry();   // openClusterTree opens the registry
//     rmcp->setResourceStore(std::make_shared<RMRegistryResourceStore>(tree));
//
// Failures throw moxa_rmf::RMRegistryError (mapped by the framework like any
// exception). Thread safety: as the tree's: any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <qn/mutex.h>

#include "moxa_rmf/RMResourceStore.h"

namespace moxa_rmf {
class RMTree;
class RMCachedTable;
}  // namespace moxa_rmf

namespace moxa_rmf2v {

// Makes RMRmcp::openClusterTree open the cluster's registry tree (the caller
// of openClusterTree owns the tree).
void RMInstallRegistry();

class RMRmcp;
// Keeps the control point's classes in the cluster's registry: installs the
// registry, opens the cluster's tree and gives the control point a store
// over it, which owns the tree (the tree goes after the store). False (the
// control point's store is unchanged) when the tree cannot be opened.
bool RMKeepResourcesInRegistry(RMRmcp* rmcp);

class RMRegistryResourceStore final : public RMResourceStore {
 public:
  // The tree is lent and must outlive the store; the store closes the
  // tables it opened when it is destroyed.
  explicit RMRegistryResourceStore(moxa_rmf::RMTree* tree);
  ~RMRegistryResourceStore() override;

  std::vector<RMStoredResource> loadResources(const moxa_rmf::RMClassDef& def) override;
  bool readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                    RMStoredResource& out) override;
  void addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                   const rm_attribute_value* values, std::uint32_t count) override;
  void changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                      const rm_attribute_value* values, std::uint32_t count) override;
  bool deleteResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle) override;
  RMValueList readClass(const moxa_rmf::RMClassDef& def) override;
  void changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                   std::uint32_t count) override;
  std::vector<qn_resource_handle> selectResources(const moxa_rmf::RMClassDef& def,
                                                  const char* selection) override;

 private:
  struct Tables {
    moxa_rmf::RMCachedTable* classTable = nullptr;
    moxa_rmf::RMCachedTable* resourceTable = nullptr;
  };
  Tables& tables(const moxa_rmf::RMClassDef& def);

  moxa_rmf::RMTree* const tree_;
  qn::Mutex mu_;
  std::map<std::string, Tables> tables_ QN_GUARDED_BY(mu_);
};

}  // namespace moxa_rmf2v
