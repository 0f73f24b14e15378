// The checks of a managed-resource definition (the membership of one
// resource or nested group in a group), the linking of the member into its
// group, and the link of a fixed resource with its node.
//
// verifyRsrcObj: in VERIFY_NORMAL mode (define, commit, attribute change)
// the first refused rule ends the check, and a member handle of class
// Quor.ResourceGroup naming no group throws ZENORError (2621-119). In the
// other modes (the start-up rebuild) the recorded rules (2621-101, -114,
// -104, -108, -055, -119, -021) replace the pending error and the checks go
// on; the rules on class information, the handle, the policy, Mandatory,
// the class, the nesting level and the class attributes end the check in
// every mode. A member resource that no longer exists gives 2621-021 in
// every mode: at start-up the caller creates the membership in error
// instead of ending the daemon. Other exceptions come back as their error.
//
// Thread safety: may run on any thread; the class-attribute query goes
// through the Tarn client layer (a synchronous request).
#pragma once

#include <cstdint>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"

class RG;
class Resource;
class ZENOR;

namespace zenor_config {

// The error of a member resource that no longer exists (2621-021): its
// code and its message row, which is also the validity row of a
// membership built in error for it.
inline constexpr int kMemberGoneCode = 609;
inline constexpr int kMemberGoneRow = 21;
// Whether `e` is that error.
inline bool isMemberGone(const cu_error_t* e) {
  return e != nullptr && e->cu_error_id == kMemberGoneCode && e->cu_msg_num == kMemberGoneRow;
}

// Highest valid SelectFromPolicy of a membership.
inline constexpr std::uint32_t kMaxMemberPolicy = 2047;

// With `chg` the caller passes the membership's group and member in
// `group` and `member`; otherwise both are cleared first. On return
// `group` holds the group named by `rgName` and `member` the member (an
// existing Resource, a nested RG, or a Resource made here and entered in
// the managed-resource list).
cu_error_t* verifyRsrcObj(ZENOR& core, const qn_resource_handle* rsrcHndl, const char* rgName,
                          std::uint32_t instance, std::uint32_t mandatory, std::uint32_t ordering,
                          std::uint32_t recoveryPolicy, RG*& group, std::uint32_t policy, ResBase*& member,
                          bool chg, ObjectCore::VerifyMode mode);

// Links `member` (as verifyRsrcObj returned it) into `group`: a nested
// group through its companion (which `companion` receives, nested with the
// group), a resource as a managed member (its group, its tree, its default
// relationships). The member takes the membership's attributes; a class
// with a class-level dependency counts it invalid once, `inError` once
// more. Null.
cu_error_t* createRsrcObj(const qn_resource_handle* membershipHandle, std::uint32_t instance,
                          std::uint32_t mandatory, std::uint32_t ordering, std::uint32_t recoveryPolicy,
                          RG* group, std::uint32_t policy, ResBase* member, Resource*& companion,
                          bool inError);

// Enters a fixed resource in the resource list of the node it names (the
// node object with that node's id; once). Null, or 2621-107 when the
// resource names no known node. Anything but a fixed resource: null.
cu_error_t* linkRsrcWithNode(ZENOR& core, ResBase* member);

}  // namespace zenor_config
