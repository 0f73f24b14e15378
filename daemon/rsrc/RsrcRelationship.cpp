// The relationship class's control points.
#include "morvane/rsrc/RsrcRelationship.h"

#include "RsrcValueText.h"
#include "morvane/rsrc/RsrcClassDefs.h"

namespace morvane_rsrc {
namespace {

constexpr rm_attribute_id_t kRelName = 6;

}  // namespace

ManagedRelationshipRccp::ManagedRelationshipRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedRelationshipClassDef, kObjManagedRelationship, rmcp, core, true) {}

std::string ManagedRelationshipRccp::rcpName(const qn_resource_handle* handle,
                                             const rm_attribute_value* values, std::uint32_t count) {
  if (const rm_attribute_value* v = findValue(values, count, kRelName)) return textOf(v);
  return handleText(handle);
}

RsrcRcp* ManagedRelationshipRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                          std::uint32_t variety) {
  return new ManagedRelationshipRcp(handle, this, name, variety);
}

ManagedRelationshipRcp::ManagedRelationshipRcp(const qn_resource_handle* handle, RsrcRccp* rccp,
                                               std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

bool ManagedRelationshipRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  if (id != 1) return false;
  qn::MutexLock lk(valueMu_);
  text(value, pItsConfigValid);
  return true;
}

}  // namespace morvane_rsrc
