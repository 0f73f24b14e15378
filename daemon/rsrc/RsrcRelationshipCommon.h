// What the relationship class's commands and its start-up rebuild share:
// owned errors, the command gate's refusals, the trees a command holds, the
// values of one stored row and the lookup of a relationship by its handle.
// Private to the room.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RsrcError.h"
#include "cu_error.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/qn_value.h"

namespace morvane_rsrc {
namespace rel {

// Error ids and message rows of the class's answers.
inline constexpr int kErrAttrId = 0x10006;
inline constexpr int kErrReadOnly = 0x10005;
inline constexpr int kErrNoRcp = 0x10008;
inline constexpr int kErrDataType = 0x10014;
inline constexpr int kErrVariety = 0x10015;
inline constexpr int kErrDuplicate = 0x18004;
inline constexpr int kErrMissing = 0x18006;
inline constexpr int kRowNotAllowed = 1;      // 2621-001
inline constexpr int kRowDuplicate = 2;       // 2621-002
inline constexpr int kRowMissing = 5;         // 2621-005
inline constexpr int kRowNotReplicated = 8;   // 2621-008
inline constexpr int kRowTooEarly = 9;        // 2621-009
inline constexpr int kRowNotInQuorum = 10;    // 2621-010
inline constexpr int kRowReplicateErr = 11;   // 2621-011
inline constexpr int kRowNoReplication = 13;  // 2621-013
inline constexpr int kRowTreesLocked = 14;    // 2621-014
inline constexpr int kRowMigration = 28;      // 2621-028
inline constexpr int kRowNewConfig = 31;      // 2621-031
inline constexpr int kCodeMigration = 25;

template <class... Args>
Error rowError(int errorId, int row, const char* function, Args... args) {
  return Error(pkgError(errorId, row, function, __LINE__, __FILE__, "", args...));
}
inline Error commonError(int errorId, const char* function) {
  return Error(pkgCommonError(errorId, function, __LINE__, __FILE__, ""));
}

// A Relationship or Conditional value the engine does not know is refused
// before it is stored (2621-302 with the attribute's name): stored, it would
// be replicated to every node and refused there by the engine alone.
inline constexpr int kRowInvalidValue = 110;  // 2621-302
inline constexpr int kErrInvalidValue = 0x1000f;
Error valueError(rm_attribute_id_t id, std::uint32_t value, const char* function);

// The answer of a refused command (null when commands are accepted); no
// core object yet counts as too early.
Error refusal(const ZENOR* core, const char* function);

// Trees a command locked with the engine, handed back (and told that they
// may have changed) when the holder goes, after success and failure alike.
// Without an engine queue nothing is locked and the references are
// dropped.
class HeldTrees {
 public:
  HeldTrees() = default;
  ~HeldTrees() { release(); }
  HeldTrees(const HeldTrees&) = delete;
  HeldTrees& operator=(const HeldTrees&) = delete;
  void add(ResBase* object);
  bool lock(bool force);
  void release();
  bool empty() const { return trees_.empty(); }

 private:
  TreeList trees_;
};

// The values of one stored row, each freed with the row.
class RowValues {
 public:
  RowValues();
  ~RowValues();
  RowValues(const RowValues&) = delete;
  RowValues& operator=(const RowValues&) = delete;
  rm_attribute_value v[7];
  const qn_resource_handle* handle() const;
  const qn_resource_handle* source() const;
  const qn_array_t* targets() const;
  std::uint32_t targetCount() const;
  std::uint32_t relationship() const { return v[4].rm_value.u32; }
  std::uint32_t condition() const { return v[5].rm_value.u32; }
  const char* name() const;
};

// The relationship of `handle` in the core object's list, with a reference
// the holder drops.
class RelRef {
 public:
  RelRef(ZENOR* core, const qn_resource_handle* handle);
  ~RelRef();
  RelRef(const RelRef&) = delete;
  RelRef& operator=(const RelRef&) = delete;
  ManagedRelationship* get() const { return rel_; }

 private:
  ManagedRelationship* rel_ = nullptr;
};

// Whether the handle is absent or all zero.
bool noHandle(const qn_resource_handle* h);

}  // namespace rel
}  // namespace morvane_rsrc
