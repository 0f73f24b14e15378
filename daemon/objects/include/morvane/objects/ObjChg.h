// What the propagation of definition changes shares: the reasons of an
// undefinition, the registry's object types and attribute ids that it
// writes, the one rule every registry write follows, the handle arrays it
// writes, the trees gathered by the update running on this thread, and the
// engine work it queues.
//
// Registry write rule: a writer takes `Repl` (stage the change; only the
// master may) and `Tarn` (an internal change, prompted by monitoring).
// With `Repl` it asks the core object whether updates are allowed (for an
// internal change: unless registry updates are marked invalid; for a
// command: commands allowed and the session up) and otherwise answers
// 2621-013 with its own name; a stage that throws marks registry updates
// invalid and becomes its error. With `Tarn` every error is released and
// the writer answers null; without, the error is the caller's.
//
// Thread safety: the helpers may be called from any thread; the tree list
// is the calling thread's own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cu_error.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {
class RMVerUpd;
}

// Why an object is undefined.
enum del_t : std::int32_t {
  DEL_NONE = 0,
  DEL_RES = 1,  // as DEL_NONE
  DEL_MGD = 2,  // as DEL_NONE
  // The object goes because its group goes: a nested group's companion is
  // treated as a plain resource, the trees are not switched, and the
  // relationships that target it are collected for the group.
  DEL_RG = 3,
  // The object goes because its node left the cluster: memberships are left
  // to the node's own undefinition, targets are not rewritten.
  DEL_NODE = 4,
};

// The registry's object types (the rows of the daemon's cluster objects).
inline constexpr std::uint32_t kRegZENORControl = 1;
inline constexpr std::uint32_t kRegResourceGroup = 2;
inline constexpr std::uint32_t kRegManagedResource = 3;
inline constexpr std::uint32_t kRegManagedRelationship = 4;
inline constexpr std::uint32_t kRegEquivalency = 5;
// The attributes written (the row index in their class's table).
inline constexpr std::uint32_t kAttrMemberOf = 4;       // ManagedResource, QN_CHAR_PTR
inline constexpr std::uint32_t kAttrTarget = 3;         // ManagedRelationship, handle array
inline constexpr std::uint32_t kAttrMembership = 4;     // Equivalency, handle array
inline constexpr std::uint32_t kAttrAllowedNode = 5;    // ResourceGroup, handle
inline constexpr std::uint32_t kAttrExcludedList = 7;   // ResourceGroup, handle array
inline constexpr std::uint32_t kAttrExcludedNodes = 4;  // ZENORControl class attribute, handle array
// The modification marks the node lists hand to MODIFY_ATTRIBUTES work.
inline constexpr long kModExcludedList = 0x80;
inline constexpr long kModAllowedNode = 0x200;
// Configuration-validity rows of groups and relationships.
inline constexpr unsigned kRowAllowedNodesEmpty = 177;
inline constexpr unsigned kRowNoCommonCollocated = 178;
inline constexpr unsigned kRowNoCommonNodes = 179;
inline constexpr unsigned kRowNoCommonSourceTarget = 180;
inline constexpr unsigned kRowAntiCollocation = 181;
inline constexpr unsigned kRowEnclosedInvalid = 182;

// The registry write rule (above). `stage` stages the change and may throw.
cu_error_t* registryWrite(const char* function, bool Repl, bool Tarn,
                          const std::function<void(moxa_rmf2v::RMVerUpd&)>& stage);
// The same for a writer that takes part in an update opened by another
// operation and has no rule of its own: nothing without `Repl` or without
// a registry; a stage that throws marks registry updates invalid and is
// traced. Whether it was staged.
bool registryStage(const char* function, bool Repl, const std::function<void(moxa_rmf2v::RMVerUpd&)>& stage);

// The framework's shared empty array: written for an empty list, never
// freed (freeHandleArray passes over it).
qn_array_t* emptyHandleArray();
// An array of the entries' handles, in list order (each element points at
// the entry's own handle, so the entries must outlive the array); the
// shared empty array for no entries. Freed with freeHandleArray.
qn_array_t* bldHandleArray(const ResBasePtrList* list);
void freeHandleArray(qn_array_t* array);

// The entries of a list copy (getPtr with `actual` false) as a vector;
// the copy is deleted (null: none).
std::vector<ResBase*> takeList(ResBasePtrList* list);

// Writes the handles of `list` as the array attribute `attr` of the entry
// `handle` of object type `objType`, under the registry write rule.
cu_error_t* writeHandleArray(const char* function, bool Repl, bool Tarn, std::uint32_t objType,
                             const qn_resource_handle& handle, std::uint32_t attr,
                             const ResBasePtrList* list);

// The trees changed by the registry update that runs on this thread; each
// entry holds a reference on its root.
TreeList& Trees();
// Reports the trees of the list to the engine as changed and empties it
// (without an enabled engine queue the references are dropped).
void reportTrees(TreeList& trees);
// Marks the tree of `obj` changed (its group's root, or its own).
void flagTreeChanged(ResBase* obj);
// Marks changed the tree of the source's group of every relationship that
// targets `obj`.
void flagTargetingTrees(ResBase* obj);

// Queues engine work of `selector` for `obj` (nothing without a queue);
// `parmB` is the item's parm.b.
void queueEngineWork(ResBase* obj, int selector, bool parmB = false);
