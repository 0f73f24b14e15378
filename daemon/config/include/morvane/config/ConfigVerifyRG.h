// The checks of a resource-group definition and the making of its object,
// with the nesting measures that a new membership of one group in another
// is held against.
//
// verifyRGObj checks the rules in a fixed order. In VERIFY_NORMAL mode (a
// command or a commit) the first refused rule ends the check: rules on the
// name being taken, the priority, MemberLocation and NominalState throw
// ZENORError, the others return their error. In every other mode (the
// start-up rebuild) nothing throws or ends early: each refusal replaces the
// pending error, the remaining rules still run, and an allowed node that
// cannot be resolved becomes the default equivalency, so that the caller
// can still make the group, marked in error.
//
// A returned error is the caller's (cu_rel_error_1). Code 219 (the name
// longer than 128 bytes) is a warning: the caller goes on.
//
// Thread safety: may run on any thread; the objects are read under their
// own locks only, and no lock is held across a call into another object.
#pragma once

#include <cstdint>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/objects/ObjectCore.h"
#include "moxa_rmf/qn_value.h"
#include "tarn/tn.h"

class ResBase;
class RG;
class ZENOR;

namespace zenor_config {

// The framework's class name of peer nodes (an equivalency used as the
// allowed node of a group must have members of it).
inline constexpr char kPeerNodeClassName[] = "Quor.PeerNode";
inline constexpr std::uint32_t kMaxGroupPriority = 200;
// A membership may not make the nesting level exceed this.
inline constexpr std::uint32_t kMaxNestLevel = 50;

// `allowedNodeRH` may be null; `existing` is the group being changed (null
// for a new definition). `allowedNode` receives the resolved allowed node
// (an Equivalency, a Node, or the core's default equivalency); it is set to
// null first.
cu_error_t* verifyRGObj(ZENOR& core, const qn_resource_handle* allowedNodeRH, const char* name,
                        std::uint32_t memberLocation, std::uint32_t priority, std::uint32_t nominalState,
                        ResBase*& allowedNode, RG* existing, bool chg, ObjectCore::VerifyMode mode);

// Makes the group (it enters the core's lists with its root and its
// companion resource) and, when it has one, records it on its allowed
// node's list of groups (RG_ALLOWEDNODES). `nominal` is the group's nominal
// state as an operational state (1 online, 2 offline). With `inError` the
// group is marked in error and counted invalid once more, so its tree stays
// invalid until the definition is mended. Always null.
cu_error_t* createRGObj(const qn_resource_handle* handle, const char* name, std::uint32_t memberLocation,
                        std::uint32_t priority, tarn_opstate_t nominal, ResBase* allowedNode, RG*& made,
                        bool inError);

// Nesting: the upward level of a group is the number of groups from it to
// the outermost, itself included (0 for none); the downward level of an
// object is one more than the largest downward level of its nested groups
// (1 without any). nestLevel adds the outer group's upward and the inner
// object's downward level.
std::uint32_t levelUp(RG* group);
std::uint32_t levelDown(RG* group);
std::uint32_t nestLevel(RG* outer, ResBase* inner);
// Whether no group from `group` outwards has a priority below `priority`.
bool priorityOk(std::uint32_t priority, RG* group);

}  // namespace zenor_config
