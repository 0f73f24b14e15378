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

ResourceGroupRcp::ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp,
                                   std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  qn_value_t src{};
  src.sd = const_cast<qn_structured_data*>(rccp->getDefaultMoveStatus());
  qn_value_t dst{};
  {
    qn::MutexLock lk(valueMu_);
    if (src.sd != nullptr && RMDupValue(QN_SD_PTR, &src, &dst) == 0) itspMoveStatus = dst.sd;
  }
  // Listed only once whole: a parallel resource adds nothing to it.
  enterGlobalList();
}

ResourceGroupRcp::~ResourceGroupRcp() {
  // Out of the list before the move status goes.
  leaveGlobalList();
  qn::MutexLock lk(valueMu_);
  free(itspMoveStatus);
  itspMoveStatus = nullptr;
}

std::uint32_t ResourceGroupRcp::getMyObjectId() const { return getRsrcRccp()->getObjectType(); }

bool ResourceGroupRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:
      value->rm_value.u32 = itsOpState;
      return true;
    case 2:
      text(value, pItsTopGroup);
      return true;
    case 3:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case 4: {
      qn_value_t src{};
      src.sd = itspMoveStatus;
      return itspMoveStatus != nullptr && RMDupValue(QN_SD_PTR, &src, &value->rm_value) == 0;
    }
    case 5:
      text(value, pItsConfigValid);
      return true;
    case 6:
      value->rm_value.u32 = itsLockState;
      return true;
    default:
      return false;
  }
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
