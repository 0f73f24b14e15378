// The checks of a managed-relationship definition, the circle and
// stop-order checks they end with, and the list comparison that the upkeep
// of memberships and targets uses.
//
// verifyRelObj never throws: an exception raised inside (an unknown class,
// a failed request) comes back as its packaged error. In VERIFY_NORMAL mode
// the first refused rule ends the check; in the other modes a refusal
// replaces the pending error and the checks go on, except for the rules on
// the source (2621-110, -150, -158) and on DependsOnAny (2621-163), which
// end it in every mode. Only VERIFY_INIT_CONTAINER accepts a source that
// is not a group member. Code 219 (a name longer than 128 bytes) is a
// warning. The error returned is the caller's.
//
// The circle check keeps the set of objects it has expanded, so that it
// ends on every configuration (a loop of relationships that does not pass
// through the new relationship's source, fan-out that reaches one object
// many ways) and takes time linear in the relationships and members it can
// reach.
//
// Thread safety: may run on any thread; objects are read through copies of
// their lists, under their own locks, and no lock is held across a call
// into another object. Targets not yet known are registered through the
// Tarn client layer (a synchronous request).
#pragma once

#include <cstdint>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"

class ManagedRelationship;
class Resource;
class ZENOR;

namespace zenor_config {

// `sourceHandle` may be null (then the existing relationship's source is
// used); `targets` is an array of handle pointers (may be null). On success
// `source` holds the source (a group's companion for a group) and
// `targetObjects` (when given) the targets sorted by identity. Unless
// `chg`, `source` is cleared first.
cu_error_t* verifyRelObj(ZENOR& core, const qn_resource_handle* sourceHandle, const qn_array_t* targets,
                         std::uint32_t relationship, std::uint32_t condition, const char* name,
                         ResBasePtrList* targetObjects, Resource*& source, ManagedRelationship* existing,
                         bool chg, ObjectCore::VerifyMode mode);

// Whether a relationship of this kind and condition from `source` to
// `targets` would close a circle (start, stop or dependency order back to
// the source or one of its members) or contradict the stop order. Kinds
// other than StartAfter, DependsOn, DependsOnAny and StopsAfter never do.
bool chkCirRel(ResBase* source, std::uint32_t relationship, std::uint32_t condition,
               const ResBasePtrList* targets);
// Whether relationships of this kind and condition lead from `from` back
// to `base` (equivalencies and empty groups are not followed).
bool circularRel(ResBase* base, std::uint32_t relationship, std::uint32_t condition, ResBase* from);
// Whether a DependsOn or StopsAfter from `base` to `target` contradicts a
// relationship either of them has already (the condition is not compared).
bool conflictInStopSeqRel(ResBase* base, std::uint32_t relationship, std::uint32_t condition,
                          ResBase* target);

// Compares two lists by object identity; whether they differ. Each out
// argument may be null (not wanted); one that points to null gets a new
// list (the caller's), one that points to a list has it emptied first.
// `removed`: in `oldMembers` only; `added`: in `newMembers` only; `kept`:
// in both, in the order of `newMembers`. Without `removed` (or without old
// members) the old members are not walked once a difference is known.
bool diffList(const ResBasePtrList* newMembers, const ResBasePtrList* oldMembers, ResBasePtrList** removed,
              ResBasePtrList** added, ResBasePtrList** kept);

}  // namespace zenor_config
