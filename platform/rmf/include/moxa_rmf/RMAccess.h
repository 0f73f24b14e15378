// Who may run which command: the caller of a command (the uid and gid moxad
// read from the client's socket), the kind of command, and the policy the
// dispatcher applies to both before a control point sees the command.
//
// The policy has two groups, both settings of the domain:
//  - the client group: its members (and the administrators, and root) may
//    query, enumerate, validate handles and register for events, and run
//    actions marked RM_ACTION_READS_ONLY;
//  - the administrators group: its members (and root) may also define,
//    undefine, change attributes, bring online, take offline, reset,
//    refresh and run every other action.
// A group counts for a caller whose primary gid it is or who has it among
// the supplementary groups of its user (getgrouplist). A group the system
// does not know has no members. A caller whose uid is not known (moxad
// could not read it) is no member of anything.
//
// Thread safety: a policy is immutable; its calls may be made from any
// thread. The group look-up (getpwuid_r, getgrouplist) is made per check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moxa_rmf2v {

// The identity a command carries. kRMUnknownId: moxad could not tell.
inline constexpr std::uint32_t kRMUnknownId = 0xffffffffu;
struct RMCaller {
  std::uint32_t uid = kRMUnknownId;
  std::uint32_t gid = kRMUnknownId;
};

// The kinds of command the dispatcher tells apart for access.
enum class RMCommandKind {
  Query,      // attribute values of a class or resource
  Enumerate,  // enumeration and validation of handles
  Register,   // notification and monitoring on and off (event registrations)
  Define,
  Undefine,
  Set,  // class or resource attributes
  Online,
  Offline,
  Reset,
  Refresh,  // re-reading the configuration
  Action,   // a class or resource action: its mark decides
};

// Whether a command of `kind` changes state; for an action its mark
// (`actionChangesState`) decides.
bool RMCommandChangesState(RMCommandKind kind, bool actionChangesState);

class RMAccessPolicy {
 public:
  // The supplementary groups of a user (`gid` its primary group): the
  // system's by default; tests give their own.
  using GroupLookup = std::function<std::vector<std::uint32_t>(std::uint32_t uid, std::uint32_t gid)>;

  // Groups by number; nullopt: the group does not exist (no members).
  RMAccessPolicy(std::optional<std::uint32_t> clientGid, std::optional<std::uint32_t> adminGid,
                 GroupLookup lookup = systemGroups);

  // The policy of groups named `clientGroup` and `adminGroup` (empty: the
  // defaults below), looked up in the system's group database now.
  static RMAccessPolicy byNames(const std::string& clientGroup, const std::string& adminGroup);

  // True when `caller` may run a command that changes state (`change`) or
  // one that only reads.
  bool allows(const RMCaller& caller, bool change) const;

  std::optional<std::uint32_t> clientGid() const { return clientGid_; }
  std::optional<std::uint32_t> adminGid() const { return adminGid_; }

  // The system's supplementary groups of `uid` (with `gid`); empty when the
  // user is not known.
  static std::vector<std::uint32_t> systemGroups(std::uint32_t uid, std::uint32_t gid);

 private:
  bool inGroup(const RMCaller& caller, std::uint32_t group,
               std::optional<std::vector<std::uint32_t>>* groups) const;

  std::optional<std::uint32_t> clientGid_;
  std::optional<std::uint32_t> adminGid_;
  GroupLookup lookup_;
};

// The group names a domain has when its definition names none.
inline constexpr const char* kRMDefaultClientGroup = "qnclient";
inline constexpr const char* kRMDefaultAdminGroup = "qnadmin";

}  // namespace moxa_rmf2v
