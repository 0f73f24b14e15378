// What the equivalency class's define, undefine, commit call-backs,
// rebuild and change share: the attribute identifiers, the messages, the
// reading of a definition's values and a few small steps.
//
// Private to the room. A definition read here borrows its texts and arrays
// from the values it was read from, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RsrcError.h"
#include "cu_error.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ResBase.h"
#include "moxa_rmf/qn_value.h"

class Equivalency;
class UpdObj;

namespace morvane_rsrc::equ {

// Persistent resource attributes of "Quor.Equivalency" (row indices).
enum EquAttr : rm_attribute_id_t {
  kHandle = 0,
  kVariety = 1,
  kName = 2,
  kMemberClass = 3,
  kMembership = 4,
  kSelectString = 5,
  kSelectFromPolicy = 6,
  kMinimumNecessary = 7,
  kSubscription = 8,
  kColor = 9,
};
inline constexpr std::uint32_t kAttrCount = 10;
// Dynamic class attributes reported after a define or an undefine.
inline constexpr rm_attribute_id_t kDynResourceDefined = 0;
inline constexpr rm_attribute_id_t kDynResourceUndefined = 1;
// Dynamic resource attributes.
inline constexpr rm_attribute_id_t kDynValidSelectResources = 1;
inline constexpr rm_attribute_id_t kDynInvalidResources = 2;
inline constexpr rm_attribute_id_t kDynAutomationDetails = 3;
inline constexpr rm_attribute_id_t kDynConfigValidity = 4;

// Members of node equivalencies take the equivalency's colour.
inline constexpr char kPeerNodeClassPrefix[] = "Quor.PeerNode";
// Bit of the stored operational flags that makes the nodes other than the
// master build and remove objects in the commit call-backs.
inline constexpr std::uint32_t kOpFlagPeersBuild = 0x40;
// The modification masks the engine's MODIFY_ATTRIBUTES work applies.
inline constexpr long kModName = 1;
inline constexpr long kModAttributes = 16;

// Message rows and error ids of the class.
struct Msg {
  int code;
  int row;
};
inline constexpr Msg kMsgNotDefinable{0x10006, 1};  // 2621-001
inline constexpr Msg kMsgTwice{0x18004, 2};         // 2621-002
inline constexpr Msg kMsgRequired{0x18006, 5};      // 2621-005
inline constexpr Msg kMsgNotCommitted{8, 8};        // 2621-008
inline constexpr Msg kMsgTooEarly{9, 9};            // 2621-009
inline constexpr Msg kMsgNotInQuorum{10, 10};       // 2621-010
inline constexpr Msg kMsgReplicateErr{11, 11};      // 2621-011
inline constexpr Msg kMsgNoReplication{13, 13};     // 2621-013
inline constexpr Msg kMsgOnline{14, 14};            // 2621-014
inline constexpr Msg kMsgMigration{25, 28};         // 2621-028
inline constexpr Msg kMsgNewConfig{31, 31};         // 2621-031
inline constexpr Msg kMsgMinimum{216, 104};         // 2621-216
// A member the equivalency cannot have (its selection not registered).
inline constexpr Msg kMsgBadMember{203, 91};  // 2621-203

Error msgError(Msg m, const char* function, unsigned line);
Error msgError(Msg m, const char* function, unsigned line, const char* arg);
Error commonError(int code, const char* function, unsigned line);
// The message of a refused command (null for CMD_OK).
Error refusal(cmd_allowed_t why, const char* function, unsigned line);
// A mapped exception (the one being handled).
Error currentError();
inline bool isWarning(const cu_error_t* e) { return isNameWarning(e); }

// One definition as given (define, commit) or stored (rebuild). Values
// not given keep their defaults.
struct EquDef {
  const qn_resource_handle* handle = nullptr;
  std::uint32_t variety = 1;
  const char* name = nullptr;
  const char* memberClass = nullptr;
  const qn_array_t* members = nullptr;
  const char* selection = nullptr;
  std::uint32_t policy = 0;
  std::uint32_t minimum = 1;
  const qn_array_t* subscription = nullptr;
  std::uint32_t color = 0;
  bool given[kAttrCount] = {};
};

// Reads the values of a define (`defining`: the attributes that may not
// be given are refused) or of a committed row, with the checks in order;
// the first failure is the result. `core` validates the subscribers.
Error readDefinition(ZENOR& core, const rm_attribute_value* values, std::uint32_t count, bool defining,
                     EquDef& def);
// The first required attribute not given, as its message; null when all
// are there.
Error requiredMissing(const EquDef& def);

// Whether the member class names node equivalencies' members.
bool isPeerNodeClass(const char* memberClass);
bool isPeerNodeClass(const std::string& memberClass);
// Gives every member of `eq` its colour (nodes of node equivalencies);
// with `toEngine` each member also tells the engine (mask 16).
void colourMembers(Equivalency* eq, int colour, bool toEngine);
// Queues MODIFY_ATTRIBUTES work for `obj` with `mask` added to what it
// still has to pass on; nothing when no queue or work item is there.
void queueModify(ResBase* obj, long mask);
// Hands trees back to the engine (it is told they may have changed) and
// drops the list's references.
void informTrees(TreeList& trees);
// Drops the list's references to trees that were neither locked nor are
// to be reported.
void dropTrees(TreeList& trees);
// Whether an update of a command may go on, after bgnUpdate: a refusal
// returns the update and answers false.
bool begun(UpdObj* update, int rc);
// Whether an ended update committed on every node.
bool committed(UpdObj* update, int rc);
// The equivalency of `handle` in the core's list, with a reference the
// holder drops; null when there is none.
struct EquRefDrop {
  void operator()(Equivalency* eq) const;
};
using EquRef = std::unique_ptr<Equivalency, EquRefDrop>;
EquRef findEquivalency(ZENOR& core, const qn_resource_handle* handle);

}  // namespace morvane_rsrc::equ
