// The class definition of "Quor.Test": attribute and action identifiers,
// their names, and the definition record the framework serves it from.
#pragma once

#include <cstdint>

#include <moxa_rmf/RMClassDef.h>
#include <qn/attr_names.h>

namespace pimdal {

// Persistent resource attributes.
enum TestAttr : rm_attribute_id_t {
  kAttrResourceHandle = 0,
  kAttrName = 1,
  kAttrVariety = 2,
  kAttrNodeIDs = 3,
  kAttrResourceType = 4,
  kAttrAggregateResource = 5,
  kAttrForceOpState = 6,
  kAttrTimeToStart = 7,
  kAttrTimeToStop = 8,
  kAttrWriteToSyslog = 9,
  kAttrMoveTime = 10,
  kAttrMoveFail = 11,
  kAttrForceMoveState = 12,
  kPersResAttrCount = 13,
};

// Dynamic resource attributes.
enum TestDynAttr : rm_attribute_id_t {
  kDynOpState = 0,
  kDynConfigChanged = 1,
  kDynChangedAttributes = 2,
  kDynMoveState = 3,
  kDynOpQuorumState = 4,
  kDynResAttrCount = 5,
};

// Dynamic class attributes.
enum TestDynClassAttr : rm_attribute_id_t {
  kDynClassResourceDefined = 0,
  kDynClassResourceUndefined = 1,
  kDynClassConfigChanged = 2,
  kDynClassAttrCount = 3,
};

// Resource actions.
// The table in which the class's group keeps each aggregate's last
// operational state, replicated like the class's rows, so that the node
// that takes an aggregate over (a new group leader) goes on from it. Only
// the group writes it; it is never served as a class.
enum AggregateStateAttr : rm_attribute_id_t {
  kStateAttrResourceHandle = 0,
  kStateAttrOpState = 1,
  kStateAttrCount = 2,
};
inline constexpr char kAggregateStateTable[] = "Quor.Test.AggregateState";
extern const moxa_rmf::RMClassDef AggregateStateDef;

enum TestAction : std::int32_t {
  kActMovePrepare = 0,
  kActMoveComplete = 1,
  kActMoveCancel = 2,
  kActSetOpQuorumState = 3,
  kActCleanup = 4,
  kResActionCount = 5,
};

inline constexpr char kAttrNameAggregateResource[] = "AggregateResource";

extern const moxa_rmf::RMClassDef TestClassDef;

}  // namespace pimdal
