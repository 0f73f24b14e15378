// What the group classes' definition, commit and rebuild share: the values
// of a group definition read and checked by attribute, the check and the
// building of the group object, and the class's messages. Private to the
// room.
//
// Every returned error is the caller's (released with cu_rel_error_1 or
// held in an Error). Thread safety: per call; the core and the objects lock
// themselves.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>

#include "RsrcError.h"
#include "cu_error.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/qn_value.h"
#include "tarn/tn.h"

class ResBase;
class RG;
class ZENOR;

namespace morvane_rsrc {

class ResourceGroupRcp;

namespace group {

// Attribute identifiers of the persistent resource attributes.
inline constexpr rm_attribute_id_t kHandle = 0;
inline constexpr rm_attribute_id_t kVariety = 1;
inline constexpr rm_attribute_id_t kName = 2;
inline constexpr rm_attribute_id_t kMemberLocation = 3;
inline constexpr rm_attribute_id_t kPriority = 4;
inline constexpr rm_attribute_id_t kAllowedNode = 5;
inline constexpr rm_attribute_id_t kNominalState = 6;
inline constexpr rm_attribute_id_t kExcludedList = 7;
inline constexpr rm_attribute_id_t kSubscription = 8;
inline constexpr rm_attribute_id_t kRequests = 12;
inline constexpr std::uint32_t kAttrCount = 14;

// Code levels of the newer attributes.
inline constexpr std::uint32_t kLevelExcludedList = 0x01020000;
inline constexpr std::uint32_t kLevelSubscription = 0x01020004;
inline constexpr std::uint32_t kLevelRequests = 0x03010001;

// A message of the daemon's table: the error id the client sees and the
// row that picks the text.
struct Msg {
  int code;
  int row;
};
inline constexpr Msg kMsgNotDefinable{0x10006, 1};   // 2621-001
inline constexpr Msg kMsgTwice{0x18004, 2};          // 2621-002
inline constexpr Msg kMsgRequired{0x18006, 5};       // 2621-005
inline constexpr Msg kMsgNotCommitted{8, 8};         // 2621-008
inline constexpr Msg kMsgTooEarly{9, 9};             // 2621-009
inline constexpr Msg kMsgNotInQuorum{10, 10};        // 2621-010
inline constexpr Msg kMsgReplicateErr{11, 11};       // 2621-011
inline constexpr Msg kMsgNoReplication{13, 13};      // 2621-013
inline constexpr Msg kMsgTreesOnline{14, 14};        // 2621-014
inline constexpr Msg kMsgMigration{25, 28};          // 2621-028
inline constexpr Msg kMsgNewConfig{31, 31};          // 2621-031
inline constexpr Msg kMsgExcludedLevel{60, 42};      // 2621-060
inline constexpr Msg kMsgExcludedNode{61, 43};       // 2621-061
inline constexpr Msg kMsgSubscriptionLevel{68, 50};  // 2621-068
inline constexpr Msg kMsgRequestsLevel{70, 184};     // 2621-070
inline constexpr Msg kMsgRequestsValue{71, 185};     // 2621-071
inline constexpr Msg kMsgNotInOpQuorum{32, 189};     // 2621-032
// The configuration-validity row of a group without usable allowed nodes.
inline constexpr unsigned kRowNoAllowedNode = 177;

// Packages `m` (traced) with its positional arguments.
template <typename... A>
Error msgError(Msg m, const char* func, unsigned line, A... args) {
  return Error(pkgError(m.code, m.row, func, line, __FILE__, nullptr, args...));
}
// The framework's common error `code`.
Error commonErr(int code, const char* func, unsigned line);
// The refusal of a command check (null for CMD_OK).
Error refusal(int cmdAllowed, const char* func);

// A group definition, with the defaults of a new group. The pointers point
// into the values it was read from.
struct Definition {
  const char* name = nullptr;
  std::uint32_t memberLocation = 1;
  std::uint32_t priority = 0;
  const qn_resource_handle* allowedNode = nullptr;
  std::uint32_t nominalState = 1;
  const qn_array_t* excludedList = nullptr;
  const qn_array_t* subscription = nullptr;
  const qn_array_t* requests = nullptr;
  std::bitset<kAttrCount> given;
  // The value given for each identifier (null when not given).
  const rm_attribute_value* value[kAttrCount] = {};
};

// Reads `values` in order with the checks of a definition; the first
// failure ends it and is returned. `committed`: the values are a committed
// row, whose key columns (handle, variety) are not refused as not
// definable. Then the required attributes of `def`.
Error readDefinition(ZENOR& core, const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                     std::uint32_t count, bool committed, Definition& out);
// verifyRGObj of a new group; a thrown error becomes the result.
Error verifyNew(ZENOR& core, const Definition& d, ResBase*& allowedNode, ObjectCore::VerifyMode mode);
// NominalState 0 is online, anything else offline.
tarn_opstate_t desiredState(std::uint32_t nominalState);
// Makes the group object of `d` (marked failed with `failed`), gives it its
// excluded list, subscription and requests and links it with `rcp` (when
// there is one).
RG* build(const qn_resource_handle* handle, const Definition& d, ResBase* allowedNode, bool failed,
          ResourceGroupRcp* rcp);

}  // namespace group
}  // namespace morvane_rsrc
