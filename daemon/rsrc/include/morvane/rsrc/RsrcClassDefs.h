// The class definitions of the daemon's six resource classes, and the
// versioned registry's view of them (object types 1 to 6).
//
// Each record and its row tables are static and live for the whole
// process; attribute and action identifiers are row indices. The tables
// that the resource group and the parallel resource share are one set of
// rows under two class names.
#pragma once

#include <cstdint>
#include <span>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMVerUpdHost.h"

namespace morvane_rsrc {

// Object types under which the update controller stages a class's changes.
enum RsrcObjectType : std::uint32_t {
  kObjZENORControl = 1,
  kObjResourceGroup = 2,
  kObjManagedResource = 3,
  kObjManagedRelationship = 4,
  kObjEquivalency = 5,
  kObjParallelResource = 6,
};

// The control class's definition is its room's (ZENORControlClassDef(),
// morvane/control/ControlClassDef.h): one set of rows for its table, its
// versioned registry and its actions.
extern const moxa_rmf::RMClassDef resourceGroupClassDef;
extern const moxa_rmf::RMClassDef managedResourceClassDef;
extern const moxa_rmf::RMClassDef managedRelationshipClassDef;
extern const moxa_rmf::RMClassDef equivalencyClassDef;
extern const moxa_rmf::RMClassDef parallelResourceClassDef;

// The six classes in object-type order, each {0xff, object type, class}.
std::span<const moxa_rmf::RMVerUpdObject> clusterObjects();

// The class definition and object type of a class name; null / 0 for a
// name that is not one of the six.
const moxa_rmf::RMClassDef* classDefByName(const char* className);
std::uint32_t objectTypeByName(const char* className);

// Identifiers the frame itself names.
inline constexpr rm_attribute_id_t kPersResHandle = 0;
inline constexpr rm_attribute_id_t kPersResVariety = 1;
inline constexpr rm_attribute_id_t kDynClassConfigChanged = 2;
inline constexpr rm_attribute_id_t kDynResConfigChanged = 0;

}  // namespace morvane_rsrc
