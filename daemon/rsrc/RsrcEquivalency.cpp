// The equivalency class's control points.
#include "morvane/rsrc/RsrcEquivalency.h"

#include "RsrcValueText.h"
#include "morvane/rsrc/RsrcClassDefs.h"

namespace morvane_rsrc {
namespace {

constexpr rm_attribute_id_t kEquName = 2;

}  // namespace

EquivalencyRccp::EquivalencyRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&equivalencyClassDef, kObjEquivalency, rmcp, core, true) {}

std::string EquivalencyRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                     std::uint32_t count) {
  return textOf(findValue(values, count, kEquName));
}

RsrcRcp* EquivalencyRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                  std::uint32_t variety) {
  return new EquivalencyRcp(handle, this, name, variety);
}

EquivalencyRcp::EquivalencyRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                               std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

bool EquivalencyRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:  // ValidSelectResources: no object bound, no members
    case 2:  // InvalidResources
      emptyHandles(value);
      return true;
    case 3: {
      qn_sd_element_t e[11] = {};
      for (int i = 0; i < 11; ++i) e[i] = {QN_UINT32, {.u32 = itsAutoDetails[i]}};
      value->rm_value.sd = RMMakeSd(e, 11);
      return true;
    }
    case 4:
      text(value, pItsConfigValid);
      return true;
    default:
      return false;
  }
}

}  // namespace morvane_rsrc
