// The managed-resource class's control points.
#include "morvane/rsrc/RsrcManagedResource.h"

#include "RsrcValueText.h"
#include "morvane/rsrc/RsrcClassDefs.h"

namespace morvane_rsrc {
namespace {

constexpr rm_attribute_id_t kMRManagedResource = 2;

}  // namespace

ManagedResourceRccp::ManagedResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedResourceClassDef, kObjManagedResource, rmcp, core, true) {}

std::string ManagedResourceRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                         std::uint32_t count) {
  const rm_attribute_value* v = findValue(values, count, kMRManagedResource);
  if (v == nullptr || v->rm_data_type != QN_RSRC_HANDLE_PTR || v->rm_value.rh == nullptr) return {};
  return handleText(v->rm_value.rh);
}

RsrcRcp* ManagedResourceRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                      std::uint32_t variety) {
  return new ManagedResourceRcp(handle, this, name, variety);
}

ManagedResourceRcp::ManagedResourceRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                                       std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  enterGlobalList();
}

ManagedResourceRcp::~ManagedResourceRcp() { leaveGlobalList(); }

bool ManagedResourceRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case 2:
      text(value, pItsConfigValid);
      return true;
    default:
      return false;
  }
}

}  // namespace morvane_rsrc
