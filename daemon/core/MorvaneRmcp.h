// The recovery daemon's resource-manager control point, in the least form
// the process shell needs: the framework's global control point under the
// daemon's name. Its class control points come with the core object.
#pragma once

#include "moxa_rmf/RMRmcp.h"

class MorvaneRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  MorvaneRmcp(const char* name, int flag)
      : moxa_rmf2v::RMRmcpGbl(name, 1, nullptr, 0, static_cast<std::uint32_t>(flag)) {}
};

extern MorvaneRmcp* pRmcp;
extern MorvaneRmcp* gpRmcp;
