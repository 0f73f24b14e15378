// The order of resource handles that every map keyed by handle uses, and the
// process-wide null handle.
#pragma once

#include <map>

#include "cu_handle.h"

class ResBase;

// Header first, then id1..id4, each compared as an unsigned 32-bit number;
// the first unequal word decides.
struct ixo_qn_resource_handle_less_than {
  bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const;
};

using ixo_resource_map = std::map<qn_resource_handle, ResBase*, ixo_qn_resource_handle_less_than>;

// The all-zero handle.
extern const qn_resource_handle ZENOR_NullHandle;
// Whether the framework's comparison finds `handle` equal to the null
// handle. A null pointer counts as the null handle.
bool ZENOR_isNullHandle(const qn_resource_handle* handle);
