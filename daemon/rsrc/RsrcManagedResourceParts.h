// What the managed-resource class's define, commit call-backs, changes and
// actions share: the refusal of a command the core does not allow, the
// reading of a membership's values, and the binding of a built member to
// its control point.
//
// Every error returned is the caller's (cu_rel_error_1).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <cu_error.h>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/qn_value.h"

class RG;
class Root;
class UpdObj;
class ResBase;
class Resource;
class ZENOR;

namespace morvane_rsrc {

class ManagedResourceRcp;

namespace mr {

// The message entries and error codes of the class.
struct Msg {
  int code;
  int entry;
};
inline constexpr Msg kMsgTwice{0x18004, 2};
inline constexpr Msg kMsgNotOnDefine{0x10006, 1};
inline constexpr Msg kMsgRequired{0x18006, 5};
inline constexpr Msg kMsgNotReplicated{8, 8};
inline constexpr Msg kMsgNoBegin{13, 13};
inline constexpr Msg kMsgTreesBusy{14, 14};
inline constexpr Msg kMsgNoGroup{104, 55};
inline constexpr Msg kMsgRequestsLevel{125, 186};
inline constexpr Msg kMsgBadRequest{126, 187};
inline constexpr Msg kMsgRecoveryLevel{128, 197};
inline constexpr Msg kMsgNoResource{31, 31};
inline constexpr Msg kMsgBadActionInput{0x1000f, 109};

cu_error_t* error(Msg m, const char* function, unsigned line);
cu_error_t* error(Msg m, const char* function, unsigned line, const char* text);
cu_error_t* error(Msg m, const char* function, unsigned line, int number);

// The 2621 message of a refusal of ZENOR::cmdAllowed (`rc` not CMD_OK).
cu_error_t* refusal(int rc, const char* function, unsigned line);

// Whether attribute `id` is in a bit list of the class definition.
bool inList(const std::uint8_t* list, rm_attribute_id_t id);

// Whether define or undefine options ask for force: at least one element,
// the first a QN_UINT32 of value 1.
bool force(const qn_structured_data* options);

// A membership's values as a define or a committed row gives them; the
// pointers are into the values read (they live as long as those).
struct Values {
  const qn_resource_handle* handle = nullptr;   // ResourceHandle (rows only)
  const qn_resource_handle* managed = nullptr;  // ManagedResource
  std::uint32_t variety = 1;
  std::uint32_t mandatory = 1;
  std::uint32_t policy = 1;
  std::uint32_t instances = 0;
  std::uint32_t ordering = 0;
  std::uint32_t recoveryPolicy = 0;
  const char* memberOf = nullptr;
  const qn_array_t* subscription = nullptr;
  const qn_array_t* requests = nullptr;
  bool given[11] = {};
};

// Reads `values` in the order given; the first failure is returned
// (ids outside the table, twice, another data type, attributes a define
// may not give unless `row`, refused subscribers, requests that may not be
// stored or are below their code level, RecoveryPolicy below its code
// level, a missing required attribute). `row`: the values of a committed
// row (ResourceHandle and Variety taken).
cu_error_t* readValues(ZENOR& core, const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                       std::uint32_t count, bool row, Values& out, const char* function);

// Binds the member a membership built (the Resource, or the companion of a
// nested group) to its control point, with the membership's handle, its
// group name, subscriptions and requests, and links a fixed resource with
// its node. The bound Resource, or null when there is none.
Resource* bindMember(ZENOR& core, ResBase* member, Resource* companion, const qn_resource_handle* handle,
                     const Values& v, ManagedResourceRcp* rcp);

// A resource that a membership made new to the daemon (`bound` is the
// member and was not `known` before the check) registers for its events:
// from them it learns its name, nodes and states (an aggregate its
// constituents); until its first states it stays invalid, and so does its
// group. A refused registration is traced under `function`.
void registerNewMember(const Resource* bound, const ResBase* member, const ResBase* known,
                       const char* function);

// Hands a Resource that a failed define found or made back to the core
// (deleted when nothing references it); other kinds are left alone.
void giveBack(ZENOR& core, ResBase* obj);

// The engine's tree locks around a command (every tree in the list holds
// a reference): lock (true without an engine queue), release of trees
// collected but not locked, and the hand-back of locked trees (marked
// changed); the last two empty the list.
bool lock(std::list<Root*>& trees, bool force);
void release(std::list<Root*>& trees);
void handBack(std::list<Root*>& trees);

// Whether an ended command update is in force on every node.
bool committed(int endRc, UpdObj* update);

}  // namespace mr
}  // namespace morvane_rsrc
