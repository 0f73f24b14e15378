// The automation details of a group or a managed resource as the classes
// report them.
#pragma once

#include <cstdint>
#include <string>

#include "moxa_rmf/qn_value.h"

namespace morvane_rsrc {

// The automation details of a group or a managed resource: engine words 0
// to 6, the active constituent, the active request, engine words 7 on.
struct AutoDetails {
  std::uint32_t words[11] = {16, 0, 1, 1, 1, 0, 4, 0, 0, 0, 0};
  std::string constituent;
  std::string request;
  // A new structured value of 13 elements (the caller frees it).
  qn_structured_data* makeSd() const;
};

}  // namespace morvane_rsrc
