// The group classes' resource control points.
#include <cstdlib>

#include "RsrcValueText.h"
#include "morvane/rsrc/RsrcResourceGroup.h"

namespace morvane_rsrc {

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

}  // namespace morvane_rsrc
