// The group classes' control points.
#include "morvane/rsrc/RsrcResourceGroup.h"

#include <cstdlib>

#include "RsrcValueText.h"
#include "morvane/rsrc/RsrcClassDefs.h"

namespace morvane_rsrc {
namespace {

constexpr rm_attribute_id_t kRGName = 2;

}  // namespace

ResourceGroupRccp::ResourceGroupRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : ResourceGroupRccp(&resourceGroupClassDef, kObjResourceGroup, rmcp, core) {
  try {
    createStoredRcps();
  } catch (...) {
    // The frame closes the tables on the way out; the move status is ours.
    free(defaultMoveStatus);
    defaultMoveStatus = nullptr;
    throw;
  }
}

ResourceGroupRccp::ResourceGroupRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType,
                                     moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(def, objectType, rmcp, core, true) {
  const unsigned char zero[16] = {};
  qn_binary_t* bin = RMMakeBinary(zero, sizeof zero);
  defaultMoveStatus = RMMakeSdImm(2, QN_UINT32, 0u, QN_BINARY_PTR, bin);
  free(bin);
}

ResourceGroupRccp::~ResourceGroupRccp() { free(defaultMoveStatus); }

std::string ResourceGroupRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                       std::uint32_t count) {
  return textOf(findValue(values, count, kRGName));
}

RsrcRcp* ResourceGroupRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                    std::uint32_t variety) {
  return new ResourceGroupRcp(handle, this, name, variety);
}

ParallelResourceRccp::ParallelResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : ResourceGroupRccp(&parallelResourceClassDef, kObjParallelResource, rmcp, core) {
  // Made here, not by the group constructor, so that every stored row gets
  // the parallel class's control point.
  createStoredRcps();
}

RsrcRcp* ParallelResourceRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                       std::uint32_t variety) {
  return new ParallelResourceRcp(handle, this, name, variety);
}

}  // namespace morvane_rsrc
