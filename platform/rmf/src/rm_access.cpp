// Access of a command's caller: the kind of command against the domain's
// client and administrators groups.
#include "moxa_rmf/RMAccess.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace moxa_rmf2v {
namespace {

// Gives nothing for an unknown name as well as for a failed lookup: getgrnam_r returns 0 with a
// null result when no such group exists. The policy then skips that group.
std::optional<std::uint32_t> groupNumber(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->gr_gid);
}

}  // namespace

// Without a default label, a kind that no case lists falls through to true and so needs the
// stricter right.
bool RMCommandChangesState(RMCommandKind kind, bool actionChangesState) {
  switch (kind) {
    case RMCommandKind::Query:
    case RMCommandKind::Enumerate:
    case RMCommandKind::Register:
      return false;
    case RMCommandKind::Action:
      return actionChangesState;
    case RMCommandKind::Define:
    case RMCommandKind::Undefine:
    case RMCommandKind::Set:
    case RMCommandKind::Online:
    case RMCommandKind::Offline:
    case RMCommandKind::Reset:
    case RMCommandKind::Refresh:
      break;
  }
  return true;
}

RMAccessPolicy::RMAccessPolicy(std::optional<std::uint32_t> clientGid, std::optional<std::uint32_t> adminGid,
                               GroupLookup lookup)
    : clientGid_(clientGid), adminGid_(adminGid), lookup_(std::move(lookup)) {}

RMAccessPolicy RMAccessPolicy::byNames(const std::string& clientGroup, const std::string& adminGroup) {
  return RMAccessPolicy(groupNumber(clientGroup.empty() ? kRMDefaultClientGroup : clientGroup),
                        groupNumber(adminGroup.empty() ? kRMDefaultAdminGroup : adminGroup));
}

// The uid is turned into a user name first because getgrouplist searches by name; a uid with no
// passwd entry has no groups.
std::vector<std::uint32_t> RMAccessPolicy::systemGroups(std::uint32_t uid, std::uint32_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed number in count. With
  // 100 groups the first call fails at 64, the array grows to 100 and the second call succeeds.
  while (::getgrouplist(found->pw_name, static_cast<gid_t>(gid), groups.data(), &count) < 0) {
    // A failure that asks for no more room would repeat forever, so it ends the loop, as does a
    // count above 65536.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return {};
    groups.resize(static_cast<std::size_t>(count));
  }
  // On success count is the number filled in, perhaps 3 of 64, so the unused tail is cut off.
  return std::vector<std::uint32_t>(groups.begin(), groups.begin() + count);
}

bool RMAccessPolicy::inGroup(const RMCaller& caller, std::uint32_t group,
                             std::optional<std::vector<std::uint32_t>>* groups) const {
  // A match on the primary group saves the lookup.
  if (caller.gid != kRMUnknownId && caller.gid == group) return true;
  // An unset optional means not looked up yet; an empty list is a finished lookup and is not
  // repeated for the second group.
  if (!*groups) *groups = lookup_ ? lookup_(caller.uid, caller.gid) : std::vector<std::uint32_t>{};
  return std::find((*groups)->begin(), (*groups)->end(), group) != (*groups)->end();
}

// Uid 0 passes before any group is consulted, and an unknown uid never gets that far.
// Administrators may do both kinds of command, clients only those that change nothing: a
// client-only caller gets true for change false and false for change true.
bool RMAccessPolicy::allows(const RMCaller& caller, bool change) const {
  if (caller.uid == 0) return true;
  if (caller.uid == kRMUnknownId) return false;
  std::optional<std::vector<std::uint32_t>> groups;  // looked up once, when needed
  if (adminGid_ && inGroup(caller, *adminGid_, &groups)) return true;
  return !change && clientGid_ && inGroup(caller, *clientGid_, &groups);
}

}  // namespace moxa_rmf2v
