// The checks of an equivalency definition and the making of its object.
//
// verifyEquObj never throws: an exception raised inside (an unknown class,
// a failed request) comes back as its packaged error. In VERIFY_NORMAL mode
// (define, commit) the first refused rule ends the check; in the other
// modes (attribute change, start-up rebuild) a refusal replaces the pending
// error and the checks go on, except for a changed member class (2621-211)
// and a selection without a class (2621-208), which end it in every mode.
// Code 219 (a name longer than 128 bytes) is a warning. The error returned
// is the caller's; a caller that refuses a define releases the members
// gathered (ZENOR::releaseRsrcList).
//
// Thread safety: may run on any thread; members not yet known are
// registered through the Tarn client layer (a synchronous request).
#pragma once

#include <cstdint>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"

class Equivalency;
class ZENOR;

namespace zenor_config {

inline constexpr std::uint32_t kMinMinimumNecessary = 1;
inline constexpr std::uint32_t kMaxMinimumNecessary = 100;

// `members` is an array of handle pointers (may be null), `selection` may
// be null; `existing` is the equivalency being changed. On success
// `memberObjects` (when given) holds the members: those found by handle,
// then those made for new handles.
cu_error_t* verifyEquObj(ZENOR& core, const char* name, const char* memberClass, const qn_array_t* members,
                         const char* selection, std::uint32_t policy, std::uint32_t minimum,
                         ResBasePtrList* memberObjects, Equivalency* existing, bool chg,
                         ObjectCore::VerifyMode mode);

// Makes the equivalency (it enters the core's equivalency list, invalid
// until it reaches its minimum), links the members both ways and counts
// them, and registers its selection unless it is made in error from a
// member list. With `inError` it is marked in error and counted invalid
// once more. Null, or the error of a failed selection registration (the
// object made stays in `made`).
cu_error_t* createEquObj(ZENOR& core, const qn_resource_handle* handle, const char* name,
                         const char* memberClass, const char* selection, ResSelPolicy policy,
                         std::uint32_t minimum, const ResBasePtrList* memberObjects, Equivalency*& made,
                         bool inError);

}  // namespace zenor_config
