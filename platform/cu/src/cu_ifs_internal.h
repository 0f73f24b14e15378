// The interface list built from a getifaddrs result, so tests can hand in
// interfaces the host does not have.
#pragma once

#include <ifaddrs.h>

#include "cu_ifs.h"

namespace qn::cu {

// As cu_ifs_getaddrs_2, from `addrs` (not freed here).
int ifsFromIfaddrs(const struct ifaddrs* addrs, int options, ifs_info_array** list);

}  // namespace qn::cu
