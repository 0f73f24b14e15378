// The parameter union carried by every work item and timer, the kinds of
// work-item owner, and the interfaces the owners implement.
#pragma once

#include <cstdint>

#include "cu_handle.h"
#include "moxa_rmf/rm_constants.h"

// What kind of object a work item runs on.
enum WORK_TYPE : std::int32_t {
  UNKNOWN_TYPE = 0,
  RESWORK_TYPE = 1,  // an automation object (WorkOwner)
  UPDWORK_TYPE = 2,  // an update object of the update controller (UpdWorkOwner)
};
static_assert(sizeof(WORK_TYPE) == 4, "WORK_TYPE is 32 bits");

// One parameter of a work item or timer; the owner knows which member the
// reason code uses.
union WORK_PARM {
  bool b;
  std::int32_t i;
  void* vp;
  tarn_opstate_t s;
  std::uint32_t ms;
  std::int32_t l;
  qn_resource_handle rh;
};
typedef WORK_PARM workparm_t;
